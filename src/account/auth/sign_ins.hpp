#pragma once
#include <atomic>
#include <cstdint>

namespace auth {

// Counts sign-ins, so that a newer sign-in supersedes an older one.
struct SignIns {
  std::atomic<std::uint64_t> generation{0};
};

}  // namespace auth
