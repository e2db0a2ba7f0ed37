// Local files served whole or as one byte range.
#include "protocol/from_disk.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using protocol::ByteSpan;
using protocol::RangeChoice;
using protocol::Unsatisfiable;
using protocol::WholeFile;

std::string header(const protocol::Response& r, const std::string& name) {
  return platform::header(r.headers, name).value_or("<none>");
}

TEST(RangeChoice, OnAHundredBytes) {
  struct Case {
    std::string value;
    RangeChoice choice;
  };
  const Case cases[] = {
      {"bytes=0-9", ByteSpan{0, 9}},
      {"bytes=-500", ByteSpan{0, 99}},
      {"bytes=-10", ByteSpan{90, 99}},
      {"bytes=-100", ByteSpan{0, 99}},
      {"bytes=100-", Unsatisfiable{}},
      {"bytes=150-", Unsatisfiable{}},
      {"bytes=100-200", Unsatisfiable{}},
      {"bytes=99-", ByteSpan{99, 99}},
      {"bytes=0-", ByteSpan{0, 99}},
      {"bytes=5-2", WholeFile{}},
      {"bytes=0-1,4-5", WholeFile{}},
      {"items=0-1", WholeFile{}},
      {"Bytes=0-1", WholeFile{}},
      {"bytes=-0", WholeFile{}},
      {"bytes= 1 - 3", ByteSpan{1, 3}},
      {"  bytes=1-3\t", ByteSpan{1, 3}},
      {"bytes=+1-2", ByteSpan{1, 2}},
      {"bytes=++1-2", WholeFile{}},
      {"bytes=90-200", ByteSpan{90, 99}},
      {"bytes=5-5", ByteSpan{5, 5}},
      {"bytes=-", WholeFile{}},
      {"bytes=", WholeFile{}},
      {"bytes", WholeFile{}},
      {"bytes=5", WholeFile{}},
      {"bytes=a-5", WholeFile{}},
      {"bytes=5-a", WholeFile{}},
      {"bytes=-a", WholeFile{}},
      {"bytes=a-", WholeFile{}},
      {"bytes=1-2-3", WholeFile{}},
      {"bytes=0x1-2", WholeFile{}},
      {"bytes=18446744073709551616-", WholeFile{}},
      {"bytes=18446744073709551615-", Unsatisfiable{}},
      {"bytes=0-18446744073709551615", ByteSpan{0, 99}},
      {"", WholeFile{}},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::choose_range(c.value, 100), c.choice) << c.value;
}

TEST(RangeChoice, EmptyAndLargeFiles) {
  EXPECT_EQ(protocol::choose_range("bytes=-5", 0), RangeChoice(Unsatisfiable{}));
  EXPECT_EQ(protocol::choose_range("bytes=0-", 0), RangeChoice(Unsatisfiable{}));
  EXPECT_EQ(protocol::choose_range("bytes=0-0", 0), RangeChoice(Unsatisfiable{}));
  EXPECT_EQ(protocol::choose_range("bytes=-0", 0), RangeChoice(WholeFile{}));
  const std::uint64_t twenty = 20971520;
  // Open ranges are cut at 8 MiB, closed ones are not.
  EXPECT_EQ(protocol::choose_range("bytes=0-", twenty), RangeChoice(ByteSpan{0, 8388607}));
  EXPECT_EQ(protocol::choose_range("bytes=16777216-", twenty), RangeChoice(ByteSpan{16777216, twenty - 1}));
  EXPECT_EQ(protocol::choose_range("bytes=1-", twenty), RangeChoice(ByteSpan{1, 8388608}));
  EXPECT_EQ(protocol::choose_range("bytes=0-10485759", twenty), RangeChoice(ByteSpan{0, 10485759}));
  EXPECT_EQ(protocol::choose_range("bytes=-10485760", twenty), RangeChoice(ByteSpan{10485760, twenty - 1}));
  // An open range that starts within 8 MiB of 2^64 ends at the file's end.
  const std::uint64_t huge = 18446744073709551417u;  // 2^64 - 199
  EXPECT_EQ(protocol::choose_range("bytes=18446744073709144671-", huge),
            RangeChoice(ByteSpan{18446744073709144671u, huge - 1}));
}

