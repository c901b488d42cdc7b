// Job runs on a session: the limits of a run and the job failure, the error every run
// returns once the job may have left this device. A job failure carries the complete
// Result that callers report, so every failure still has a definite outcome and reason.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "protocol/names.h"
#include "protocol/result.h"

namespace tovix::controller {

// The largest job JSON sent as the channel's open data (the host's limit too).
inline constexpr std::size_t kMaxJobJson = protocol::kMaxJobBytes;
// A run waits this much longer than the job's own timeout for the result ...
inline constexpr std::chrono::seconds kResultGrace{15};
// ... and this much more when the partner's user has to approve the job first.
inline constexpr std::chrono::seconds kApprovalGrace = protocol::kApprovalWait;

using protocol::kChannelJob;
using protocol::kRequestJobStarted;
inline constexpr std::string_view kPermissionApproval = "approval";

// Identity of a job failure (an error carrying a Result).
extern const ErrorTag kJobFailureTag;

// A job failure whose text is `result.error` and which carries `result`.
Error jobFailure(const protocol::Result& result);

// A job failure with code 125: `message` as error, `reason`, `request_id`, and the outcome
// described as for a non-process job, with AuditIncomplete = `audit_incomplete`.
Error failedJob(std::string_view reason, std::string_view message, std::string_view request_id,
                bool audit_incomplete);

// The Result carried by the first job failure in the chain of `error`; for any other error
// a "not-submitted" failure with "任务未提交：" followed by the error's text.
protocol::Result failureResult(const Error& error);

// True when the chain of `error` holds a job failure.
bool IsJobFailure(const Error& error);

}  // namespace tovix::controller
