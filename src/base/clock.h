// Clock: the source of the current time for code that has a `now` field, so tests can
// set the time. RealClock() reads the system; ManualClock is set and advanced by hand.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace tovix {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (timestamps shown or stored).
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time (measuring intervals, deadlines).
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The system's clocks. Shared and immutable.
std::shared_ptr<const Clock> RealClock();

// A clock that stands still until set or advanced. Thread-safe.
class ManualClock final : public Clock {
 public:
  // Starts at `wall` and at an arbitrary steady time.
  explicit ManualClock(
      std::chrono::system_clock::time_point wall =
          std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));

  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;

  // Moves both clocks forward by `delta` (which must not be negative).
  void advance(std::chrono::nanoseconds delta);
  // Sets the wall clock, as when the system time is changed; steady time is unaffected.
  void set_wall(std::chrono::system_clock::time_point wall);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace tovix
