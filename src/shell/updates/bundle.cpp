/*
 * Unpacks a ZIP archive held in memory into a folder. unpack_bundle goes through the entries once
 * in archive order, creating folders and writing files as it meets them and only collecting the
 * links, which a second pass makes. The first failure ends the work and is returned as text; what
 * was unpacked by then stays in the folder, so clearing it is left to the caller.
 */
#include "shell/updates/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/files.hpp"
#include "core/zip_reader.hpp"
#include "library/unpack.hpp"

namespace updates {

namespace fs = std::filesystem;

namespace {

struct ArchiveCloser {
  // Discarding closes the archive without writing anything back, which suits one opened read-only
  // from memory.
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

std::string system_text(int code) { return std::strerror(code); }

// A link entry, made once every file is in place.
struct Link {
  std::string name;
  std::string target;
};

// The longest link target the system takes, terminating NUL included.
constexpr std::size_t kLongestTarget = 4096;

// Reads a link entry's target: its whole content.
core::Result<std::string> read_link_target(zip_t* za, zip_uint64_t index, const std::string& name) {
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(za, index, 0));
  if (!entry) return core::fail(zip_strerror(za));
  std::string target(kLongestTarget, '\0');
  std::size_t got = 0;
  // A single read may return less than asked, so reading goes on until the content ends or the
  // buffer is full.
  while (got < target.size()) {
    zip_int64_t n = zip_fread(entry.get(), target.data() + got, target.size() - got);
    if (n < 0) return core::fail(zip_file_strerror(entry.get()));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  target.resize(got);
  // A full buffer means the target, with its NUL, would not fit: 4095 bytes pass, 4096 are
  // refused. An embedded NUL is refused because symlink() would silently cut the target there.
  if (target.empty() || got == kLongestTarget || target.find('\0') != std::string::npos) {
    return core::fail("the update bundle's link " + name + " has no usable target");
  }
  return target;
}

core::Status write_entry(zip_t* za, zip_uint64_t index, const fs::path& target, mode_t mode) {
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(za, index, 0));
  if (!entry) return core::fail(zip_strerror(za));
  if (auto made = core::create_dirs(target.parent_path()); !made) return made;
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return core::fail(system_text(errno));
  char buffer[1 << 16];
  while (true) {
    zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
    if (n < 0) {
      std::string why = zip_file_strerror(entry.get());
      ::close(fd);
      return core::fail(why);
    }
    if (n == 0) break;
    // write() may take only part of the buffer. If 40000 of 65536 bytes are taken, the next round
    // writes the remaining 25536 from offset 40000; an interrupted call is simply repeated.
    for (zip_int64_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        // Closing the file may overwrite errno, so the code of the failed write is kept first.
        int code = errno;
        ::close(fd);
        return core::fail(system_text(code));
      }
      done += w;
    }
  }
  ::fchmod(fd, mode);  // the creation mask does not apply to the bundle's own modes
  // Write errors can surface as late as fsync or close, so an entry counts as written only when
  // both succeed.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return core::fail(system_text(errno));
  return {};
}

}  // namespace

core::Status unpack_bundle(std::string_view zip_bytes, const fs::path& folder) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the bytes owned by the caller: they are not copied and must stay valid until the
  // archive is closed at the end of this function.
  zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
  if (!source) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return core::fail(why);
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    // The archive takes over the source only when opening succeeds; after a failure it still has
    // to be freed here.
    zip_source_free(source);
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return core::fail("the update bundle is not a readable archive: " + why);
  }
  zip_error_fini(&error);

  std::vector<Link> links;
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive.get(), index, 0);
    if (raw == nullptr) return core::fail(zip_strerror(archive.get()));
    std::string name = raw;
    // The name is checked before any path is built from it, as it is joined to the folder for
    // folders, files and links alike.
    if (!games::safe_entry_name(name)) return core::fail("the update bundle holds an unsafe name: " + name);
    if (name.empty()) continue;
    if (name.back() == '/') {
      if (auto made = core::create_dirs(folder / name); !made) return made;
      continue;
    }
    std::optional<std::uint32_t> mode = core::zip::unix_mode(archive.get(), index);
    if (mode && S_ISLNK(*mode)) {
      auto target = read_link_target(archive.get(), index, name);
      if (!target) return core::fail(target.error());
      if (auto made = core::create_dirs((folder / name).parent_path()); !made) return made;
      links.push_back({name, *target});
      continue;
    }
    // Only the nine permission bits are kept, so set-user-ID and similar bits are dropped: 0104755
    // gives 0755. An entry with no Unix mode, or with no permission bits, gets 0644.
    mode_t permissions = mode ? (*mode & 0777) : 0;
    auto written = write_entry(archive.get(), index, folder / name, permissions != 0 ? permissions : 0644);
    if (!written) return written;
  }
  // Every folder that a link's name passes through is a real one by now, and
  // a link never replaces anything that is there.
  for (const auto& link : links) {
    if (::symlink(link.target.c_str(), (folder / link.name).c_str()) != 0) {
      return core::fail("the update bundle's link " + link.name + " can't be made: " + system_text(errno));
    }
  }
  return {};
}

}  // namespace updates
