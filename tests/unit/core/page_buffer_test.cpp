#include "core/page_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "support/sanitizers.hpp"

namespace {

// Every size starts on a page boundary and can be written to its last byte;
// a moved buffer keeps its memory.
TEST(PageBuffer, StartsOnAPageBoundary) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{256} << 10,
                           std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    core::PageBuffer buffer(size);
    ASSERT_NE(buffer.data(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % page, 0u);
    EXPECT_EQ(buffer.size(), size);
    EXPECT_EQ(buffer.span().size(), size);
    EXPECT_EQ(static_cast<void*>(buffer.bytes()), static_cast<void*>(buffer.data()));
    std::memset(buffer.data(), 0x5a, size);
    EXPECT_EQ(buffer.data()[size - 1], 0x5a);
    char* at = buffer.data();
    core::PageBuffer moved = std::move(buffer);
    EXPECT_EQ(moved.data(), at);
    EXPECT_EQ(moved.size(), size);
  }
}

// A reader makes a buffer of the same size for every read. The allocator
// gives the memory of the last one back, as it does for any block of that
// size, rather than fresh pages from the system that the read then faults in
// one by one (with an aligned allocation from the system, 8 MiB cost 2,048
// page faults and fifteen times the time of the read itself). Sanitizers
// bring allocators of their own.
#if !ZEPHRIN_UNDER_ASAN && !ZEPHRIN_UNDER_TSAN
TEST(PageBuffer, BuffersOfOneSizeMadeOneAfterAnotherReuseTheirMemory) {
  const std::size_t size = std::size_t{8} << 20;
  const long pages = static_cast<long>(size / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  auto faults = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
  };
  for (int i = 0; i < 3; ++i) std::memset(core::PageBuffer(size).data(), 1, size);  // warm-up
  long before = faults();
  for (int i = 0; i < 20; ++i) std::memset(core::PageBuffer(size).data(), 1, size);
  EXPECT_LT(faults() - before, 2 * pages) << "each buffer came with fresh pages";
}
#endif

}  // namespace
