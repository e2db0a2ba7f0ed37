#include "core/page_buffer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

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

}  // namespace
