#include "platform/gtk/extension/refused_addresses.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using navigation_guard::RefusedAddresses;
using Clock = RefusedAddresses::Clock;

TEST(RefusedAddresses, EachRefusedNavigationIsTakenOnce) {
  RefusedAddresses refused;
  Clock::time_point now{};
  refused.add("http://outside.test/a", now);
  refused.add("http://outside.test/a#there", now);  // the fragment stays in the page
  EXPECT_TRUE(refused.has("http://outside.test/a#elsewhere"));
  EXPECT_FALSE(refused.has("http://outside.test/a?x=1"));
  EXPECT_TRUE(refused.take("http://outside.test/a"));
  EXPECT_TRUE(refused.take("http://outside.test/a"));
  EXPECT_FALSE(refused.take("http://outside.test/a"));
  EXPECT_FALSE(refused.has("http://outside.test/a"));
  EXPECT_EQ(refused.size(), 0u);
}

// However many frame navigations are refused after it, a top-level
// navigation's entry stays until its request takes it.
TEST(RefusedAddresses, NoNumberOfLaterRefusalsPushesOutAnEarlierOne) {
  RefusedAddresses refused;
  Clock::time_point now{};
  refused.add("http://outside.test/top", now);
  for (int i = 0; i < 100'000; ++i) refused.add("http://outside.test/frame-" + std::to_string(i), now);
  EXPECT_TRUE(refused.take("http://outside.test/top"));
}

// Entries of navigations that went on long ago (frames', which no top-level
// request takes) are forgotten once many are kept; recent ones never.
TEST(RefusedAddresses, OldEntriesAreForgottenOnceManyAreKept) {
  struct Case {
    std::chrono::seconds later;
    bool kept;
  };
  const Case cases[] = {{std::chrono::seconds(30), true}, {RefusedAddresses::kKeptFor, true},
                        {RefusedAddresses::kKeptFor + std::chrono::seconds(1), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.later.count());
    RefusedAddresses refused;
    Clock::time_point start{};
    refused.add("http://outside.test/old", start);
    for (std::size_t i = 0; i < 4 * RefusedAddresses::kManyEntries; ++i) {
      refused.add("http://outside.test/new-" + std::to_string(i), start + c.later);
    }
    EXPECT_EQ(refused.has("http://outside.test/old"), c.kept);
    EXPECT_EQ(refused.size(), 4 * RefusedAddresses::kManyEntries + (c.kept ? 1 : 0));
  }
  // A few old entries are kept: nothing is looked at below the bound.
  RefusedAddresses few;
  few.add("http://outside.test/old", Clock::time_point{});
  few.add("http://outside.test/new", Clock::time_point{} + std::chrono::hours(1));
  EXPECT_TRUE(few.has("http://outside.test/old"));
}

}  // namespace
