/*
 * Holds a flag that turns true once and stays true, and a condition that wakes the threads blocked
 * on it.
 */
#include "base/signal.h"

namespace tovix {

bool Signal::close() {
  {
    // Storing under the mutex that waiters hold while testing the flag keeps the wake-up from
    // falling between a waiter's test and its sleep.
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return false;
    closed_.store(true, std::memory_order_release);
  }
  cond_.notify_all();
  return true;
}

void Signal::wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cond_.wait(lock, [this] { return closed(); });
}

bool Signal::wait(const Context& ctx) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cond_.wait(lock, ctx, [this] { return closed(); });
}

bool Signal::wait_for(Clock::duration timeout) const {
  return wait_until(SteadyDeadlineAfter(timeout));
}

bool Signal::wait_until(Clock::time_point when) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cond_.wait(
      lock, [this] { return closed(); }, when);
}

}  // namespace tovix
