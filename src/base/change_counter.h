// ChangeCounter: a version number that moves on every change of what a component shows,
// with a wait for its next move, so callers wait instead of polling snapshots.
//
// Thread-safe. Its mutex is a leaf: Bump may be called with the owner's locks held and
// takes no other lock; nothing is called back.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/context_condition.h"

namespace tovix {

class ChangeCounter {
 public:
  using Clock = ContextCondition::Clock;

  // Moves the version and wakes every waiter.
  void Bump() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++version_;
    }
    changed_.notify_all();
  }

  std::uint64_t Version() const {
    std::lock_guard<std::mutex> lock(mu_);
    return version_;
  }

  // The version once it is above `since`, or the current one when `ctx` ends first (or
  // `until` passes).
  std::uint64_t WaitChange(const Context& ctx, std::uint64_t since,
                           std::optional<Clock::time_point> until = std::nullopt) const {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, ctx, [&] { return version_ > since; }, until);
    return version_;
  }

 private:
  mutable std::mutex mu_;
  mutable ContextCondition changed_;
  std::uint64_t version_ = 0;
};

}  // namespace tovix
