#include "desktop/countdown.h"

#include <algorithm>

namespace tovix::desktop {

void CountdownTracker::Sample(TimePoint now, const std::string& shown) {
  if (shown.empty()) {
    shown_.clear();
    return;
  }
  if (shown_.empty()) {  // a countdown appeared: its next step is within a second
    shown_ = shown;
    after_ = now;
    by_ = now + kStep;
    return;
  }
  if (shown == shown_) {
    after_ = std::max(after_, now);
    // No step where one was due: the countdown restarted with another phase.
    if (after_ >= by_) by_ = after_ + kStep;
    return;
  }
  shown_ = shown;
  const TimePoint stepped_by = std::min(by_, now);
  if (stepped_by - after_ > kStep) {  // unsampled for longer than a step: start again
    after_ = now;
    by_ = now + kStep;
    return;
  }
  after_ += kStep;
  by_ = stepped_by + kStep;
}

std::optional<CountdownTracker::TimePoint> CountdownTracker::Next() const {
  if (shown_.empty()) return std::nullopt;
  if (by_ - after_ <= kStepPrecision) return by_ + std::chrono::milliseconds(1);
  return after_ + (by_ - after_) / 2;
}

}  // namespace tovix::desktop
