#pragma once
// The room that answer bodies held in files (core::BodyFile) may take on
// their disk, all of them together: at most a quarter of the room there
// (what is free plus what they hold already), and never so much that less
// than kSpillReserve stays free. The rest is left for downloads and the
// application's own files. Room is granted in steps, each measured against
// the disk's free space at that moment.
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

class SpillBudget {
 public:
  // The free bytes on the disk, or none when they cannot be learnt.
  using FreeSpace = std::function<std::optional<std::uint64_t>()>;

  // For bodies in `folder`: its disk's free space as statvfs gives it to an
  // unprivileged user.
  explicit SpillBudget(std::filesystem::path folder);
  explicit SpillBudget(FreeSpace free_space) : free_space_(std::move(free_space)) {}

  // Grants `bytes` more room; false (nothing granted) when that would pass
  // the budget or the free space cannot be learnt.
  bool take(std::uint64_t bytes);
  // A body wrote `bytes` of the room it was granted.
  void wrote(std::uint64_t bytes);
  // A body is gone: `granted` bytes of room, of which it had written `written`.
  void give_back(std::uint64_t granted, std::uint64_t written);

  std::uint64_t granted() const;

 private:
  FreeSpace free_space_;
  mutable std::mutex m_;
  std::uint64_t granted_ = 0;  // room held by living bodies
  std::uint64_t written_ = 0;  // of which written: the disk counts it as used already
};

}  // namespace core
