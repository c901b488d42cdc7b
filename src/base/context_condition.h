// ContextCondition: a condition variable whose waits also end when a Context is done or a
// deadline passes. The building block of the sync primitives (signal.h, event.h,
// wait_group.h, semaphore.h, bounded_queue.h).
//
// Use: the caller's own mutex guards the state that `ready` reads; every change to that
// state is followed by notify_all() (with or without the caller's mutex held).
//
// Internally a second, private mutex orders wake-ups, so the context's on_done callback
// never needs the caller's mutex; that makes unregistering the callback while holding the
// caller's mutex deadlock-free.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace tovix {

class ContextCondition {
 public:
  using Clock = std::chrono::steady_clock;

  ContextCondition() = default;
  ContextCondition(const ContextCondition&) = delete;
  ContextCondition& operator=(const ContextCondition&) = delete;

  // Wakes every waiter so it checks its `ready` again.
  void notify_all() {
    std::lock_guard<std::mutex> wake(wake_mu_);
    cv_.notify_all();
  }

  // `lock` holds the caller's mutex. Waits until ready() (returns true), `ctx` is done or
  // `until` passes (returns false). ready() is checked first, so a state that is ready
  // wins over a done context. `lock` is held again on return.
  template <typename Ready>
  bool wait(std::unique_lock<std::mutex>& lock, const Context& ctx, Ready ready,
            std::optional<Clock::time_point> until = std::nullopt) {
    if (ready()) return true;
    if (ctx.is_done()) return false;
    Context::Registration wake_on_done = ctx.on_done([this] { notify_all(); });
    return wait_loop(lock, &ctx, ready, until);
  }

  // The same without a context.
  template <typename Ready>
  bool wait(std::unique_lock<std::mutex>& lock, Ready ready,
            std::optional<Clock::time_point> until = std::nullopt) {
    return wait_loop(lock, nullptr, ready, until);
  }

 private:
  template <typename Ready>
  bool wait_loop(std::unique_lock<std::mutex>& lock, const Context* ctx, Ready& ready,
                 std::optional<Clock::time_point> until) {
    while (!ready()) {
      // Taken before the caller's mutex is released: a notifier changes the state under
      // the caller's mutex and then needs wake_mu_, so it cannot slip in before the wait.
      std::unique_lock<std::mutex> wake(wake_mu_);
      if (ctx != nullptr && ctx->is_done()) return false;
      if (until && Clock::now() >= *until) return false;
      lock.unlock();
      if (until) {
        cv_.wait_until(wake, *until);
      } else {
        cv_.wait(wake);
      }
      wake.unlock();
      lock.lock();
    }
    return true;
  }

  std::mutex wake_mu_;
  std::condition_variable cv_;
};

}  // namespace tovix
