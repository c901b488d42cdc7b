// Finds when a shown countdown next changes, from samples alone: the device's state shows
// values that step once a second without any event (the pairing code's remaining seconds,
// the cooldown after wrong guesses), and the device must move its version when they do
// without sampling the whole state continually.
//
// The tracker keeps an interval that holds the next step. A sample with the same value
// moves its start; a sample with a new value places the step before it, so the step after
// lies one second later. Sampling at the interval's middle halves it until it is narrower
// than kStepPrecision; from then on one sample a second, just after each step, suffices.
//
// Plain data; the caller serialises its use and passes the time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tovix::desktop {

class CountdownTracker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kStepPrecision{20};
  static constexpr std::chrono::seconds kStep{1};

  // What the countdown shows at `now`; empty: no countdown is shown.
  void Sample(TimePoint now, const std::string& shown);
  // When to sample next; absent while no countdown is shown.
  std::optional<TimePoint> Next() const;

 private:
  std::string shown_;
  TimePoint after_{};   // the next step comes after this
  TimePoint by_{};      // and no later than this
};

}  // namespace tovix::desktop
