#include "desktop/countdown.h"

#include <algorithm>

namespace tovix::desktop {

void CountdownTracker::Sample(TimePoint now, const std::string& what, std::int64_t left) {
  const bool same = !what.empty() && what == what_;
  const bool stepped = same && left == left_ - 1;
  if (!same || (left != left_ && !stepped)) {  // a new countdown: its step is within a second
    what_ = what;
    left_ = left;
    after_ = now;
    by_ = now + kStep;
    return;
  }
  if (!stepped) {
    after_ = std::max(after_, now);
    // No step where one was due: search again rather than wake at once over and over.
    if (after_ >= by_) by_ = after_ + kStep;
    return;
  }
  left_ = left;
  const TimePoint stepped_by = std::min(by_, now);
  after_ += kStep;
  by_ = stepped_by + kStep;
}

std::optional<CountdownTracker::TimePoint> CountdownTracker::Next() const {
  if (what_.empty()) return std::nullopt;
  if (by_ - after_ <= kStepPrecision) return by_ + std::chrono::milliseconds(1);
  return after_ + kStepPrecision;
}

}  // namespace tovix::desktop
