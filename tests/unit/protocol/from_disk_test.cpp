// Local files served whole or as one byte range.
#include "protocol/from_disk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using protocol::ByteSpan;
using protocol::RangeChoice;
using protocol::Unsatisfiable;
using protocol::WholeFile;

// Checks how the text of a byte range becomes a choice of bytes, and how that choice becomes a
// response with status, headers and body. The first tests call choose_range on text and a file
// size alone, so they touch no file. The FromDisk fixture then writes real files to a temporary
// folder and reads them back through from_disk, comparing bodies with the bytes it wrote, even
// while another thread resizes the file. The last tests cut a span from a body already in memory
// and pick the Range header out of a request.
std::string header(const protocol::Response& r, const std::string& name) {
  return platform::header(r.headers, name).value_or("<none>");
}

TEST(RangeChoice, OnAHundredBytes) {
  struct Case {
    std::string value;
    RangeChoice choice;
  };
  // The last offset is 99. A well-formed range that starts at 100 or later is Unsatisfiable, while
  // text that does not parse, runs backwards or names several spans counts as no range at all. A
  // suffix counts from the end: -10 starts at 100 - 10 = 90, and -500 is cut to the whole file.
  // 18446744073709551616 is 2^64 and fits no 64-bit number, so it is malformed; one less still
  // parses and is merely past the end.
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

// An empty file has no offset 0, so even 0-0 cannot be satisfied. The suffix -0 stays WholeFile
// here too, so its form is judged before the file's size.
TEST(RangeChoice, EmptyAndLargeFiles) {
  EXPECT_EQ(protocol::choose_range("bytes=-5", 0), RangeChoice(Unsatisfiable{}));
  EXPECT_EQ(protocol::choose_range("bytes=0-", 0), RangeChoice(Unsatisfiable{}));
  EXPECT_EQ(protocol::choose_range("bytes=0-0", 0), RangeChoice(Unsatisfiable{}));
  EXPECT_EQ(protocol::choose_range("bytes=-0", 0), RangeChoice(WholeFile{}));
  const std::uint64_t twenty = 20971520;
  // Open ranges are cut at 8 MiB, closed ones are not.
  EXPECT_EQ(protocol::choose_range("bytes=0-", twenty), RangeChoice(ByteSpan{0, 8388607}));
  // Eight MiB from 16777216 would end at 25165823, past the file, so the end is the last byte,
  // 20971519.
  EXPECT_EQ(protocol::choose_range("bytes=16777216-", twenty), RangeChoice(ByteSpan{16777216, twenty - 1}));
  // The cut counts from the start of the range, not from offset 0: 1 + 8388608 - 1 = 8388608.
  EXPECT_EQ(protocol::choose_range("bytes=1-", twenty), RangeChoice(ByteSpan{1, 8388608}));
  EXPECT_EQ(protocol::choose_range("bytes=0-10485759", twenty), RangeChoice(ByteSpan{0, 10485759}));
  // A suffix is not cut either: it starts at 20971520 - 10485760 = 10485760 and keeps all its 10
  // MiB.
  EXPECT_EQ(protocol::choose_range("bytes=-10485760", twenty), RangeChoice(ByteSpan{10485760, twenty - 1}));
  // An open range that starts within 8 MiB of 2^64 ends at the file's end.
  const std::uint64_t huge = 18446744073709551417u;  // 2^64 - 199
  // The start lies 406945 below 2^64, so adding 8388607 to it in 64 bits would wrap to 7981662, an
  // end before the start. The remaining length has to be compared with the limit instead of adding
  // first.
  EXPECT_EQ(protocol::choose_range("bytes=18446744073709144671-", huge),
            RangeChoice(ByteSpan{18446744073709144671u, huge - 1}));
}

struct FromDisk : ::testing::Test {
  // Declared before the path below, which is built from it: members are initialized in the order
  // of their declaration.
  test_support::TempDir tmp;
  fs::path hundred = tmp.path() / "hundred.bin";
  void SetUp() override {
    std::string bytes;
    // Each byte's value is its own offset, so a body shows by itself where in the file it came
    // from.
    for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>(i));
    // The stream is a temporary, closed and flushed at the end of this statement, so the file is
    // complete before a test reads it.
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
  // The whole list is compared, so a stray Content-Range on a whole answer fails here as well.
  EXPECT_EQ(whole.headers, (platform::Headers{
                               {"Content-Type", "audio/ogg"}, {"Cache-Control", "no-cache"}, {"Accept-Ranges", "bytes"}}));

  // A range that happens to cover the whole file is still answered as a part, with 206 and a
  // Content-Range.
  auto part = serve(hundred, "bytes=-500");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(header(part, "Content-Range"), "bytes 0-99/100");
  EXPECT_EQ(part.body.size(), 100u);

  auto mid = serve(hundred, "bytes= 1 - 3");
  EXPECT_EQ(mid.status, 206);
  EXPECT_EQ(header(mid, "Content-Range"), "bytes 1-3/100");
  EXPECT_EQ(mid.body, std::string("\x01\x02\x03"));
  EXPECT_EQ(header(mid, "Accept-Ranges"), "bytes");

  // A refusal names the file's size after a star instead of a span, and keeps the media type
  // although its body is empty.
  auto past = serve(hundred, "bytes=100-");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(header(past, "Content-Range"), "bytes */100");
  EXPECT_EQ(past.body, "");
  EXPECT_EQ(header(past, "Content-Type"), "audio/ogg");

  EXPECT_EQ(serve(hundred, "bytes=5-2").status, 200);

  // An empty file refuses ranges but is still a normal 200 when none is asked for.
  fs::path empty = tmp.path() / "empty.bin";
  std::ofstream(empty).close();
  for (const char* range : {"bytes=-5", "bytes=0-"}) {
    auto r = serve(empty, range);
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(header(r, "Content-Range"), "bytes */0") << range;
  }
  EXPECT_EQ(serve(empty, std::nullopt).status, 200);

  // A folder exists but is not a file to serve, so it gets the same answer as a missing path.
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
    // Marks the start of each 4096-byte block with the block's number, modulo 256. Offset 12288 is
    // 3 * 4096, so the one-byte read below must give \x03.
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
    std::ofstream(big, std::ios::binary) << bytes;
  }
  auto first = serve(big, "bytes=0-");
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(header(first, "Content-Range"), "bytes 0-8388607/20971520");
  // Read through body_view() because a body this large is not kept in `body`, which stays empty
  // for it; the 520 bytes of the tail below are.
  EXPECT_EQ(first.body_view().size(), 8388608u);
  auto tail = serve(big, "bytes=20971000-");
  EXPECT_EQ(header(tail, "Content-Range"), "bytes 20971000-20971519/20971520");
  EXPECT_EQ(tail.body.size(), 520u);
  auto seek = serve(big, "bytes=12288-12288");
  EXPECT_EQ(seek.body, std::string(1, '\x03'));
}

