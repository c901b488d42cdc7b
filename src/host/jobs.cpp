// The work channels' set-up and their links to the permission and the approval queue.
#include "host/jobs.h"

#include "host/session_internal.h"

namespace tovix::host {

Jobs::Jobs(std::string home, std::shared_ptr<Runner> runner, activity::Log activity,
           const Policy& policy, Approvals& approvals, JobsOptions options)
    : home_(std::move(home)),
      runner_(std::move(runner)),
      activity_(std::move(activity)),
      policy_(policy),
      approvals_(approvals),
      options_(options) {}

// Resolved on each call rather than in the constructor, so options_ keeps the raw value; code that
// read options_.approval_window directly would see 0 where the default is meant.
std::chrono::nanoseconds Jobs::approvalWindow() const {
  return orDefault(options_.approval_window, kDefaultApprovalWindow);
}

std::chrono::nanoseconds Jobs::jobApprovalTimeout() const {
  return orDefault(options_.job_approval_timeout, kJobApprovalTimeout);
}

protocol::Result Jobs::waitApproval(const Context& ctx, std::uint64_t generation,
                                    std::string_view directory, std::chrono::nanoseconds timeout,
                                    const protocol::Job& job) {
  // The directory comes from the caller rather than from the job, so the caller must pass the one
  // the run will use; otherwise the user would approve a different place.
  Approval approval{.kind = job.kind,
                    .text = approvalText(job.text),
                    .dir = approvalText(directory),
                    .sandbox = job.sandbox};
  return approvals_.Wait(ctx, generation, timeout, std::move(approval));
}

}  // namespace tovix::host
