/*
 * Keeps two separate counts under one mutex: room granted on the disk and memory granted in its
 * place. A body calls take() before writing and wrote() afterwards, and returns both amounts
 * through give_back(). written_ must never pass granted_, or the unsigned subtraction in take()
 * wraps.
 */
#include "core/spill_budget.hpp"

#include <sys/statvfs.h>

namespace core {

SpillBudget::SpillBudget(std::filesystem::path folder)
    : free_space_([folder = std::move(folder)]() -> std::optional<std::uint64_t> {
        struct statvfs disk {};
        if (::statvfs(folder.c_str(), &disk) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
      }) {}

bool SpillBudget::take(std::uint64_t bytes) {
  auto free = free_space_();
  if (!free) return false;
  std::lock_guard lock(m_);
  // Granted room not written yet still looks free on the disk.
  const std::uint64_t pending = granted_ - written_;
  // With 1000 MiB free, 100 granted and 60 written, 40 are pending and 960 really free; the room
  // is 1060 and the bodies' share 265.
  const std::uint64_t really_free = *free > pending ? *free - pending : 0;
  // The reserve is compared first so that the subtraction can't wrap below zero.
  if (really_free < kSpillReserve || really_free - kSpillReserve < bytes) return false;
  // The room the bodies could have: free now, and what they hold.
  const std::uint64_t room = really_free + granted_;
  if (granted_ + bytes > room / kSpillShare) return false;
  granted_ += bytes;
  return true;
}

void SpillBudget::wrote(std::uint64_t bytes) {
  std::lock_guard lock(m_);
  written_ += bytes;
}

void SpillBudget::give_back(std::uint64_t granted, std::uint64_t written) {
  std::lock_guard lock(m_);
  granted_ -= granted;
  written_ -= written;
}

std::uint64_t SpillBudget::granted() const {
  std::lock_guard lock(m_);
  return granted_;
}

bool SpillBudget::take_memory(std::uint64_t bytes) {
  std::lock_guard lock(m_);
  // in_memory_ never passes the limit, so subtracting is safe where adding a huge `bytes` could
  // overflow.
  if (bytes > most_in_memory_ - in_memory_) return false;
  in_memory_ += bytes;
  return true;
}

void SpillBudget::give_back_memory(std::uint64_t bytes) {
  std::lock_guard lock(m_);
  in_memory_ -= bytes;
}

std::uint64_t SpillBudget::in_memory() const {
  std::lock_guard lock(m_);
  return in_memory_;
}

}  // namespace core
