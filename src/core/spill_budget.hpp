#pragma once
// The room that answer bodies held in files (core::BodyFile) may take on
// their disk, all of them together: at most a quarter of the room there
// (what is free plus what they hold already), and never so much that less
// than kSpillReserve stays free. The rest is left for downloads and the
// application's own files. Room is granted in steps, each measured against
// the disk's free space at that moment.
//
// A body that its disk has no room for (the budget refuses, the disk's free
// space can't be learnt, or the disk is full) is held in memory instead:
// all such bodies together within their own share of memory, kSpillInMemory
// unless the budget is made with another.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace core {

// What spilled bodies always leave free on their disk.
inline constexpr std::uint64_t kSpillReserve = std::uint64_t{128} << 20;
// Spilled bodies take at most 1/kSpillShare of the room on their disk.
inline constexpr std::uint64_t kSpillShare = 4;
// Room is asked for in steps of this size (a body's last step may be unused).
inline constexpr std::uint64_t kSpillStep = std::uint64_t{1} << 20;
// What the bodies that their disk has no room for may hold in memory, all of
// them together.
inline constexpr std::uint64_t kSpillInMemory = std::uint64_t{64} << 20;

class SpillBudget {
 public:
  // The free bytes on the disk, or none when they cannot be learnt.
  using FreeSpace = std::function<std::optional<std::uint64_t>()>;

  // For bodies in `folder`: its disk's free space as statvfs gives it to an
  // unprivileged user.
  explicit SpillBudget(std::filesystem::path folder);
  explicit SpillBudget(FreeSpace free_space, std::uint64_t in_memory = kSpillInMemory)
      : free_space_(std::move(free_space)), most_in_memory_(in_memory) {}

  // Grants `bytes` more room; false (nothing granted) when that would pass
  // the budget or the free space cannot be learnt.
  bool take(std::uint64_t bytes);
  // A body wrote `bytes` of the room it was granted.
  void wrote(std::uint64_t bytes);
  // A body is gone: `granted` bytes of room, of which it had written `written`.
  void give_back(std::uint64_t granted, std::uint64_t written);

  std::uint64_t granted() const;

  // Grants `bytes` more memory to bodies that their disk has no room for;
  // false (nothing granted) past their share.
  bool take_memory(std::uint64_t bytes);
  // A body gives back `bytes` of the memory it was granted.
  void give_back_memory(std::uint64_t bytes);
  std::uint64_t in_memory() const;

 private:
  FreeSpace free_space_;
  const std::uint64_t most_in_memory_ = kSpillInMemory;
  mutable std::mutex m_;
  std::uint64_t granted_ = 0;  // room held by living bodies
  std::uint64_t written_ = 0;  // of which written: the disk counts it as used already
  std::uint64_t in_memory_ = 0;  // memory held by living bodies
};

}  // namespace core
