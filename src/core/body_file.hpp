#pragma once
// Answer bodies too large to hold in memory: the bytes go to an unnamed
// temporary file, which has no name in its folder and whose space is given
// back when the last descriptor on it closes (also when the process ends).
// Files that share a budget (core::SpillBudget) grow only within it; a file
// with a budget that its disk has no room for moves, with what it holds, to
// an unnamed file in memory (memfd), which grows within the budget's share
// of memory.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/spill_budget.hpp"

namespace core {

class BodyFile {
 public:
  // The error of a file that has no room to grow: its budget refuses, or the
  // disk (or the user's quota) is full, and, for a file with a budget, its
  // share of memory is taken too.
  static constexpr std::string_view kNoRoom = "there is no room on the disk for the answer";

  // A new empty file in `folder` (created when missing), growing within
  // `budget` when one is given; with `to_memory` false, a file that its disk
  // has no room for ends (kNoRoom) rather than move to memory.
  static Result<std::shared_ptr<BodyFile>> create(const std::filesystem::path& folder,
                                                  std::shared_ptr<SpillBudget> budget = nullptr,
                                                  bool to_memory = true);
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  // Adds bytes at the end; the error is kNoRoom, or the system's text.
  Status append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  // The bytes are in memory: the disk had no room for them.
  bool in_memory() const { return in_memory_; }

  // Up to `count` bytes from `offset` (fewer at the end).
  Result<std::string> read(std::uint64_t offset, std::size_t count) const;
  // Fills `into` from `offset`; the count read is short only at the end.
  Result<std::size_t> read_into(std::uint64_t offset, std::span<char> into) const;
  // A descriptor of its own, read-only, at the start of the file, for a
  // reader that streams it; the caller closes it. -1 when none can be made.
  int open_for_reading() const;
  // Writes every byte to the open descriptor `out`.
  Status copy_to(int out) const;
  // Gives the file the name `target` (replacing what is there), where the
  // file system allows it (the same one, a file made without a name, not
  // in memory): its bytes then stay there, and no longer count against its
  // budget once it is dropped. The error is the system's text.
  Status link_to(const std::filesystem::path& target) const;

 private:
  BodyFile(int fd, bool linkable, bool in_memory, std::shared_ptr<SpillBudget> budget, bool to_memory)
      : fd_(fd), linkable_(linkable), in_memory_(in_memory), to_memory_(to_memory), budget_(std::move(budget)) {}
  // Has the budget grant room for `end` bytes in all, on the disk or else
  // in memory; false when neither has it.
  bool make_room(std::uint64_t end);
  // Moves the bytes to memory, with room for `end` bytes in all.
  bool move_to_memory(std::uint64_t end);

  int fd_ = -1;
  bool linkable_ = false;
  bool in_memory_ = false;
  bool to_memory_ = true;  // may move to memory
  std::uint64_t size_ = 0;
  std::shared_ptr<SpillBudget> budget_;
  std::uint64_t granted_ = 0;  // room the budget granted this file, on the disk or in memory
};

}  // namespace core
