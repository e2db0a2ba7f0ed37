#pragma once
// Building a game version from files already on this computer: files the
// played store fetched while the game was played, unchanged files of the
// installed version, and single files from the service for the rest. The
// package's ZIP directory is read remotely with range requests; the package
// itself is never downloaded. Blocking; run it on the blocking pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/result.hpp"
#include "core/zip_reader.hpp"
#include "library/installed.hpp"

namespace played {

namespace fs = std::filesystem;

// One file of the package's central directory.
struct Entry {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
  bool operator==(const Entry&) const = default;
};

// Everything that is not the package's bytes.
struct Fetching {
  const core::http::Client* client = nullptr;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Sleeps between attempts; the default sleeps for real.
  std::function<void(std::chrono::seconds)> sleep;
  bool cancelled() const { return cancel && cancel->load(); }
};

struct AssembleArgs {
  fs::path played_folder;
  std::optional<fs::path> installed_folder;
  fs::path games_root;
  std::string id;
  std::string version;
  std::string package_url;
  std::uint64_t package_size = 0;
  std::string files_base;  // without a trailing '/'
  Fetching fetching;
  std::function<void(std::uint64_t received, std::uint64_t total)> progress;
};

core::Result<games::Installed> assemble(const AssembleArgs& args);

// The files of the package at `url` (of `size` bytes), read from its end
// records and central directory.
core::Result<std::vector<Entry>> entries(const Fetching& fetching, const std::string& url, std::uint64_t size);

// Bytes [start, end) of the package, where start <= end <= its size.
using ReadRange = core::zip::ReadRange;

// The same for a package of `size` bytes read through `read`, which is asked
// only for ranges inside the package.
core::Result<std::vector<Entry>> entries(const ReadRange& read, std::uint64_t size);

// Where each entry goes in the new version's folder, relative to it: exactly
// where unpacking the package puts it. Empty for an entry that is not
// placed: an unsafe name (unpacking skips it too), or an entry for a file
// that a later entry names again (unpacking writes that one over it; names
// that differ only by "." and empty segments name one file). A folder keeps
// its name without the trailing '/'. Fails for a name that unpacking places
// where no plain relative name leads ("a/../b", "./b", "a\\b", an empty name):
// such a package is left to unpacking.
core::Result<std::vector<std::string>> places(const std::vector<Entry>& entries);

// Bytes [start, end) of `url`, by range requests (4 attempts).
core::Result<std::string> fetch_range(const Fetching& fetching, const std::string& url, std::uint64_t start,
                                      std::uint64_t end);

// Downloads `url` into `target`, checked against the entry's size and CRC-32.
core::Status fetch_file(const Fetching& fetching, const std::string& url, const fs::path& target, const Entry& entry);

// The name a played file is kept under: none when it is empty, not a plain
// relative path, or has a segment that is empty or begins with '.'.
std::optional<std::string> served_name(std::string_view name);

// Opens the file `name` (a relative name) under `folder` for reading when
// it is reached through no symbolic link below `folder`, neither a folder on
// the way nor the file itself; -1 with errno set otherwise. A FIFO is opened
// without waiting for a writer.
int open_plain(const fs::path& folder, std::string_view name);

// True when the open file `fd` is a regular file of exactly `size` bytes
// with this CRC-32, read from where it stands (the start, once opened).
bool matches(int fd, std::uint64_t size, std::uint32_t crc32);

enum class Shared { Linked, Copied };

// Gives the open regular file `fd` the new name `to`, in place of any file
// there, creating the parent folders first: a hard link to that very file,
// whatever its own name leads to by now, else a copy of its bytes. The
// error is the system's text.
core::Result<Shared> share(int fd, const fs::path& to);

// `name` with each '/'-separated segment percent-encoded on its own.
std::string encode_segments(std::string_view name);

}  // namespace played
