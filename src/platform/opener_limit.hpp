#pragma once
// How often a window's page may hand addresses to the browser.
//
// Real input on the window (a press of a mouse button or a key, which no
// page can make) grants one hand-over within the next few seconds, however
// the page gets there: at once on a link, or after awaiting a fetch. Past
// the grants, a hand-over may not come within a second of the window's
// last one, nor be the fourth without a grant within a minute: a frame
// that the user clicked once cannot keep opening browser tabs. The same
// address again within a second (a double-click) is not handed over again.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace platform {

class OpenerLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kGrantFor{5};
  static constexpr std::chrono::seconds kSpacing{1};
  static constexpr std::chrono::seconds kPeriod{60};
  static constexpr std::size_t kUngrantedPerPeriod = 3;
  static constexpr std::chrono::seconds kSameAddressWithin{1};

  // The user pressed a button or a key on the window at `now`.
  void grant(Clock::time_point now);
  // Whether handing `address` over at `now` may go ahead; counts it when it
  // may. A hand-over takes the oldest grant still valid, if any; so does a
  // repeat of the last address, which is refused.
  bool allow(Clock::time_point now, const std::string& address);

 private:
  void forget_old(Clock::time_point now);

  std::deque<Clock::time_point> grants_;  // not taken yet, oldest first
  std::optional<Clock::time_point> last_;
  std::string last_address_;
  std::deque<Clock::time_point> ungranted_;  // within the last period
};

}  // namespace platform
