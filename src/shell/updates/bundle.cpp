#include "shell/updates/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/files.hpp"
#include "core/zip_reader.hpp"
#include "library/unpack.hpp"

namespace updates {

namespace fs = std::filesystem;

namespace {

std::string system_text(int code) { return std::strerror(code); }

// The archive reader's failure: the bundle as a whole, or one entry.
std::string reader_text(const core::zip::Failure& failure) {
  if (failure.kind == core::zip::Failure::Kind::invalid) {
    return "the update bundle is not a readable archive: " + failure.text;
  }
  return failure.text;
}

core::Status write_entry(const core::zip::Archive& archive, std::size_t index, const fs::path& target) {
  auto entry = archive.open_entry(index);
  if (!entry) return core::fail(reader_text(entry.failure()));
  if (auto made = core::create_dirs(target.parent_path()); !made) return made;
  const auto& recorded = archive.entries()[index].unix_mode;
  mode_t mode = recorded && (*recorded & 0777) != 0 ? (*recorded & 0777) : 0644;
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return core::fail(system_text(errno));
  auto buffer = std::make_unique<char[]>(1 << 16);
  if (auto copied = entry->copy_to(fd, std::span<char>(buffer.get(), 1 << 16)); !copied) {
    ::close(fd);
    return core::fail(reader_text(copied.failure()));
  }
  ::fchmod(fd, mode);  // the creation mask does not apply to the bundle's own modes
  if (::fsync(fd) != 0 || ::close(fd) != 0) return core::fail(system_text(errno));
  return {};
}

core::Status unpack_into(std::string_view zip_bytes, const fs::path& folder, const std::string& required) {
  auto archive = core::zip::Archive::from_bytes(zip_bytes);
  if (!archive) return core::fail(reader_text(archive.failure()));
  const std::vector<core::zip::Entry>& entries = archive->entries();

  bool has_required = false;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const std::string& name = entries[index].name;
    if (!games::safe_entry_name(name)) return core::fail("the update bundle holds an unsafe name: " + name);
    if (name.empty()) continue;
    if (name.back() == '/') {
      if (auto made = core::create_dirs(folder / name); !made) return made;
      continue;
    }
    if (auto written = write_entry(*archive, index, folder / name); !written) return written;
    if (name == required) has_required = true;
  }
  if (!has_required) return core::fail("the update bundle has no " + required);
  return {};
}

// Swaps two folders in one step where the file system can; else moves the
// installed one aside and the new one in, putting the old one back on failure.
core::Status swap_folders(const fs::path& fresh, const fs::path& installed) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return core::fail(system_text(errno));
  fs::path aside = core::temporary_name(installed.parent_path());
  if (::rename(installed.c_str(), aside.c_str()) != 0) return core::fail(system_text(errno));
  if (::rename(fresh.c_str(), installed.c_str()) != 0) {
    int code = errno;
    (void)::rename(aside.c_str(), installed.c_str());
    return core::fail(system_text(code));
  }
  if (::rename(aside.c_str(), fresh.c_str()) != 0) core::remove_quietly(aside);
  return {};
}

}  // namespace

core::Status install_bundle(std::string_view zip_bytes, const fs::path& installed, const std::string& required) {
  fs::path fresh = core::temporary_name(installed.parent_path());
  if (auto made = core::create_dirs(fresh); !made) return made;
  auto unpacked = unpack_into(zip_bytes, fresh, required);
  if (unpacked) {
    struct stat before {};
    if (::stat(installed.c_str(), &before) == 0) ::chmod(fresh.c_str(), before.st_mode & 07777);
    unpacked = swap_folders(fresh, installed);
  }
  // After a swap, `fresh` holds the old installation.
  core::remove_quietly(fresh);
  return unpacked;
}

}  // namespace updates
