// A change counter with a wait for its next move, for the host's status snapshot.
//
// Thread-safe. Its mutex is a leaf: Bump is called with the host's or the approval
// queue's lock held and takes no other lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "base/context_condition.h"

namespace tovix::host {

class Changes {
 public:
  void Bump() {
    std::lock_guard<std::mutex> lock(mu_);
    ++version_;
    changed_.notify_all();
  }

  std::uint64_t Version() const {
    std::lock_guard<std::mutex> lock(mu_);
    return version_;
  }

  // The version once it is above `since`, or the current one when `ctx` ends first.
  std::uint64_t WaitChange(const Context& ctx, std::uint64_t since) const {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, ctx, [&] { return version_ > since; });
    return version_;
  }

 private:
  mutable std::mutex mu_;
  mutable ContextCondition changed_;
  std::uint64_t version_ = 0;
};

}  // namespace tovix::host
