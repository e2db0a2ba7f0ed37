/*
 * Keeps announced addresses oldest first and lets a navigation use up one matching entry, so one
 * announcement vouches for one navigation at most.
 */
#include "platform/top_level_departures.hpp"

#include <algorithm>

namespace platform {

namespace {

std::string compared_part(const std::string& address, bool query_counts) {
  std::string kept = address.substr(0, address.find('#'));
  return query_counts ? kept : kept.substr(0, kept.find('?'));
}

}  // namespace

void TopLevelDepartures::announce(const std::string& address, bool query_counts, Clock::time_point now) {
  // Age is checked only in take, so this cap bounds the list between navigations.
  if (departures_.size() >= kMostKept) departures_.erase(departures_.begin());
  departures_.push_back({compared_part(address, query_counts), query_counts, now});
}

bool TopLevelDepartures::take(const std::string& address, Clock::time_point now) {
  std::erase_if(departures_, [&](const Departure& d) { return now - d.at > kKeptFor; });
  auto it = std::find_if(departures_.begin(), departures_.end(), [&](const Departure& d) {
    // When the query doesn't count, "/a?x=1#b" and "/a?y=2" both compare as "/a".
    return d.address == compared_part(address, d.query_counts);
  });
  if (it == departures_.end()) return false;
  departures_.erase(it);
  return true;
}

}  // namespace platform
