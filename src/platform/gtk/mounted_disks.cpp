/*
 * Reads this process's mount table and asks statvfs for each mount's size; an unreadable table
 * gives an empty list.
 */
#include <sys/statvfs.h>

#include "core/files.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/gtk/system_services.hpp"

namespace platform::gtk {

std::vector<Disk> MountedDisks::list() {
  std::vector<Disk> disks;
  auto table = core::read_file("/proc/self/mountinfo");
  if (!table) return disks;
  for (const auto& mount : parse_mountinfo(*table)) {
    struct statvfs st {};
    if (::statvfs(mount.mount_point.c_str(), &st) != 0 || st.f_blocks == 0) continue;  // pseudo file systems
    Disk d;
    d.name = mount.source;
    d.mount_point = mount.mount_point;
    // Blocks are counted in f_frsize units, and f_bavail leaves out those reserved for root: 1000
    // blocks of 4096 give 4096000 bytes.
    d.available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    d.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    disks.push_back(std::move(d));
  }
  return disks;
}

}  // namespace platform::gtk
