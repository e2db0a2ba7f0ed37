#include "platform/opener_limit.hpp"

namespace platform {

bool OpenerLimit::allow(Clock::time_point now, bool gesture) {
  if (!gesture) {
    while (!without_gesture_.empty() && now - without_gesture_.front() >= kPeriod) without_gesture_.pop_front();
    if (last_ && now - *last_ < kSpacing) return false;
    if (without_gesture_.size() >= kWithoutGesturePerPeriod) return false;
    without_gesture_.push_back(now);
  }
  last_ = now;
  return true;
}

}  // namespace platform
