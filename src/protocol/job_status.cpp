/*
 * Judges, describes and converts a host's report on a tracked job. Valid checks that the report
 * answers the right request and that its fields agree with each other; Summary does not repeat
 * those checks, so Valid belongs first. State, outcome and output overlap, and Summary settles
 * which one speaks by the order of its tests.
 */
#include "protocol/job_status.h"

#include "protocol/request_id.h"
#include "protocol/result.h"

namespace tovix::protocol {

bool JobStatus::Valid(std::string_view expected_request_id) const {
  if (request_id != expected_request_id || !ValidRequestID(request_id)) return false;
  // An empty stage is fine; one that is given must be known to Label.
  if (!last_stage.empty() && Label(last_stage).empty()) return false;
  if (outcome && !outcome->Valid()) return false;
  if (output) {
    // Output counts are accepted only in states where the job is no longer moving. Counts of zero
    // pass.
    if (state != kJobStateNotStarted && state != kJobStateFinished &&
        state != kJobStateInterrupted) {
      return false;
    }
    if (output->stdout_bytes < 0 || output->stderr_bytes < 0) return false;
  }
  if (output_synced && !output) return false;
  // An exit code must be present in exactly the two terminal states, even when the job never
  // started. An unknown state fails at the end.
  if (state == kJobStateFinished || state == kJobStateNotStarted) return exit.has_value();
  if (state == kJobStateReceived || state == kJobStateAwaitingApproval ||
      state == kJobStateExecuting || state == kJobStateUnrecorded ||
      state == kJobStateInterrupted) {
    return !exit.has_value();
  }
  return false;
}

// Interrupted is left out: the job has stopped being followed, but its result is unknown.
bool JobStatus::Terminal() const {
  return state == kJobStateNotStarted || state == kJobStateFinished;
}

std::string JobStatus::Summary() const {
  // Comes before the general synced text, which would hide that the result is still unknown.
  if (state == kJobStateInterrupted) {
    std::string text = output_synced ? "已补齐远端保存的输出，任务结果仍未知"
                                     : "远端未保留完整结果，任务可能已执行";
    if (const std::string_view label = Label(last_stage); !label.empty()) {
      text += "。最后确认：";
      text += label;
    }
    return text;
  }
  if (output_synced) return "已同步远端记录";
  // The outcome is more specific than the state and goes first; an outcome state not listed here
  // falls through to the tests on `state`.
  if (outcome) {
    if (outcome->state == kOutcomeCanceled) return "远端任务已取消";
    if (outcome->state == kOutcomeFinished) {
      // Tests for presence, not value, so exit code 0 is shown too.
      if (outcome->exit) return Sprintf("远端已确认：任务已结束，进程退出码 %d", *outcome->exit);
      return "远端已确认：任务已结束";
    }
    if (outcome->state == kOutcomeTimedOut) return "远端任务已超时";
    if (outcome->state == kOutcomeResultUnknown) return "远端任务结果未知";
  }
  if (state == kJobStateFinished && exit) {
    return Sprintf("远端已确认：任务已结束，退出码 %d", *exit);
  }
  if (state == kJobStateReceived) {
    return last_stage == kStageApproved ? "远端已批准，尚未进入执行阶段"
                                        : "远端已收到，尚未进入执行阶段";
  }
  if (state == kJobStateExecuting) return "远端已进入执行阶段，尚未收到结果";
  if (state == kJobStateUnrecorded) return "远端没有此任务的记录，无法确认是否执行";
  if (state == kJobStateNotStarted) {
    if (reason == kReasonDenied) return "远端已拒绝，任务未执行";
    if (reason == kReasonRestricted) return "远端权限拦截，任务未执行";
    if (reason == kReasonApprovalExpired) return "远端批准超时，任务未执行";
    return "远端已确认：任务未进入执行阶段";
  }
  if (state == kJobStateAwaitingApproval) return "远端仍在等待批准";
  // Reached by an unknown state or by a finished one without an exit code. The text stays
  // cautious: the job may have run.
  return "远端未保留完整结果，任务可能已执行";
}

void WriteJson(JsonObjectWriter& out, const JobStatus& value) {
  out.Field("requestId", value.request_id);
  out.Field("state", value.state);
  out.FieldOmitEmpty("lastStage", value.last_stage);
  out.FieldOmitEmpty("exitCode", value.exit);
  out.FieldOmitEmpty("reason", value.reason);
  out.FieldOmitEmpty("outcome", value.outcome);
  out.FieldOmitEmpty("output", value.output);
  out.FieldOmitEmpty("outputSynced", value.output_synced);
}

void ReadJson(JsonObjectReader& in, JobStatus& value) {
  in.Field("requestId", value.request_id);
  in.Field("state", value.state);
  in.Field("lastStage", value.last_stage);
  in.Field("exitCode", value.exit);
  in.Field("reason", value.reason);
  in.Field("outcome", value.outcome);
  in.Field("output", value.output);
  in.Field("outputSynced", value.output_synced);
}

}  // namespace tovix::protocol
