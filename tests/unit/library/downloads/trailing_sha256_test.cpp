#include "library/downloads/trailing_sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "library/downloads/worker.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using downloads::TrailingSha256;

std::string bytes_of(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 9));
  return s;
}

void append(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A file written piece by piece, a prefix already there, hashes as the whole
// file read at once; pieces on both sides of the reader's blocks.
TEST(TrailingSha256, HashesThePrefixThenWhatIsWritten) {
  test_support::TempDir tmp;
  fs::path file = tmp.path() / "p.part";
  const std::size_t pieces[] = {0, 1, 16384, 262143, 262145, 1 << 20, 7, (3 << 20) + 5};
  for (std::size_t prefix : {std::size_t{0}, std::size_t{70000}, std::size_t{1} << 20}) {
    std::ofstream(file, std::ios::binary) << bytes_of(prefix, 9);
    auto hash = TrailingSha256::start(file);
    ASSERT_TRUE(hash.ok()) << hash.error();
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::uint64_t end = prefix;
    unsigned seed = 0;
    for (std::size_t n : pieces) {
      append(fd, bytes_of(n, ++seed));
      end += n;
      (*hash)->written(end);
    }
    ::close(fd);
    auto digest = (*hash)->finish(end);
    ASSERT_TRUE(digest.ok()) << digest.error();
    EXPECT_EQ(*digest, *downloads::sha256_file(file)) << "prefix " << prefix;
  }
}

// What counts is what is on disk when the reader gets there: a byte changed
// behind the writer's back is in the digest, a file cut short has none.
TEST(TrailingSha256, HashesTheBytesOnDisk) {
  test_support::TempDir tmp;
  fs::path file = tmp.path() / "p.part";
  std::string written = bytes_of(5000, 1);
  for (bool cut : {false, true}) {
    std::ofstream(file, std::ios::binary).flush();
    auto hash = TrailingSha256::start(file);
    ASSERT_TRUE(hash.ok());
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);  // pwrite below writes where it is told
    append(fd, written);
    (*hash)->written(written.size());  // less than a block: the reader still waits
    if (cut) {
      ASSERT_EQ(::ftruncate(fd, 4000), 0);
    } else {
      ASSERT_EQ(::pwrite(fd, "x", 1, 100), 1);
    }
    ::close(fd);
    auto digest = (*hash)->finish(written.size());
    ASSERT_TRUE(digest.ok());
    if (cut) {
      EXPECT_EQ(*digest, "");
    } else {
      EXPECT_EQ(*digest, *downloads::sha256_file(file));
      std::ofstream(tmp.path() / "as-written", std::ios::binary) << written;
      EXPECT_NE(*digest, *downloads::sha256_file(tmp.path() / "as-written"));
    }
  }
}

TEST(TrailingSha256, StopsWithoutFinishingAndFailsOnAMissingFile) {
  test_support::TempDir tmp;
  fs::path file = tmp.path() / "p.part";
  std::ofstream(file, std::ios::binary) << bytes_of(3 << 20, 2);
  {
    auto hash = TrailingSha256::start(file);
    ASSERT_TRUE(hash.ok());
    (*hash)->written(8 << 20);  // more than the file holds: never finished
  }
  EXPECT_EQ(TrailingSha256::start(tmp.path() / "missing").error(), std::strerror(ENOENT));
}

}  // namespace
