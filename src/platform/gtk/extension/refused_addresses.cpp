#include "refused_addresses.hpp"

#include <algorithm>

namespace navigation_guard {

std::string without_fragment(const std::string& address) { return address.substr(0, address.find('#')); }

void RefusedAddresses::add(const std::string& address, Clock::time_point now) {
  Entry& entry = entries_[without_fragment(address)];
  ++entry.navigations;
  entry.last = now;
  if (entries_.size() >= forget_from_) forget_old(now);
}

bool RefusedAddresses::has(const std::string& address) const {
  return entries_.count(without_fragment(address)) != 0;
}

bool RefusedAddresses::take(const std::string& address) {
  auto it = entries_.find(without_fragment(address));
  if (it == entries_.end()) return false;
  if (--it->second.navigations == 0) entries_.erase(it);
  return true;
}

void RefusedAddresses::forget_old(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.last > kKeptFor; });
  // Looked at again once the entries have doubled: each entry costs a
  // constant share of the work, however many come.
  forget_from_ = std::max(kManyEntries, 2 * entries_.size());
}

}  // namespace navigation_guard
