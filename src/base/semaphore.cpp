/*
 * Counts free units under one mutex: an acquire takes one once the count is above zero, and a
 * release puts one back and wakes the waiters.
 */
#include "base/semaphore.h"

#include <cstdlib>

namespace tovix {

bool Semaphore::try_acquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (available_ == 0) return false;
  --available_;
  return true;
}

bool Semaphore::acquire(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  // On false the count is untouched, so the caller holds no unit and must not call release().
  if (!cond_.wait(lock, ctx, [this] { return available_ > 0; })) return false;
  --available_;
  return true;
}

bool Semaphore::acquire_for(Clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cond_.wait(
          lock, [this] { return available_ > 0; }, SteadyDeadlineAfter(timeout))) {
    return false;
  }
  --available_;
  return true;
}

void Semaphore::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (available_ == units_) std::abort();  // released more than acquired
    ++available_;
  }
  // Woken waiters test the count again, so those that find it back at zero go on waiting.
  cond_.notify_all();
}

std::size_t Semaphore::available() const {
  std::lock_guard<std::mutex> lock(mu_);
  return available_;
}

}  // namespace tovix
