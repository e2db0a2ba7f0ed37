#pragma once
// Answer bodies too large to hold in memory: the bytes go to an unnamed
// temporary file, which has no name in its folder and whose space is given
// back when the last descriptor on it closes (also when the process ends).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace core {

class BodyFile {
 public:
  // A new empty file in `folder` (created when missing).
  static Result<std::shared_ptr<BodyFile>> create(const std::filesystem::path& folder);
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  // Adds bytes at the end; the error is the system's text (a full disk).
  Status append(std::string_view bytes);
  std::uint64_t size() const { return size_; }

  // Up to `count` bytes from `offset` (fewer at the end).
  Result<std::string> read(std::uint64_t offset, std::size_t count) const;
  // Fills `into` from `offset`; the count read is short only at the end.
  Result<std::size_t> read_into(std::uint64_t offset, std::span<char> into) const;
  // A descriptor of its own, read-only, at the start of the file, for a
  // reader that streams it; the caller closes it. -1 when none can be made.
  int open_for_reading() const;
  // Writes every byte to the open descriptor `out`.
  Status copy_to(int out) const;

 private:
  explicit BodyFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace core
