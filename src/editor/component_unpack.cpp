#include "editor/component_unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/files.hpp"
#include "core/zip_reader.hpp"
#include "editor/components.hpp"
#include "library/unpack.hpp"

namespace components {
namespace {

namespace fs = std::filesystem;

using core::zip::Archive;
using core::zip::Entry;

constexpr std::size_t kPiece = 64 * 1024;

core::Result<std::string> read_entry(zip_file_t* zf) {
  std::string text;
  char buffer[8192];
  while (true) {
    zip_int64_t n = zip_fread(zf, buffer, sizeof buffer);
    if (n < 0) return core::fail(zip_file_strerror(zf));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The entry's Unix permission bits, when the archive recorded them.
std::optional<mode_t> unix_mode(zip_t* za, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) != 0) return std::nullopt;
  if (system != ZIP_OPSYS_UNIX) return std::nullopt;
  mode_t mode = static_cast<mode_t>(attributes >> 16);
  if (mode == 0) return std::nullopt;
  return mode;
}

bool under_bin(const std::string& name) {
  std::string_view first = std::string_view(name).substr(0, name.find('/'));
  return first == "bin";
}

// Copies the open entry into a new file at `target`; the error is the ZIP
// reader's or the system's text.
core::Status copy_entry(zip_file_t* zf, const fs::path& target, mode_t mode) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(std::strerror(errno));
  auto buffer = std::make_unique<char[]>(kPiece);
  std::optional<std::string> failure;
  while (!failure) {
    zip_int64_t n = zip_fread(zf, buffer.get(), kPiece);
    if (n < 0) {
      failure = zip_file_strerror(zf);
      break;
    }
    if (n == 0) break;
    const char* p = buffer.get();
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = std::strerror(errno);
        break;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  if (!failure && ::fchmod(fd, mode) != 0) failure = std::strerror(errno);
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
  auto opened = core::zip::open_read(package);
  if (!opened) return core::fail(opened.error());
  Archive archive = std::move(*opened);
  if (!archive) return core::fail("The download isn't a valid component.");
  zip_t* za = archive.get();

  Meta meta;
  {
    zip_int64_t index = zip_name_locate(za, "component.json", ZIP_FL_ENC_RAW);
    Entry entry(index < 0 ? nullptr : zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0));
    if (!entry) return core::fail("The component has no component.json.");
    core::Result<std::string> text = read_entry(entry.get());
    if (!text) return core::fail("Its component.json can't be read: " + text.error());
    core::Result<Meta> parsed = Meta::parse(*text);
    if (!parsed) return core::fail("Its component.json can't be read: " + parsed.error());
    meta = std::move(*parsed);
  }
  if (meta.id != id || meta.version != version || meta.target != kTarget) {
    return core::fail("The download is " + meta.id + " " + meta.version + " for " + meta.target + ", not " + id +
                      " " + version + " for " + std::string(kTarget) + ".");
  }
  if (meta.plugin > kPluginLevel) {
    return core::fail(id + " " + version + " needs a newer Zephrin. Update Zephrin, then install it again.");
  }

  const fs::path staging = root / ".unpacking";
  core::remove_quietly(staging);
  if (core::Status made = core::create_dirs(staging); !made) return made;

  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_uint64_t index = static_cast<zip_uint64_t>(i);
    Entry entry(zip_fopen_index(za, index, 0));
    if (!entry) return core::fail(zip_strerror(za));
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (!raw) continue;
    std::string name = raw;
    auto where = games::entry_target(staging, name);
    if (!where) return core::fail(where.error());
    if (!*where) continue;
    const fs::path& target = **where;
    std::optional<mode_t> recorded = unix_mode(za, index);
    mode_t mode = recorded ? (*recorded & 0777) : 0644;
    if (under_bin(name)) mode |= 0755;
    if (core::Status copied = copy_entry(entry.get(), target, mode); !copied) return copied;
  }
  archive.reset();

  if (!regular_file(staging / "runtime/editor-core/src/cli.ts") || !regular_file(staging / "launcher/index.html")) {
    core::remove_quietly(staging);
    return core::fail("The component is missing its runtime or launcher.");
  }

  const fs::path old = root / ".old";
  const fs::path current = root / "current";
  core::remove_quietly(old);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(current, ec))) {
    fs::rename(current, old, ec);
    if (ec) return core::fail(ec.message());
  }
  fs::rename(staging, current, ec);
  if (ec) return core::fail(ec.message());
  core::remove_quietly(old);
  return {};
}

}  // namespace components
