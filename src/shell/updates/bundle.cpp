#include "shell/updates/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/files.hpp"
#include "library/unpack.hpp"

namespace updates {

namespace fs = std::filesystem;

namespace {

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

std::string system_text(int code) { return std::strerror(code); }

// The entry's Unix permission bits, when the archive recorded them.
std::optional<mode_t> unix_mode(zip_t* za, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) != 0) return std::nullopt;
  if (system != ZIP_OPSYS_UNIX) return std::nullopt;
  mode_t mode = (attributes >> 16) & 0777;
  return mode != 0 ? std::optional(mode) : std::nullopt;
}

core::Status write_entry(zip_t* za, zip_uint64_t index, const fs::path& target) {
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(za, index, 0));
  if (!entry) return core::fail(zip_strerror(za));
  if (auto made = core::create_dirs(target.parent_path()); !made) return made;
  mode_t mode = unix_mode(za, index).value_or(0644);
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
    for (zip_int64_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int code = errno;
        ::close(fd);
        return core::fail(system_text(code));
      }
      done += w;
    }
  }
  ::fchmod(fd, mode);  // the creation mask does not apply to the bundle's own modes
  if (::fsync(fd) != 0 || ::close(fd) != 0) return core::fail(system_text(errno));
  return {};
}

core::Status unpack_into(std::string_view zip_bytes, const fs::path& folder, const std::string& required) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
  if (!source) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return core::fail(why);
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    zip_source_free(source);
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return core::fail("the update bundle is not a readable archive: " + why);
  }
  zip_error_fini(&error);

  bool has_required = false;
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive.get(), index, 0);
    if (raw == nullptr) return core::fail(zip_strerror(archive.get()));
    std::string name = raw;
    if (!games::safe_entry_name(name)) return core::fail("the update bundle holds an unsafe name: " + name);
    if (name.empty()) continue;
    if (name.back() == '/') {
      if (auto made = core::create_dirs(folder / name); !made) return made;
      continue;
    }
    if (auto written = write_entry(archive.get(), index, folder / name); !written) return written;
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
