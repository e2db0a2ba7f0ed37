#pragma once
// How often a window's page may hand addresses to the browser. A navigation
// that comes with a fresh user gesture (a click, a key) always may. One
// without may not come within a second of the window's last hand-over, nor
// be the fourth without a gesture within a minute: a page (or a frame in it)
// that the user clicked once cannot keep opening browser tabs.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace platform {

class OpenerLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSpacing{1};
  static constexpr std::chrono::seconds kPeriod{60};
  static constexpr std::size_t kWithoutGesturePerPeriod = 3;

  // Whether a hand-over at `now` may go ahead; counts it when it may.
  bool allow(Clock::time_point now, bool gesture);

 private:
  std::optional<Clock::time_point> last_;
  std::deque<Clock::time_point> without_gesture_;  // within the last period
};

}  // namespace platform
