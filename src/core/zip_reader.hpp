#pragma once
// Reading the ZIP archives this program unpacks: game packages, the editor
// component and update bundles, and the directory of a package on a server.
// Only what such archives may hold is read: entries stored or compressed with deflate, each at a place of its own in
// the file. An archive whose directory says anything else, or asks for more
// than the limits below, is refused as a whole before any entry is read. An
// entry's data is streamed from the file (never held whole), never past the
// size its directory record declares, and checked against its CRC-32.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace core::zip {

// What an archive may declare; beyond these it is refused as invalid. They
// are checked once, on the central directory, so they cost nothing per byte.
inline constexpr std::uint64_t kMostEntries = 100'000;
inline constexpr std::uint64_t kMostDirectoryBytes = std::uint64_t{32} << 20;
inline constexpr std::uint64_t kMostTotalBytes = std::uint64_t{16} << 30;  // the entries' sizes added up
// Entries read whole into memory (description files) are at most this large.
inline constexpr std::uint64_t kMostTextBytes = std::uint64_t{64} << 10;
// Why the entry `name` is not read as text: "{name} is larger than 64 KiB".
std::string larger_than_text(const std::string& name);

// Why reading failed, and the reader's text for it.
struct Failure {
  enum class Kind {
    system,     // a system call, or a read of a range, failed: its text
    invalid,    // not an archive this reader accepts: why
    encrypted,  // the entry is encrypted
    damaged,    // the entry's data failed its check: "{name} failed its check"
  };
  Kind kind;
  std::string text;
  // When the archive is refused for the compression method of one entry:
  // that entry's name.
  std::optional<std::string> unsupported_entry = std::nullopt;
};

// A value or the failure to get it.
template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Failure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

// One entry as the central directory lists it.
struct Entry {
  std::string name;  // UTF-8 as recorded, or converted from the DOS code page
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflate
  std::uint16_t flags = 0;
  std::optional<std::uint32_t> unix_mode;  // the st_mode a Unix system recorded, type bits included
  std::uint64_t header_offset = 0;         // of the local header
  std::uint64_t span_end = 0;              // where the next entry or the directory begins

  // The name ends in "/" or "\".
  bool directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
};

struct Source;

// Bytes [start, end) of an archive kept elsewhere (a server answering
// ranges), or why they could not be had.
using ReadRange = std::function<core::Result<std::string>(std::uint64_t start, std::uint64_t end)>;

// The bytes of one entry, in order. Never more than the entry's declared
// size: data that would go on, or ends short of it, fails as damaged, and so
// does a CRC-32 that differs at the end.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  // Fills the front of `out` (not empty) with the next bytes and answers how
  // many; 0 once the entry has ended and passed its checks.
  Outcome<std::size_t> read(std::span<char> out);
  // Copies the rest of the entry into the file `fd`, `buffer` at a time
  // (written 64 KiB per call), and answers the number of bytes written.
  Outcome<std::uint64_t> copy_to(int fd, std::span<char> buffer);
  // The whole entry in memory; refused (as invalid) when its declared size is
  // over kMostTextBytes.
  Outcome<std::string> read_text();

 private:
  friend class Archive;
  struct State;
  explicit EntryReader(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

class Archive {
 public:
  // Reads the central directory of the file at `path`. A file that cannot be
  // opened or read fails as a system failure; anything else as invalid.
  static Outcome<Archive> open(const std::filesystem::path& path);
  // The same for an archive in memory, which must outlive the Archive and its
  // readers.
  static Outcome<Archive> from_bytes(std::string_view bytes);
  static Outcome<Archive> from_bytes(std::string&& bytes) = delete;  // it would not outlive the Archive
  // The same for an archive of `size` bytes read through `read`, which is
  // asked only for ranges inside it, and for the directory only once its
  // end records pass the limits above.
  static Outcome<Archive> from_ranges(std::uint64_t size, ReadRange read);

  const std::vector<Entry>& entries() const { return entries_; }
  // The index of the last entry named exactly `name`: the one whose bytes an
  // unpacker leaves in place.
  std::optional<std::size_t> find(std::string_view name) const;
  // Starts reading the entry at `index` at its local header. Fails when the
  // entry is encrypted, or its local header is missing or moves its data
  // over another entry's (invalid).
  Outcome<EntryReader> open_entry(std::size_t index) const;

 private:
  Archive(std::shared_ptr<const Source> source, std::vector<Entry> entries);
  static Outcome<Archive> read_directory(std::shared_ptr<const Source> source);
  std::shared_ptr<const Source> source_;
  std::vector<Entry> entries_;
};

}  // namespace core::zip