// Bytes that differ from one offset to the next, so that a body from the
// wrong place or with stray bytes in it shows.
std::string numbered_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // A fixed start makes each run produce the same bytes, and makes a shorter result a prefix of a
  // longer one. It must not be zero: the shifts and XORs below would then give zeroes forever.
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

// Asked of the system because page sizes differ between machines; the sizes and offsets around a
// page boundary are derived from it.
std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// "bytes a-b/n" as {a, b}.
std::optional<std::pair<std::uint64_t, std::uint64_t>> content_span(const protocol::Response& r) {
  auto value = platform::header(r.headers, "Content-Range");
  // %llu writes an unsigned long long, which need not be the same type as std::uint64_t, hence the
  // conversion on return.
  unsigned long long a = 0, b = 0, n = 0;
  if (!value || std::sscanf(value->c_str(), "bytes %llu-%llu/%llu", &a, &b, &n) != 3) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{a, b};
}

TEST_F(FromDisk, WholeFilesOfEverySizeGiveExactlyTheirBytes) {
  const std::size_t page = page_size();
  // Sizes on both sides of a page and of kPageAlignedFrom, where an error of one byte would show,
  // then larger ones with and without a partly filled last page.
  const std::size_t sizes[] = {0, 1, page - 1, page, page + 1, protocol::kPageAlignedFrom - 1,
                               protocol::kPageAlignedFrom, 3 * 1024 * 1024 + 5, 8 * 1024 * 1024};
  for (std::size_t size : sizes) {
    fs::path file = tmp.path() / ("whole-" + std::to_string(size));
    const std::string bytes = numbered_bytes(size);
    std::ofstream(file, std::ios::binary) << bytes;
    auto r = serve(file, std::nullopt);
    EXPECT_EQ(r.status, 200) << size;
    auto got = r.body_bytes();
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(got->size(), size);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
    EXPECT_TRUE(*got == bytes) << size;
    EXPECT_TRUE(r.body_view() == bytes) << size;
  }
}

