// WaitGroup: waits for a set of tasks to finish, like Go's sync.WaitGroup. add() before
// starting a task, done() when it ends, wait() for the count to reach zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/context_condition.h"

namespace tovix {

class WaitGroup {
 public:
  using Clock = std::chrono::steady_clock;

  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds `delta` (may be negative) to the count. The count must never go below zero:
  // that is a programming error and aborts.
  void add(std::int64_t delta = 1);
  // add(-1).
  void done() { add(-1); }

  // Blocks until the count is zero.
  void wait();
  // The same, giving up (false) when `ctx` is done or the time passes.
  bool wait(const Context& ctx);
  bool wait_for(Clock::duration timeout);

 private:
  std::mutex mu_;
  ContextCondition cond_;
  std::int64_t count_ = 0;
};

}  // namespace tovix
