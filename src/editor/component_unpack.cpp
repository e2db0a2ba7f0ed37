/*
 * Turns a package file into the installed component in three stages. It first reads component.json
 * straight from the archive and rejects a package that doesn't fit, before touching the disk. It
 * then extracts the entries into a staging directory and checks that two required files arrived.
 * Last, it renames directories inside the root, so "current" is never a half-filled directory.
 */
#include "editor/component_unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/archive_entries.hpp"
#include "core/files.hpp"
#include "core/page_buffer.hpp"
#include "core/zip_reader.hpp"
#include "editor/components.hpp"

namespace components {
namespace {

namespace fs = std::filesystem;

using core::zip::Failure;

constexpr std::size_t kPiece = 1 << 20;  // read a block at a time (written in smaller pieces)
constexpr const char* kNotAComponent = "The download isn't a valid component.";

// The text of a reader's failure: the component's own for an archive that
// is not one, else the reader's.
std::string failure_text(const Failure& failure) {
  // A system error keeps its own text, since a full disk, for example, says nothing about the
  // package.
  return failure.kind == Failure::Kind::invalid ? kNotAComponent : failure.text;
}

// Compares the whole first path segment: "bin/tool" and plain "bin" match, "binary/tool" and
// "lib/bin/tool" don't.
bool under_bin(const std::string& name) {
  std::string_view first = std::string_view(name).substr(0, name.find('/'));
  return first == "bin";
}

// Copies the open entry into a new file at `target` with permission bits
// `mode`; the error is the reader's or the system's text.
core::Status copy_entry(core::zip::EntryReader& entry, const fs::path& target, mode_t mode, std::span<char> buffer) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(std::strerror(errno));
  std::optional<std::string> failure;
  if (auto copied = entry.copy_to(fd, buffer); !copied) failure = failure_text(copied.failure());
  // The mode given to open is reduced by the process's umask; fchmod sets the bits exactly. It
  // works on the open descriptor, before the close.
  if (!failure && ::fchmod(fd, mode) != 0) failure = std::strerror(errno);
  // The file is closed on every path, but its error counts only when nothing failed earlier, so
  // the first cause is the one reported.
  if (::close(fd) != 0 && !failure) failure = std::strerror(errno);
  if (failure) return core::fail(*failure);
  return {};
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

core::Status unpack(const fs::path& root, const std::string& id, const std::string& version,
                    const fs::path& package) {
  auto opened = core::zip::Archive::open(package);
  if (!opened) {
    if (opened.failure().kind == Failure::Kind::system) return core::fail(opened.failure().text);
    return core::fail(kNotAComponent);
  }
  const core::zip::Archive& archive = *opened;

  Meta meta;
  {
    std::optional<std::size_t> index = archive.find("component.json");
    if (!index) return core::fail("The component has no component.json.");
    auto entry = archive.open_entry(*index);
    if (!entry) return core::fail("The component has no component.json.");
    auto text = entry->read_text();
    if (!text) return core::fail("Its component.json can't be read: " + text.failure().text);
    core::Result<Meta> parsed = Meta::parse(*text);
    if (!parsed) return core::fail("Its component.json can't be read: " + parsed.error());
    meta = std::move(*parsed);
  }
  // The metadata must match what was asked for exactly, so a package served under the wrong
  // version or target stops here.
  if (meta.id != id || meta.version != version || meta.target != kTarget) {
    return core::fail("The download is " + meta.id + " " + meta.version + " for " + meta.target + ", not " + id +
                      " " + version + " for " + std::string(kTarget) + ".");
  }
  // A package that asks for exactly kPluginLevel is accepted; only a higher one is refused.
  if (meta.plugin > kPluginLevel) {
    return core::fail(id + " " + version + " needs a newer Zephrin. Update Zephrin, then install it again.");
  }

  const fs::path staging = root / ".unpacking";
  // Leftovers of an interrupted run would otherwise be mixed into the new component.
  core::remove_quietly(staging);
  if (core::Status made = core::create_dirs(staging); !made) return made;
  // From here until keep(), every return removes the staging directory.
  core::StagingGuard guard(staging);

  core::PageBuffer buffer(kPiece);
  core::EntryTargets targets(staging);
  const std::vector<core::zip::Entry>& entries = archive.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto entry = archive.open_entry(i);
    if (!entry) return core::fail(failure_text(entry.failure()));
    const std::string& name = entries[i].name;
    auto where = targets.of(name);
    if (!where) return core::fail(where.error());
    // No path and no error means the entry has no file to write, so it is skipped.
    if (!*where) continue;
    const fs::path& target = **where;
    // Recorded modes count for their permission bits only, and never let
    // others write; a recorded link becomes a regular file like any other.
    mode_t mode = entries[i].unix_mode ? (*entries[i].unix_mode & 0755) : 0644;
    // Worked through: a recorded 0664 is masked to 0644 above and stays so elsewhere, but under
    // bin/ it becomes 0644 | 0755 = 0755.
    if (under_bin(name)) mode |= 0755;
    if (core::Status copied = copy_entry(*entry, target, mode, buffer.span()); !copied) {
      return copied;
    }
  }

  if (!regular_file(staging / "runtime/editor-core/src/cli.ts") || !regular_file(staging / "launcher/index.html")) {
    return core::fail("The component is missing its runtime or launcher.");
  }

  const fs::path old = root / ".old";
  const fs::path current = root / "current";
  // A directory can't be renamed onto one that isn't empty, so a remaining .old has to go before
  // "current" can take its name.
  core::remove_quietly(old);
  std::error_code ec;
  // symlink_status doesn't follow links, so a dangling link named "current" is moved aside too.
  if (fs::exists(fs::symlink_status(current, ec))) {
    fs::rename(current, old, ec);
    if (ec) return core::fail(ec.message());
  }
  fs::rename(staging, current, ec);
  if (ec) return core::fail(ec.message());
  // Only after the rename, when the staged files have become "current" and the guard has nothing
  // left to remove.
  guard.keep();
  core::remove_quietly(old);
  return {};
}

}  // namespace components