TEST_F(FromDisk, RangesGiveExactlyTheirBytes) {
  const std::uint64_t page = page_size();
  const std::uint64_t eight = 8 * 1024 * 1024;
  // Long enough that an open range from page + 7 is cut at 8 MiB before the file ends, and not a
  // multiple of the page. With 4096-byte pages it is 8400901, and that range ends at 8392710.
  const std::uint64_t length = eight + 3 * page + 5;
  const std::string bytes = numbered_bytes(length);
  fs::path file = tmp.path() / "long.webm";
  std::ofstream(file, std::ios::binary) << bytes;
  auto span = [](std::uint64_t a, std::uint64_t b) { return "bytes=" + std::to_string(a) + "-" + std::to_string(b); };
  struct Case {
    std::string range;
    std::uint16_t status;
    std::uint64_t first, last;  // what is answered, both included
  };
  const Case cases[] = {
      {span(0, 0), 206, 0, 0},
      {span(0, page - 2), 206, 0, page - 2},
      {span(0, page - 1), 206, 0, page - 1},
      {span(0, page), 206, 0, page},
      {span(page - 1, 2 * page), 206, page - 1, 2 * page},
      {span(1, eight), 206, 1, eight},                      // 8 MiB one byte past a page boundary
      {"bytes=0-", 206, 0, eight - 1},                      // an open range is cut at 8 MiB
      {"bytes=" + std::to_string(page + 7) + "-", 206, page + 7, page + 7 + eight - 1},
      {"bytes=" + std::to_string(length - 1) + "-", 206, length - 1, length - 1},  // the last byte
      {span(length - 1, length - 1), 206, length - 1, length - 1},
      {"bytes=-1", 206, length - 1, length - 1},
      {"bytes=-" + std::to_string(page + 1), 206, length - page - 1, length - 1},
      {"bytes=-" + std::to_string(eight), 206, length - eight, length - 1},
      {"bytes=-" + std::to_string(2 * length), 206, 0, length - 1},  // a suffix longer than the file
      {span(length - 10, length + 100), 206, length - 10, length - 1},
      {"bytes=" + std::to_string(length) + "-", 416, 0, 0},  // past the end
      {span(length + 5, length + 10), 416, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = serve(file, c.range);
    ASSERT_EQ(r.status, c.status) << c.range;
    auto got = r.body_bytes();
    ASSERT_TRUE(got) << c.range;
    // The zeroes in the rows for 416 are placeholders, so these rows must leave the loop before
    // the span is compared.
    if (c.status == 416) {
      EXPECT_EQ(header(r, "Content-Range"), "bytes */" + std::to_string(length)) << c.range;
      EXPECT_EQ(*got, "") << c.range;
      continue;
    }
    EXPECT_EQ(header(r, "Content-Range"),
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(length))
        << c.range;
    // Both ends are included: with 4096-byte pages, page - 1 to 2 * page is 4095 to 8192, which is
    // 4098 bytes.
    const std::uint64_t size = c.last - c.first + 1;
    EXPECT_EQ(got->size(), size) << c.range;
    EXPECT_TRUE(*got == std::string_view(bytes).substr(c.first, size)) << c.range;
    EXPECT_TRUE(r.body_view() == *got) << c.range;
  }
}

TEST_F(FromDisk, LargeBodiesStartOnAPageBoundary) {
  const std::size_t page = page_size();
  const std::uint64_t length = 9 * 1024 * 1024 + 3;
  const std::string bytes = numbered_bytes(length);
  fs::path file = tmp.path() / "aligned.webm";
  std::ofstream(file, std::ios::binary) << bytes;
  fs::path smaller = tmp.path() / "smaller.js";
  std::ofstream(smaller, std::ios::binary) << bytes.substr(0, protocol::kPageAlignedFrom + 1);
  struct Case {
    fs::path file;
    std::optional<std::string> range;
    std::uint64_t size;
  };
  // The offset in the file must not matter to where the body lies in memory: 4097 is not on a page
  // boundary, yet its body has to start on one.
  const Case cases[] = {
      {file, "bytes=0-", 8 * 1024 * 1024},
      {file, "bytes=4097-", 8 * 1024 * 1024},
      {file, "bytes=-" + std::to_string(protocol::kPageAlignedFrom), protocol::kPageAlignedFrom},
      {file, std::nullopt, length},
      {smaller, std::nullopt, protocol::kPageAlignedFrom + 1},
  };
  for (const auto& c : cases) {
    auto r = serve(c.file, c.range);
    std::string_view body = r.body_view();
    ASSERT_EQ(body.size(), c.size) << c.range.value_or("whole");
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(body.data()) % page, 0u) << c.range.value_or("whole");
    // A large body lives in its page-aligned memory alone; a second copy in `body` would double
    // what the answer holds.
    EXPECT_TRUE(r.body.empty()) << "the body is held once";
  }
}

