#include "library/unpack.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/files.hpp"
#include "core/zip_reader.hpp"

namespace games {
namespace {

constexpr std::size_t kPiece = 8192;

using core::zip::Archive;
using core::zip::Entry;

bool damaged_data(int zip_error) {
  return zip_error == ZIP_ER_CRC || zip_error == ZIP_ER_COMPRESSED_DATA || zip_error == ZIP_ER_INCONS;
}

CopyFailure read_failure(zip_file_t* zf) {
  zip_error_t* e = zip_file_get_error(zf);
  return CopyFailure{damaged_data(zip_error_code_zip(e)), zip_file_strerror(zf)};
}

CopyFailure system_failure(int err) { return CopyFailure{false, std::strerror(err)}; }

// Streams the open entry into the open file, one piece at a time.
std::optional<CopyFailure> copy_entry(zip_file_t* zf, int fd) {
  char buffer[kPiece];
  while (true) {
    zip_int64_t n = zip_fread(zf, buffer, sizeof buffer);
    if (n < 0) return read_failure(zf);
    if (n == 0) return std::nullopt;
    const char* p = buffer;
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return system_failure(errno);
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}

core::Result<std::string> read_manifest_entry(zip_file_t* zf) {
  std::string text;
  char buffer[kPiece];
  while (true) {
    zip_int64_t n = zip_fread(zf, buffer, sizeof buffer);
    if (n < 0) return core::fail(zip_file_strerror(zf));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool safe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.starts_with("/")) return false;
  long depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = slash + 1;
  }
  return true;
}

std::string unpack_error(std::string_view name, const CopyFailure& failure) {
  if (failure.damaged) {
    return "The package is damaged (" + std::string(name) +
           " failed its check). Ask the developer to publish it again.";
  }
  return "This computer couldn't unpack the game: " + failure.text;
}

core::Result<fs::path> staging(const fs::path& root, const std::string& id) {
  fs::path folder = root / id / ".unpacking";
  core::remove_quietly(folder);
  if (core::Status made = core::create_dirs(folder); !made) return core::fail(made.error());
  return folder;
}

core::Result<Installed> place(const fs::path& root, const std::string& id, const std::string& version,
                              const fs::path& staging_folder, Package package) {
  std::error_code ec;
  if (!fs::is_regular_file(staging_folder / package.entry, ec)) {
    core::remove_quietly(staging_folder);
    return core::fail("The package has no " + package.entry + ".");
  }
  fs::path target = root / id / version;
  core::remove_quietly(target);
  fs::rename(staging_folder, target, ec);
  if (ec) return core::fail(ec.message());
  return Installed{id, version, std::move(package.path), std::move(package.entry),
                   std::move(package.achievements), version, {}};
}

core::Result<std::optional<fs::path>> entry_target(const fs::path& folder, const std::string& name) {
  if (!safe_entry_name(name)) return std::optional<fs::path>{};
  fs::path target = folder / name;
  std::error_code ec;
  if (name.ends_with("/") || name.ends_with("\\")) {
    fs::create_directories(target, ec);
    if (ec) return core::fail(ec.message());
    return std::optional<fs::path>{};
  }
  fs::create_directories(target.parent_path(), ec);
  if (ec) return core::fail(ec.message());
  return std::optional<fs::path>{std::move(target)};
}

core::Result<Installed> unpack(const fs::path& root, const std::string& id, const std::string& version,
                               const fs::path& package_file) {
  auto opened = core::zip::open_read(package_file);
  if (!opened) return core::fail(opened.error());
  Archive archive = std::move(*opened);
  if (!archive) return core::fail("The download isn't a valid game package.");
  zip_t* za = archive.get();

  Package package;
  {
    zip_int64_t index = zip_name_locate(za, kManifestName, 0);
    Entry manifest(index < 0 ? nullptr : zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0));
    if (!manifest) return core::fail("The package has no zephub.manifest.json.");
    core::Result<std::string> text = read_manifest_entry(manifest.get());
    if (!text) return core::fail("The package's manifest can't be read: " + text.error());
    core::Result<Package> parsed = Package::parse(*text, id, version);
    if (!parsed) return core::fail(parsed.error());
    package = std::move(*parsed);
  }

  core::Result<fs::path> made = staging(root, id);
  if (!made) return core::fail(made.error());
  const fs::path& folder = *made;

  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_uint64_t index = static_cast<zip_uint64_t>(i);
    Entry entry(zip_fopen_index(za, index, 0));
    if (!entry) return core::fail(zip_strerror(za));
    const char* raw = zip_get_name(za, index, 0);
    if (!raw) continue;
    std::string name = raw;
    auto where = entry_target(folder, name);
    if (!where) return core::fail(where.error());
    if (!*where) continue;
    const fs::path& target = **where;
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return core::fail(std::strerror(errno));
    std::optional<CopyFailure> failed = copy_entry(entry.get(), out);
    if (::close(out) != 0 && !failed) failed = system_failure(errno);
    if (failed) {
      entry.reset();
      core::remove_quietly(folder);
      return core::fail(unpack_error(name, *failed));
    }
  }
  archive.reset();
  return place(root, id, version, folder, std::move(package));
}

}  // namespace games
