// The Content-Range header of an answer to a media element's ranged read.
#include <gtest/gtest.h>

#include "platform/gtk/extension/content_range.hpp"

namespace {

using media_messages::parse_content_range;

// The bounds default to empty, so a refused row needs only its text and false. An accepted row
// leaves empty whatever its header gives as a star.
struct RangeCase {
  const char* value;
  bool valid;
  std::optional<std::uint64_t> first = {}, last = {}, total = {};
};

TEST(ContentRange, ReadsTheThreeFormsAndRefusesTheRest) {
  // Positions are inclusive, so the last one must be below the total: 0-99/100 is valid and
  // 0-100/100 is not. The longest valid row uses the largest 64-bit number as its total; one more
  // must be refused, not wrap round to 0.
  const RangeCase cases[] = {
      {"bytes 0-99/100", true, 0, 99, 100},
      {"bytes 10000000-10000099/20971520", true, 10000000, 10000099, 20971520},
      {"bytes 5-5/6", true, 5, 5, 6},
      {"bytes */100", true, std::nullopt, std::nullopt, 100},
      {"bytes */0", true, std::nullopt, std::nullopt, 0},
      {"bytes 0-9/*", true, 0, 9, std::nullopt},
      {"bytes 18446744073709551614-18446744073709551614/18446744073709551615", true, 18446744073709551614ull,
       18446744073709551614ull, 18446744073709551615ull},
      {"", false},
      {"bytes", false},
      {"bytes ", false},
      {"bytes */*", false},
      {"Bytes 0-1/2", false},
      {"items 0-1/2", false},
      {"bytes 0-1", false},
      {"bytes 2-1/5", false},        // last before first
      {"bytes 0-100/100", false},    // past the end
      {"bytes -1/100", false},
      {"bytes 0-/100", false},
      {"bytes +0-1/100", false},
      {"bytes 0 - 1/100", false},
      {"bytes 0-1/100 ", false},
      {"bytes 0-1/1e2", false},
      {"bytes 0-1/18446744073709551616", false},  // beyond 64 bits
      {"bytes 0-1,2-3/100", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = parse_content_range(c.value);
    ASSERT_EQ(r.has_value(), c.valid);
    // A row that was rightly refused has no bounds to compare.
    if (!r) continue;
    EXPECT_EQ(r->first, c.first);
    EXPECT_EQ(r->last, c.last);
    EXPECT_EQ(r->total, c.total);
  }
}

}  // namespace
