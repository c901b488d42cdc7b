// Event: a one-slot wake-up, like a Go channel of capacity 1 written with a non-blocking
// send. notify() never blocks and leaves at most one pending wake-up; a wait consumes it.
// Several notifies before a wait wake it once.
#pragma once

#include <chrono>
#include <mutex>

#include "base/context_condition.h"

namespace tovix {

class Event {
 public:
  using Clock = std::chrono::steady_clock;

  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Leaves a pending wake-up (if none is pending yet) and wakes a waiter.
  void notify();

  // Consumes a pending wake-up without blocking; false when none is pending.
  bool try_wait();
  // Blocks until a wake-up is pending and consumes it.
  void wait();
  // The same, giving up (false) when `ctx` is done or the time passes.
  bool wait(const Context& ctx);
  bool wait_for(Clock::duration timeout);

 private:
  std::mutex mu_;
  ContextCondition cond_;
  bool pending_ = false;
};

}  // namespace tovix
