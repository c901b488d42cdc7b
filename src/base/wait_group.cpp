/*
 * Keeps a count under a mutex and wakes the waiters when it reaches zero; a wait that starts at
 * zero does not block.
 */
#include "base/wait_group.h"

#include <cstdlib>

namespace tovix {

void WaitGroup::add(std::int64_t delta) {
  bool zero = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += delta;
    if (count_ < 0) std::abort();  // more done() than add(): the tasks are miscounted
    // Noted under the lock, because another thread may change the count once it is released. After
    // add(2), the first done() leaves 1 and wakes nobody; the second reaches zero and notifies.
    zero = count_ == 0;
  }
  if (zero) cond_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cond_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::wait(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  return cond_.wait(lock, ctx, [this] { return count_ == 0; });
}

bool WaitGroup::wait_for(Clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cond_.wait(
      lock, [this] { return count_ == 0; }, SteadyDeadlineAfter(timeout));
}

}  // namespace tovix
