#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/body_file.hpp"
#include "platform/types.hpp"
#include "support/temp_dir.hpp"

namespace {

// A body held in a file comes into memory whole, starting on a page
// boundary, and the file is let go; an empty file gives an empty body.
TEST(SchemeResponseBody, AFileBodyComesIntoPageAlignedMemoryWhole) {
  test_support::TempDir dir;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, page - 1, page, page + 1, 3 * page + 17,
                           (std::size_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    auto file = core::BodyFile::create(dir.path());
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE((*file)->append(bytes));

    platform::SchemeResponse response{206, {{"Content-Range", "bytes 0-0/1"}}, {}};
    response.body_file = *file;
    auto read = response.read_body_file();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(response.body_file, nullptr);
    EXPECT_EQ(response.body_view(), bytes);
    if (size > 0) {
      ASSERT_NE(response.body_pages, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(response.body_view().data()) % page, 0u);
    }
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.headers.size(), 1u);
  }
}

// A body already in memory stays as it is.
TEST(SchemeResponseBody, ABodyInMemoryIsLeftAsItIs) {
  platform::SchemeResponse response{200, {}, "in memory"};
  ASSERT_TRUE(response.read_body_file());
  EXPECT_EQ(response.body_view(), "in memory");
  EXPECT_EQ(response.body_pages, nullptr);
}

}  // namespace
