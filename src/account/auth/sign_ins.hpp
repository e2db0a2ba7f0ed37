#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

namespace auth {

// Counts sign-ins, so that a newer sign-in supersedes an older one.
struct SignIns {
  std::atomic<std::uint64_t> generation{0};
  // Held while a sign-in opens the browser: one at a time, so a burst of
  // sign-ins opens the browser only for those not yet superseded when their
  // turn comes.
  std::mutex browser_turn;
};

}  // namespace auth
