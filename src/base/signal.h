// Signal: a one-shot event, like closing a Go channel. Closed once, waited by many; every
// wait after the close returns at once.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/context_condition.h"

namespace tovix {

class Signal {
 public:
  using Clock = std::chrono::steady_clock;

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal and wakes every waiter. True for the call that closed it.
  bool close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Blocks until closed.
  void wait() const;
  // Blocks until closed (true) or `ctx` is done (false).
  bool wait(const Context& ctx) const;
  // Blocks until closed (true) or the time passes (false).
  bool wait_for(Clock::duration timeout) const;
  bool wait_until(Clock::time_point when) const;

 private:
  mutable std::mutex mu_;
  mutable ContextCondition cond_;
  std::atomic<bool> closed_{false};
};

}  // namespace tovix
