/*
 * Keeps one pending flag under a mutex: notify() sets it, and a successful wait clears it before
 * releasing the mutex, so each wake-up goes to one waiter.
 */
#include "base/event.h"

namespace tovix {

void Event::notify() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_) return;
    pending_ = true;
  }
  // Wakes all waiters; the first to retake mu_ consumes the flag, and the others find it false and
  // wait again.
  cond_.notify_all();
}

bool Event::try_wait() {
  std::lock_guard<std::mutex> lock(mu_);
  bool was_pending = pending_;
  pending_ = false;
  return was_pending;
}

void Event::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cond_.wait(lock, [this] { return pending_; });
  pending_ = false;
}

bool Event::wait(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cond_.wait(lock, ctx, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool Event::wait_for(Clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cond_.wait(
          lock, [this] { return pending_; }, SteadyDeadlineAfter(timeout)))
    return false;
  pending_ = false;
  return true;
}

}  // namespace tovix
