/*
 * Decides whether an address may go to the browser: old times are dropped, a grant is spent if
 * there is one, then the limits are checked.
 */
#include "platform/opener_limit.hpp"

namespace platform {

void OpenerLimit::forget_old(Clock::time_point now) {
  while (!grants_.empty() && now - grants_.front() >= kGrantFor) grants_.pop_front();
  while (!ungranted_.empty() && now - ungranted_.front() >= kPeriod) ungranted_.pop_front();
}

void OpenerLimit::grant(Clock::time_point now) {
  forget_old(now);
  grants_.push_back(now);
}

bool OpenerLimit::allow(Clock::time_point now, const std::string& address) {
  forget_old(now);
  bool granted = !grants_.empty();
  if (granted) grants_.pop_front();
  if (last_ && now - *last_ < kSameAddressWithin && address == last_address_) return false;
  if (!granted) {
    if (last_ && now - *last_ < kSpacing) return false;
    // Ungranted hand-overs at 0, 10 and 20 seconds block another at 30; at 60 the first expires.
    if (ungranted_.size() >= kUngrantedPerPeriod) return false;
    ungranted_.push_back(now);
  }
  last_ = now;
  last_address_ = address;
  return true;
}

}  // namespace platform
