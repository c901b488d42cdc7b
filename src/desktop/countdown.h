// Finds when a shown countdown next changes, from samples alone: the device's state shows
// values that step once a second without any event (the pairing code's remaining seconds,
// the cooldown after wrong guesses), and the device must move its version when they do
// without sampling the whole state continually.
//
// The tracker keeps an interval that holds the next step. A sample with the same value
// moves its start; a sample one lower places the step before it, so the step after lies
// one second later; any other value (another code, or several steps missed) starts the
// search again. Until a step has been seen between two samples kStepPrecision
// apart (at most a second of such samples when a countdown appears or restarts), it samples
// every kStepPrecision; from then on one sample a second, just after each step, suffices.
// Either way a step is seen at most kStepPrecision late.
//
// Plain data; the caller serialises its use and passes the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tovix::desktop {

class CountdownTracker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kStepPrecision{20};
  static constexpr std::chrono::seconds kStep{1};

  // What counts down at `now` (empty: nothing is shown) and the seconds it shows.
  void Sample(TimePoint now, const std::string& what, std::int64_t left);
  // When to sample next; absent while no countdown is shown.
  std::optional<TimePoint> Next() const;

 private:
  std::string what_;
  std::int64_t left_ = 0;
  TimePoint after_{};   // the next step comes after this
  TimePoint by_{};      // and no later than this
};

}  // namespace tovix::desktop