// Changes a file's size in steps of a page multiple, from `from` bytes to
// `to` bytes of `bytes`: cutting it, or appending to it.
class Resizer {
 public:
  // Starts the thread at once. The path is copied, but `bytes` is captured by reference and must
  // outlive this object.
  Resizer(const fs::path& file, const std::string& bytes, std::size_t from, std::size_t to)
      : thread_([this, file, &bytes, from, to] { run(file, bytes, from, to); }) {}
  // Waits for the run to end, also when a failed assertion leaves the test early; destroying a
  // std::thread that is still joinable would end the process.
  ~Resizer() { thread_.join(); }
  bool done() const { return done_; }

 private:
  void run(const fs::path& file, const std::string& bytes, std::size_t from, std::size_t to) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    const std::size_t step = 4 * page_size();
    // If the file did not open, the loop is skipped and done_ is still set below, so the reader is
    // not left waiting for a change.
    for (std::size_t size = from; fd >= 0 && size != to;) {
      // The last step is shortened to land exactly on `to`. When cutting, `to` must be at least
      // one step, as the 24 pages used below are, or the unsigned subtraction could wrap.
      std::size_t next = to < size ? std::max(to, size - step) : std::min(to, size + step);
      // A short write counts as a failure and ends the run, so the file never has a gap between
      // what was written and the next step.
      bool ok = to < size ? ::ftruncate(fd, static_cast<off_t>(next)) == 0
                          : ::pwrite(fd, bytes.data() + size, next - size, static_cast<off_t>(size)) ==
                                static_cast<ssize_t>(next - size);
      if (!ok) break;
      size = next;
      std::this_thread::yield();
    }
    if (fd >= 0) ::close(fd);
    done_ = true;
  }
  // Written by the thread and read by the test, hence atomic, and declared before thread_ so that
  // it is initialized before the thread can set it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Whether `got` is what the file held from `at`: its bytes, or, while the
// file is being cut, the zeroes the kernel may hand a read that meets the
// cut (reading is not atomic against truncating).
bool held(std::string_view got, const std::string& bytes, std::size_t at, bool cut) {
  // A growing file only gains bytes at its end, so here a zero in the wrong place is an error too.
  if (!cut) return got == std::string_view(bytes).substr(at, got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != bytes[at + i] && got[i] != '\0') return false;
  }
  return true;
}

