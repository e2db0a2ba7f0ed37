#include "platform/opener_limit.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::OpenerLimit;
using namespace std::chrono_literals;

TEST(OpenerLimit, GesturesAlwaysGoAheadTheRestAtTheWindowsPace) {
  struct Step {
    std::chrono::milliseconds at;
    bool gesture;
    bool allowed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a click, then a storm without one",
       {{0ms, true, true}, {100ms, false, false}, {900ms, false, false}, {1000ms, false, true},
        {1500ms, false, false}, {2000ms, false, true}, {3000ms, false, true}, {4000ms, false, false},
        {30s, false, false}}},
      {"clicks in quick succession",
       {{0ms, true, true}, {50ms, true, true}, {100ms, true, true}}},
      {"a click right after a hand-over without one",
       {{0ms, false, true}, {10ms, true, true}, {500ms, false, false}, {1010ms, false, true}}},
      {"three a minute without a gesture, then room again",
       {{0s, false, true}, {10s, false, true}, {20s, false, true}, {30s, false, false}, {59s, false, false},
        {60s, false, true}, {61s, false, false}, {70s, false, true}}},
      {"a refused one does not count",
       {{0ms, false, true}, {500ms, false, false}, {1000ms, false, true}}},
  };
  for (const auto& c : cases) {
    OpenerLimit limit;
    OpenerLimit::Clock::time_point start{};
    for (const auto& step : c.steps) {
      EXPECT_EQ(limit.allow(start + step.at, step.gesture), step.allowed)
          << c.name << " at " << step.at.count() << " ms";
    }
  }
}

}  // namespace
