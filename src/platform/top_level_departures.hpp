#pragma once
// The addresses that a window's own page announced it is about to leave for
// (a link it follows, a form it submits), each until the navigation that
// follows takes it. The page announces a departure just before its engine
// asks where the navigation may go, so the next navigation to that address
// is the page's own; an announcement that no navigation follows (the page
// cancelled it) is forgotten after a few seconds.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace platform {

class TopLevelDepartures {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kKeptFor{5};
  static constexpr std::size_t kMostKept = 32;

  // The page leaves for `address` now. With `query_counts` false (a form
  // that sends its fields as the query) any query matches.
  void announce(const std::string& address, bool query_counts, Clock::time_point now);
  // Takes the announcement that a navigation to `address` at `now` matches;
  // false when there is none.
  bool take(const std::string& address, Clock::time_point now);

 private:
  struct Departure {
    std::string address;  // without fragment, and without query unless it counts
    bool query_counts = true;
    Clock::time_point at;
  };
  std::vector<Departure> departures_;
};

}  // namespace platform
