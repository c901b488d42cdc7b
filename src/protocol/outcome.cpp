/*
 * Decides whether an outcome's state and exit code fit together, converts outcomes to and from
 * JSON, and maps stage words to their labels.
 */
#include "protocol/outcome.h"

namespace tovix::protocol {

bool Outcome::Valid() const {
  // The exit code is not required here because Result::Describe returns a finished outcome without
  // one when the code is not a process's or an error text is set.
  if (state == kOutcomeFinished) return true;
  if (state == kOutcomeCanceled || state == kOutcomeTimedOut || state == kOutcomeNotStarted ||
      state == kOutcomeResultUnknown) {
    return !exit.has_value();
  }
  // An empty state ends here too, so a default-constructed Outcome is not valid.
  return false;
}

void WriteJson(JsonObjectWriter& out, const Outcome& value) {
  out.Field("state", value.state);
  out.FieldOmitEmpty("processExitCode", value.exit);
  out.FieldOmitEmpty("reason", value.reason);
  out.FieldOmitEmpty("auditIncomplete", value.audit_incomplete);
}

void ReadJson(JsonObjectReader& in, Outcome& value) {
  in.Field("state", value.state);
  in.Field("processExitCode", value.exit);
  in.Field("reason", value.reason);
  in.Field("auditIncomplete", value.audit_incomplete);
}

std::string_view Label(std::string_view stage) {
  if (stage == kStageReceived) return "已登记任务";
  if (stage == kStageAwaitingApproval) return "等待批准";
  if (stage == kStageApproved) return "已手动批准";
  if (stage == kStageExecutionEntered) return "已进入执行阶段，进程是否启动未知";
  return {};
}

}  // namespace tovix::protocol
