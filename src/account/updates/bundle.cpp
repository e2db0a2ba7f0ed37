#include "account/updates/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/archive_entries.hpp"
#include "core/files.hpp"
#include "core/page_buffer.hpp"
#include "core/system_text.hpp"
#include "core/zip_reader.hpp"

namespace updates {

namespace fs = std::filesystem;

namespace {


// The archive reader's failure: the bundle as a whole, or one entry.
std::string reader_text(const core::zip::Failure& failure) {
  if (failure.kind == core::zip::Failure::Kind::invalid) {
    return "the update bundle is not a readable archive: " + failure.text;
  }
  return failure.text;
}

// A link entry, made once every file is in place.
struct Link {
  std::string name;
  std::string target;
};

// The longest link target the system takes, terminating NUL included.
constexpr std::size_t kLongestTarget = 4096;

// Reads a link entry's target: its whole content.
core::Result<std::string> read_link_target(const core::zip::Archive& archive, std::size_t index) {
  const std::string& name = archive.entries()[index].name;
  if (archive.entries()[index].size >= kLongestTarget) {
    return core::fail("the update bundle's link " + name + " has no usable target");
  }
  auto entry = archive.open_entry(index);
  if (!entry) return core::fail(reader_text(entry.failure()));
  auto target = entry->read_text();
  if (!target) return core::fail(reader_text(target.failure()));
  if (target->empty() || target->find('\0') != std::string::npos) {
    return core::fail("the update bundle's link " + name + " has no usable target");
  }
  return std::move(*target);
}

core::Status write_entry(const core::zip::Archive& archive, std::size_t index, const fs::path& target) {
  auto entry = archive.open_entry(index);
  if (!entry) return core::fail(reader_text(entry.failure()));
  if (auto made = core::create_dirs(target.parent_path()); !made) return made;
  const auto& recorded = archive.entries()[index].unix_mode;
  mode_t mode = recorded && (*recorded & 0777) != 0 ? (*recorded & 0777) : 0644;
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return core::fail(core::system_text(errno));
  core::PageBuffer buffer(1 << 16);
  if (auto copied = entry->copy_to(fd, buffer.span()); !copied) {
    ::close(fd);
    return core::fail(reader_text(copied.failure()));
  }
  ::fchmod(fd, mode);  // the creation mask does not apply to the bundle's own modes
  if (::fsync(fd) != 0 || ::close(fd) != 0) return core::fail(core::system_text(errno));
  return {};
}

}  // namespace

core::Status unpack_bundle(std::string_view zip_bytes, const fs::path& folder) {
  auto archive = core::zip::Archive::from_bytes(zip_bytes);
  if (!archive) return core::fail(reader_text(archive.failure()));
  const std::vector<core::zip::Entry>& entries = archive->entries();

  std::vector<Link> links;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const std::string& name = entries[index].name;
    if (!core::safe_entry_name(name)) return core::fail("the update bundle holds an unsafe name: " + name);
    if (name.empty()) continue;
    if (name.back() == '/') {
      if (auto made = core::create_dirs(folder / name); !made) return made;
      continue;
    }
    const auto& mode = entries[index].unix_mode;
    if (mode && S_ISLNK(*mode)) {
      auto target = read_link_target(*archive, index);
      if (!target) return core::fail(target.error());
      if (auto made = core::create_dirs((folder / name).parent_path()); !made) return made;
      links.push_back({name, std::move(*target)});
      continue;
    }
    if (auto written = write_entry(*archive, index, folder / name); !written) return written;
  }
  // Every folder that a link's name passes through is a real one by now, and
  // a link never replaces anything that is there.
  for (const auto& link : links) {
    if (::symlink(link.target.c_str(), (folder / link.name).c_str()) != 0) {
      return core::fail("the update bundle's link " + link.name + " can't be made: " + core::system_text(errno));
    }
  }
  return {};
}

}  // namespace updates