struct FromDisk : ::testing::Test {
  test_support::TempDir tmp;
  fs::path hundred = tmp.path() / "hundred.bin";
  void SetUp() override {
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>(i));
    std::ofstream(hundred, std::ios::binary) << bytes;
  }
  protocol::Response serve(const fs::path& file, std::optional<std::string> range) {
    return protocol::from_disk(file, "audio/ogg", range);
  }
};

TEST_F(FromDisk, Answers) {
  auto whole = serve(hundred, std::nullopt);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 100u);
  EXPECT_EQ(whole.headers, (platform::Headers{
                               {"Content-Type", "audio/ogg"}, {"Cache-Control", "no-cache"}, {"Accept-Ranges", "bytes"}}));

  auto part = serve(hundred, "bytes=-500");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(header(part, "Content-Range"), "bytes 0-99/100");
  EXPECT_EQ(part.body.size(), 100u);

  auto mid = serve(hundred, "bytes= 1 - 3");
  EXPECT_EQ(mid.status, 206);
  EXPECT_EQ(header(mid, "Content-Range"), "bytes 1-3/100");
  EXPECT_EQ(mid.body, std::string("\x01\x02\x03"));
  EXPECT_EQ(header(mid, "Accept-Ranges"), "bytes");

  auto past = serve(hundred, "bytes=100-");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(header(past, "Content-Range"), "bytes */100");
  EXPECT_EQ(past.body, "");
  EXPECT_EQ(header(past, "Content-Type"), "audio/ogg");

  EXPECT_EQ(serve(hundred, "bytes=5-2").status, 200);

  fs::path empty = tmp.path() / "empty.bin";
  std::ofstream(empty).close();
  for (const char* range : {"bytes=-5", "bytes=0-"}) {
    auto r = serve(empty, range);
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(header(r, "Content-Range"), "bytes */0") << range;
  }
  EXPECT_EQ(serve(empty, std::nullopt).status, 200);

  for (const fs::path& bad : {tmp.path() / "missing.bin", tmp.path()}) {
    auto r = serve(bad, std::nullopt);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "Not found");
  }
}

TEST_F(FromDisk, TwentyMebibytes) {
  fs::path big = tmp.path() / "big.webm";
  {
    std::string bytes(20971520, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
    std::ofstream(big, std::ios::binary) << bytes;
  }
  auto first = serve(big, "bytes=0-");
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(header(first, "Content-Range"), "bytes 0-8388607/20971520");
  EXPECT_EQ(first.body.size(), 8388608u);
  auto tail = serve(big, "bytes=20971000-");
  EXPECT_EQ(header(tail, "Content-Range"), "bytes 20971000-20971519/20971520");
  EXPECT_EQ(tail.body.size(), 520u);
  auto seek = serve(big, "bytes=12288-12288");
  EXPECT_EQ(seek.body, std::string(1, '\x03'));
}

TEST(UsableRange, OnlyVisibleAscii) {
  struct Case {
    platform::Headers headers;
    std::optional<std::string> range;
  };
  const Case cases[] = {
      {{{"Range", "bytes=0-1"}}, "bytes=0-1"},
      {{{"range", "bytes=0-1"}}, "bytes=0-1"},
      {{{"Range", "bytes=0-1\t"}}, "bytes=0-1\t"},
      {{{"Range", "bytes=0-1\x7f"}}, std::nullopt},
      {{{"Range", "bytes=0-\xc3\xa9"}}, std::nullopt},
      {{{"Range", "bytes=0-1\n"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    protocol::Request r{"GET", "zephrin://localhost/x", c.headers, ""};
    EXPECT_EQ(protocol::usable_range(r), c.range);
  }
}

}  // namespace