// A file grows, or is cut shorter, while it is read: every answer is either
// a refusal or bytes the file held at those offsets, never more than the
// answer says and never memory that was not read.
TEST_F(FromDisk, AFileThatChangesSizeWhileReadGivesOnlyItsOwnBytes) {
  // With 4096-byte pages the shortest size is 98304, so the range from 100000 starts past the end
  // of the shortened file and can be refused.
  const std::size_t longest = 2 * 1024 * 1024 + 3, shortest = 24 * page_size();
  const std::string bytes = numbered_bytes(longest);
  const std::optional<std::string> ranges[] = {std::nullopt, "bytes=0-", "bytes=100000-", "bytes=-700000",
                                               "bytes=5-1999999"};
  int shorter = 0;
  for (int round = 0; round < 16; ++round) {
    const bool cut = round % 2 == 0;
    fs::path file = tmp.path() / ("changing-" + std::to_string(round) + ".webm");
    std::ofstream(file, std::ios::binary) << bytes.substr(0, cut ? longest : shortest);
    Resizer resizer(file, bytes, cut ? longest : shortest, cut ? shortest : longest);
    // At least five reads, so that each of the five ranges is tried once even if the resizing is
    // already over, and at most 40.
    for (int read = 0; read < 40 && (read < 5 || !resizer.done()); ++read) {
      const auto& range = ranges[read % std::size(ranges)];
      auto r = serve(file, range);
      auto got = r.body_bytes();
      ASSERT_TRUE(got);
      const std::string what = range.value_or("whole");
      if (r.status == 404 || r.status == 416) continue;  // the range was not there (any more)
      if (r.status == 200) {
        ASSERT_FALSE(range) << what;
        ASSERT_LE(got->size(), longest) << what;
        ASSERT_TRUE(held(*got, bytes, 0, cut)) << what << " " << got->size();
        // Only counted and printed: how many reads meet a shorter file depends on timing, so no
        // number can be required.
        if (got->size() < longest) ++shorter;
        continue;
      }
      ASSERT_EQ(r.status, 206) << what;
      auto span = content_span(r);
      ASSERT_TRUE(span) << header(r, "Content-Range");
      // The header has to describe the bytes really delivered, not the length planned before the
      // file shrank.
      ASSERT_EQ(got->size(), span->second - span->first + 1) << header(r, "Content-Range");
      ASSERT_LE(span->second, longest - 1);
      // The start comes from the header because a suffix range begins wherever the file's size at
      // that moment puts it.
      ASSERT_TRUE(held(*got, bytes, span->first, cut)) << header(r, "Content-Range");
    }
  }
  std::printf("whole reads of a shorter file: %d\n", shorter);
}

// A span cut from a whole answer keeps that answer's headers, with its own
// Content-Range and Accept-Ranges; the media type given and "no-cache"
// stand in only for a Content-Type and a Cache-Control the answer lacks.
TEST(FromBody, TheSpanKeepsTheAnswersHeaders) {
  struct Case {
    platform::Headers answer;
    platform::Headers span;
  };
  const Case cases[] = {
      {{{"Content-Type", "video/webm"},
        {"Cache-Control", "max-age=60"},
        {"ETag", "\"v7\""},
        {"Content-Disposition", "inline"},
        {"Accept-Ranges", "none"},
        {"Content-Range", "bytes 0-9/10"}},
       {{"Content-Type", "video/webm"},
        {"Cache-Control", "max-age=60"},
        {"ETag", "\"v7\""},
        {"Content-Disposition", "inline"},
        {"Accept-Ranges", "bytes"},
        {"Content-Range", "bytes 2-4/10"}}},
      {{{"ETag", "\"v8\""}},
       {{"ETag", "\"v8\""},
        {"Content-Type", "audio/ogg"},
        {"Cache-Control", "no-cache"},
        {"Accept-Ranges", "bytes"},
        {"Content-Range", "bytes 2-4/10"}}},
      {{},
       {{"Content-Type", "audio/ogg"},
        {"Cache-Control", "no-cache"},
        {"Accept-Ranges", "bytes"},
        {"Content-Range", "bytes 2-4/10"}}},
  };
  for (const auto& c : cases) {
    // Built anew for each row, since from_body is given it by move.
    protocol::Response whole;
    whole.status = 200;
    whole.headers = c.answer;
    whole.body = "0123456789";
    auto r = protocol::from_body(std::move(whole), "audio/ogg", "bytes=2-4");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "234");
    EXPECT_EQ(r.headers, c.span);
  }
}

TEST(UsableRange, OnlyVisibleAscii) {
  struct Case {
    platform::Headers headers;
    std::optional<std::string> range;
  };
  // The name matches in either case. A tab is let through, but a DEL, a byte outside ASCII or a
  // newline drops the whole value, which then looks the same as a request without a Range.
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
