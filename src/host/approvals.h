// The items that wait for the local user's approval: a job, a terminal or an access
// request adds one and waits for the answer, the window lists them and answers them by id.
//
// Threads and locks: `mu_` guards the queue and the current generation and is held only
// briefly; waits happen without it. The host calls Advance and Pending with its own lock
// held (host lock, then this one); no other part's lock is held when it is taken, and
// nothing here calls back into the host. Every change of the listed items moves `changes`
// (a leaf lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/signal.h"
#include "host/changes.h"
#include "host/pairing.h"
#include "host/permission.h"
#include "protocol/result.h"

namespace tovix::host {

class Approvals {
 public:
  // `clock` (null: the system clock) sets the deadlines and `expires_at`; `changes` must
  // outlive the queue.
  Approvals(std::shared_ptr<const Clock> clock, Changes* changes);
  Approvals(const Approvals&) = delete;
  Approvals& operator=(const Approvals&) = delete;

  // Adds `approval` (its id and expiry are set here) for `generation` and waits at most
  // `timeout` for the answer: an empty result when approved, else the refusal, the expiry
  // or, when `ctx` ended or the generation changed, the cancellation.
  protocol::Result Wait(const Context& ctx, std::uint64_t generation,
                        std::chrono::nanoseconds timeout, Approval approval);
  // The local user's answer; fails once the item was answered, expired or belongs to an
  // older generation.
  Result<void> Decide(std::uint64_t id, bool approve);
  // Makes `generation` the current one: waits of older generations end at once with the
  // cancellation, and Decide no longer answers them.
  void Advance(std::uint64_t generation);
  // The unanswered items of the current generation, oldest first.
  std::vector<Approval> Pending() const;

  // The last id given out; a successor queue continues after it.
  std::uint64_t LastID() const;
  void ContinueAfter(std::uint64_t id);

 private:
  struct Entry {
    Approval approval;
    std::uint64_t generation = 0;
    Context ctx;  // the wait's context; over once the wait ends
    SteadyTime deadline{};
    Signal answer;  // closed once, under `mu_`, by Decide or Advance
    bool answered = false;
    bool approved = false;
  };

  SteadyTime steadyNow() const;
  std::int64_t unixMillisAfter(std::chrono::nanoseconds delay) const;
  protocol::Result verdictLocked(const Context& ctx, const Entry& entry) const;

  const std::shared_ptr<const Clock> clock_;
  Changes* const changes_;

  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_id_ = 0;
  std::vector<std::shared_ptr<Entry>> pending_;
};

}  // namespace tovix::host
