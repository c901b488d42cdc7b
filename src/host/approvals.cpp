/*
 * Lets a task block until the local user answers its request. Wait queues an entry and sleeps;
 * Decide answers it by id from another thread, and Advance ends the waits of older generations.
 * One mutex guards the list, the ids, the generation and the answers, and it is released during
 * the sleep. Changes to the queue are announced through `changes_`.
 */
#include "host/approvals.h"

#include <algorithm>

namespace tovix::host {

// `clock` may be null, which selects the system clocks; `changes` is used without a check and must
// be valid.
Approvals::Approvals(std::shared_ptr<const Clock> clock, Changes* changes)
    : clock_(std::move(clock)), changes_(changes) {}

SteadyTime Approvals::steadyNow() const {
  return clock_ ? clock_->steady_now() : std::chrono::steady_clock::now();
}

// Wall time, for the expiry shown with a request. Decide checks the steady deadline instead, so
// setting the clock does not move it.
std::int64_t Approvals::unixMillisAfter(std::chrono::nanoseconds delay) const {
  const auto wall = (clock_ ? clock_->now() : std::chrono::system_clock::now()) + delay;
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

namespace {

protocol::Result canceledResult() {
  return protocol::Result{.code = protocol::kResultCodeCanceled,
                          .error = "远端任务已取消",
                          .reason = std::string(protocol::kReasonCanceled)};
}

}  // namespace

protocol::Result Approvals::Wait(const Context& ctx, std::uint64_t generation,
                                 std::chrono::nanoseconds timeout, Approval approval) {
  auto [wait_ctx, end_wait] = WithTimeout(ctx, timeout);
  auto entry = std::make_shared<Entry>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the lock, so an Advance cannot slip in between this test and the insertion.
    if (generation != generation_ || wait_ctx.is_done()) {
      end_wait();
      return canceledResult();
    }
    approval.id = ++next_id_;
    approval.expires_at = unixMillisAfter(timeout);
    entry->approval = std::move(approval);
    entry->generation = generation;
    entry->ctx = wait_ctx;
    entry->deadline = steadyNow() + timeout;
    pending_.push_back(entry);
    changes_->Bump();
  }
  // Sleeps without `mu_`, which Decide and Advance need; ends on an answer, a new generation, the
  // timeout or cancellation.
  entry->answer.wait(wait_ctx);
  protocol::Result result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Passes the caller's `ctx`, not `wait_ctx`: a timeout ends only the latter and so reads as
    // expired, not canceled.
    result = verdictLocked(ctx, *entry);
    std::erase(pending_, entry);
    changes_->Bump();
  }
  end_wait();
  return result;
}

protocol::Result Approvals::verdictLocked(const Context& ctx, const Entry& entry) const {
  // Cancellation and a newer generation win even over an approval already given.
  if (ctx.is_done() || entry.generation != generation_) return canceledResult();
  if (!entry.answered) {
    return protocol::Result{.code = protocol::kResultCodeRefused,
                            .error = "等待受控端批准超时，任务未执行",
                            .reason = std::string(protocol::kReasonApprovalExpired)};
  }
  if (!entry.approved) {
    return protocol::Result{.code = protocol::kResultCodeRefused,
                            .error = "受控端已拒绝，任务未执行",
                            .reason = std::string(protocol::kReasonDenied)};
  }
  // An empty reason means approved.
  return protocol::Result{};
}

Result<void> Approvals::Decide(std::uint64_t id, bool approve) {
  std::lock_guard<std::mutex> lock(mu_);
  const SteadyTime now = steadyNow();
  for (const auto& entry : pending_) {
    if (entry->approval.id != id) continue;
    // An answer exactly at the deadline is too late, and a second answer cannot replace the first.
    if (entry->answered || entry->generation != generation_ || entry->ctx.is_done() ||
        !(now < entry->deadline)) {
      break;
    }
    entry->answered = true;
    entry->approved = approve;
    entry->answer.close();
    changes_->Bump();
    return Ok();
  }
  return Error("这项请求已结束");
}

void Approvals::Advance(std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  generation_ = generation;
  // Waits of an older generation end at once; they read the new generation and give the
  // canceled result.
  for (const auto& entry : pending_) {
    // The entries stay listed until their own Wait erases them, which is why Pending and Decide
    // check the generation.
    if (entry->generation != generation_) entry->answer.close();
  }
  changes_->Bump();
}

std::vector<Approval> Approvals::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Approval> approvals;
  for (const auto& entry : pending_) {
    if (entry->generation != generation_ || entry->answered || entry->ctx.is_done()) continue;
    approvals.push_back(entry->approval);
  }
  return approvals;
}

std::uint64_t Approvals::LastID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_id_;
}

void Approvals::ContinueAfter(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Ids only move forward: at 5, a call with 3 changes nothing, and one with 9 makes the next
  // request 10.
  next_id_ = std::max(next_id_, id);
}

}  // namespace tovix::host
