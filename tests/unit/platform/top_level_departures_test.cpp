/*
 * Checks the record of announced top-level navigations, where an announcement is used up by the
 * first navigation that matches it. A caller first announces an address with the time, then asks
 * with the navigation's address and its own time, and the answer depends on the address, the age
 * and whether the entry was already taken. Times are passed in, so the age limit is tested without
 * waiting.
 */
#include "platform/top_level_departures.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::TopLevelDepartures;
using namespace std::chrono_literals;

TEST(TopLevelDepartures, EachAnnouncementIsTakenByOneMatchingNavigation) {
  struct Case {
    const char* announced;
    // When false, the query is left out of the comparison on both sides: "/form?old=1" serves
    // "/form?q=1", but "/other?q=1" still fails on its path.
    bool query_counts;
    const char* navigation;
    std::chrono::milliseconds after;
    bool taken;
  };
  // The last two cases fix the age limit: an announcement still counts at exactly 5 s and no
  // longer at 5001 ms.
  const Case cases[] = {
      {"http://outside.test/a?x=1", true, "http://outside.test/a?x=1", 10ms, true},
      {"http://outside.test/a?x=1#top", true, "http://outside.test/a?x=1", 10ms, true},  // fragments stay in the page
      {"http://outside.test/a?x=1", true, "http://outside.test/a?x=1#there", 10ms, true},
      {"http://outside.test/a?x=1", true, "http://outside.test/a?x=2", 10ms, false},
      {"http://outside.test/a", true, "http://outside.test/b", 10ms, false},
      {"http://outside.test/form", false, "http://outside.test/form?q=1", 10ms, true},  // a form's fields
      {"http://outside.test/form?old=1", false, "http://outside.test/form?q=1", 10ms, true},
      {"http://outside.test/form", false, "http://outside.test/other?q=1", 10ms, false},
      {"http://outside.test/a", true, "http://outside.test/a", 5s, true},
      {"http://outside.test/a", true, "http://outside.test/a", 5001ms, false},  // cancelled by the page long ago
  };
  for (const auto& c : cases) {
    TopLevelDepartures departures;
    TopLevelDepartures::Clock::time_point start{};
    departures.announce(c.announced, c.query_counts, start);
    EXPECT_EQ(departures.take(c.navigation, start + c.after), c.taken) << c.announced << " / " << c.navigation;
    // Holds for both outcomes: a match has removed the entry, and a mismatch is no better the
    // second time.
    EXPECT_FALSE(departures.take(c.navigation, start + c.after)) << "taken twice: " << c.announced;
  }
}

TEST(TopLevelDepartures, TwoAnnouncementsOfOneAddressServeTwoNavigations) {
  TopLevelDepartures departures;
  TopLevelDepartures::Clock::time_point now{};
  departures.announce("http://outside.test/a", true, now);
  // Kept as a second entry and not merged with the first, or the second navigation would find
  // nothing.
  departures.announce("http://outside.test/a", true, now);
  EXPECT_TRUE(departures.take("http://outside.test/a", now));
  EXPECT_TRUE(departures.take("http://outside.test/a", now));
  EXPECT_FALSE(departures.take("http://outside.test/a", now));
}

TEST(TopLevelDepartures, OnlyTheLatestAreKept) {
  TopLevelDepartures departures;
  TopLevelDepartures::Clock::time_point now{};
  // The loop runs one time more than the bound, so number 0 is pushed out and number 1 is the
  // oldest left.
  for (std::size_t i = 0; i <= TopLevelDepartures::kMostKept; ++i) {
    departures.announce("http://outside.test/" + std::to_string(i), true, now);
  }
  EXPECT_FALSE(departures.take("http://outside.test/0", now));
  EXPECT_TRUE(departures.take("http://outside.test/1", now));
  EXPECT_TRUE(departures.take("http://outside.test/" + std::to_string(TopLevelDepartures::kMostKept), now));
}

}  // namespace
