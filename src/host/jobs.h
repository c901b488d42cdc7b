// Host-internal: the guest's work channels — jobs (permission gate, approval, archive
// stages, the run, the delivery of the archived output and one result), terminals and
// replays of archived output.
//
// Threads and locks: no lock of its own and no state that changes; each handler runs on a
// task of the session and may run alongside others. It reaches the rest of the host only
// through the permission of a generation (Policy), the approval queue (Approvals) and the
// archive, each with its own lock, and holds none of them while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "activity/log.h"
#include "base/context.h"
#include "base/signal.h"
#include "host/approvals.h"
#include "host/host.h"
#include "host/policy.h"
#include "host/runner.h"
#include "protocol/job.h"
#include "protocol/pty.h"
#include "protocol/result.h"
#include "ssh/channel.h"

namespace tovix::host {

// The waits of the work channels; a duration <= 0 takes the default.
struct JobsOptions {
  std::chrono::nanoseconds approval_window{0};       // kDefaultApprovalWindow
  std::chrono::nanoseconds job_approval_timeout{0};  // kJobApprovalTimeout
  std::chrono::nanoseconds delivery_timeout{0};      // kDeliveryTimeout
  std::chrono::nanoseconds delivery_grace{0};        // kDeliveryGrace
};

class Jobs {
 public:
  // Jobs run with `runner` in `home` (unless the job or the permission names a directory)
  // and are archived in `activity`; `policy` and `approvals` must outlive this.
  Jobs(std::string home, std::shared_ptr<Runner> runner, activity::Log activity,
       const Policy& policy, Approvals& approvals, JobsOptions options);
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Serves one job channel of a session of `generation` to its end: exactly one result
  // frame after the archived output.
  void HandleJob(const Context& session, const CancelFunc& cancel_session,
                 std::uint64_t generation, std::unique_ptr<ssh::NewChannel> channel,
                 const protocol::Job& job);
  // Serves one terminal to its end: exactly one exit result is sent wherever the channel
  // lived. `dir` may be empty (the home directory); the sizes are normalised.
  void HandlePTY(const Context& session, std::uint64_t generation,
                 std::unique_ptr<ssh::NewChannel> channel, std::string dir, std::uint16_t cols,
                 std::uint16_t rows);
  // Serves one replay channel, bounded by kReplayTimeout plus the delivery grace.
  void HandleReplay(const Context& session, const CancelFunc& cancel_session,
                    std::uint64_t generation, std::unique_ptr<ssh::NewChannel> channel);
  // The runner's terminal side, or null when it cannot open terminals.
  protocol::PTYRunner* ptyRunner() const;

 private:
  std::chrono::nanoseconds approvalWindow() const;
  std::chrono::nanoseconds jobApprovalTimeout() const;
  JobPolicy jobPolicy(std::uint64_t generation) const { return policy_.For(generation); }
  protocol::Result waitApproval(const Context& ctx, std::uint64_t generation,
                                std::string_view directory, std::chrono::nanoseconds timeout,
                                const protocol::Job& job);

  // The permission gate and, in "approval" mode, the local user's answer: the refusal, or
  // nothing when the job may run (`approved` set when the user approved it).
  std::optional<protocol::Result> admitJob(const Context& job_ctx, std::uint64_t generation,
                                           const JobPolicy& policy, const std::string& dir,
                                           const protocol::Job& job, bool& approved);
  // Runs the job: a file operation in the shared directory, or the runner's command.
  protocol::Result runJob(const Context& run_ctx, const JobPolicy& policy,
                          const protocol::Job& job, protocol::Writer& out, protocol::Writer& err);
  protocol::Result finishJob(activity::Record& record, const protocol::Job& job, bool approved,
                             protocol::Result result);
  // The running part of a terminal: the start notice, the input copy (started into
  // `input`) and the output loop; returns the terminal's own result.
  protocol::Result runTerminal(const Context& term_ctx, const CancelFunc& cancel_term,
                               const std::shared_ptr<ssh::Channel>& ch,
                               const std::shared_ptr<protocol::PTYSession>& terminal,
                               activity::Record& record, std::thread& input);

  // Waits for `delivered` while the partner keeps taking output: it gives up when the
  // session ends or when `last_progress` has not moved for the delivery limit (counted from
  // the call at the earliest; without `last_progress`, the limit counts from the call).
  // Then it closes the channel and, when delivery still has not finished after the grace
  // period, tears down the whole session.
  void waitDelivery(const Context& session, const std::shared_ptr<ssh::Channel>& channel,
                    const Signal& delivered, const CancelFunc& cancel_session,
                    const std::function<Context::Clock::time_point()>& last_progress = {});

  const std::string home_;
  const std::shared_ptr<Runner> runner_;
  activity::Log activity_;
  const Policy& policy_;
  Approvals& approvals_;
  const JobsOptions options_;
};

}  // namespace tovix::host
