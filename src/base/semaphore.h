// Semaphore: a counting semaphore with a fixed number of units, e.g. "at most 4 remote
// calls at once". Every successful acquire is matched by one release().
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

#include "base/context_condition.h"

namespace tovix {

class Semaphore {
 public:
  using Clock = std::chrono::steady_clock;

  // `units` units, all available.
  explicit Semaphore(std::size_t units) : units_(units), available_(units) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a unit if one is available, without blocking.
  bool try_acquire();
  // Blocks until a unit is taken (true) or `ctx` is done / the time passes (false).
  bool acquire(const Context& ctx);
  bool acquire_for(Clock::duration timeout);
  // Returns a unit. Returning more units than were taken is a programming error and
  // aborts.
  void release();

  std::size_t available() const;

 private:
  const std::size_t units_;
  mutable std::mutex mu_;
  ContextCondition cond_;
  std::size_t available_;
};

}  // namespace tovix
