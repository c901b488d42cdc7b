/*
 * Supplies time either from the system clocks or from two stored time points, wall and steady,
 * guarded by one mutex and moved by hand.
 */
#include "base/clock.h"

namespace tovix {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

std::shared_ptr<const Clock> RealClock() {
  // Never destroyed, so it stays usable while static objects are torn down.
  static const auto* const clock =
      new std::shared_ptr<const Clock>(std::make_shared<SystemClock>());
  // The caller's copy adds a reference; the heap-held pointer keeps the count above zero.
  return *clock;
}

// Steady time starts at one hour, so subtracting up to an hour stays at or above the epoch.
ManualClock::ManualClock(std::chrono::system_clock::time_point wall)
    : wall_(wall), steady_(std::chrono::hours(1)) {}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return steady_;
}

void ManualClock::advance(std::chrono::nanoseconds delta) {
  // A negative delta is ignored, so steady time never runs backwards.
  if (delta < std::chrono::nanoseconds::zero()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // The cast truncates to the clock's tick: with microsecond ticks, 1500 ns adds 1 us.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(delta);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(delta);
}

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = wall;
}

}  // namespace tovix
