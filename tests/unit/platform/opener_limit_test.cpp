/*
 * Replays short timelines of presses and hand-overs against a limiter and compares each verdict. A
 * press leaves a grant that lets one hand-over through at once; without a grant, a hand-over needs
 * a full second since the last allowed one and room among three a minute. The time is passed in,
 * so nothing sleeps, and the steps stand in order of time because a verdict depends on what the
 * earlier steps recorded.
 */
#include "platform/opener_limit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using platform::OpenerLimit;
using namespace std::chrono_literals;

TEST(OpenerLimit, EachPressGrantsOneHandOverTheRestGoAtTheWindowsPace) {
  // At `at`, a press (no address) or a hand-over of `address`.
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::string> address;
    // Not read for a press, which has no verdict.
    bool allowed = false;
  };
  const auto press = [](std::chrono::milliseconds at) { return Step{at, std::nullopt}; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the first case the grant pays for "a" at 10 ms. That hand-over still starts the wait, so
  // "d" passes at 1010 ms, exactly a second later. With "f" and "g" the three without a grant are
  // used up, and "h" fails although a second has passed.
  const Case cases[] = {
      {"a click, then a storm without one",
       {press(0ms), {10ms, "a", true}, {100ms, "b", false}, {900ms, "c", false}, {1010ms, "d", true},
        {1500ms, "e", false}, {2010ms, "f", true}, {3010ms, "g", true}, {4010ms, "h", false}, {30s, "i", false}}},
      {"one click opening many windows",
       {press(0ms), {10ms, "a", true}, {11ms, "b", false}, {12ms, "c", false}, {13ms, "d", false}}},
      {"clicks in quick succession, handed over late and out of order",
       {press(0ms), press(300ms), press(600ms), {620ms, "b", true}, {900ms, "c", true}, {1200ms, "a", true},
        {1300ms, "d", false}}},
      {"a grant lasts a few seconds",
       {{0s, "a", true}, {1s, "b", true}, {2s, "c", true}, press(3s), {7999ms, "d", true}, press(8s),
        {13s, "e", false}}},
      {"a grant is taken once",
       {press(0ms), {10ms, "a", true}, {20ms, "b", false}, press(30ms), {40ms, "b", true}}},
      {"a click right after a hand-over without one",
       {{0ms, "a", true}, press(5ms), {10ms, "b", true}, {500ms, "c", false}, {1010ms, "d", true}}},
      {"three a minute without a click, then room again",
       {{0s, "a", true}, {10s, "b", true}, {20s, "c", true}, {30s, "d", false}, {59s, "e", false},
        {60s, "f", true}, {61s, "g", false}, {70s, "h", true}}},
      {"hand-overs with a grant leave the minute's three",
       {press(0s), {0s, "a", true}, {2s, "b", true}, {4s, "c", true}, press(5s), {5s, "d", true}, {6s, "e", true},
        {7s, "f", false}}},
      {"a refused one does not count",
       {{0ms, "a", true}, {500ms, "b", false}, {1000ms, "c", true}}},
      {"a double-click hands its address over once, and takes both grants",
       {press(0ms), {10ms, "a", true}, press(80ms), {90ms, "a", false}, {200ms, "b", false}}},
      {"the same address again a second later",
       {press(0ms), {0ms, "a", true}, press(1000ms), {1000ms, "a", true}, {1500ms, "a", false}}},
      {"the same address without a grant, at the pace",
       {{0ms, "a", true}, {999ms, "a", false}, {1000ms, "a", true}}},
  };
  for (const auto& c : cases) {
    // A new limiter for each case, since grants and the minute's count carry over from step to
    // step.
    OpenerLimit limit;
    OpenerLimit::Clock::time_point start{};
    for (const auto& step : c.steps) {
      if (!step.address) {
        limit.grant(start + step.at);
        continue;
      }
      EXPECT_EQ(limit.allow(start + step.at, *step.address), step.allowed)
          << c.name << ": " << *step.address << " at " << step.at.count() << " ms";
    }
  }
}

}  // namespace
