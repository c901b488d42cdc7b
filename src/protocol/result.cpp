/*
 * Describes a result as an outcome, marks results whose archiving failed and converts results to
 * and from JSON. WithAuditFailure builds on Describe and stores what it returns.
 */
#include "protocol/result.h"

namespace tovix::protocol {

Outcome Result::Describe(bool exit_code_meaningful) const {
  // An invalid outcome is ignored and a new one derived. That one passes Valid, since an exit code
  // is set only where the state stays finished.
  if (outcome && outcome->Valid()) return *outcome;
  Outcome described;
  described.state = kOutcomeFinished;
  described.reason = reason;
  if (reason == kReasonNotSubmitted || reason == kReasonDuplicateRequest ||
      reason == kReasonDenied || reason == kReasonApprovalExpired || reason == kReasonRestricted ||
      reason == kReasonStartFailed) {
    described.state = kOutcomeNotStarted;
  } else if (reason == kReasonResultUnknown) {
    described.state = kOutcomeResultUnknown;
  } else if (reason == kReasonCanceled ||
             (code == kResultCodeCanceled && !error.empty() && reason.empty())) {
    // Code 130 alone does not mean canceled, as a process may exit with it: without error and
    // reason it counts as finished. Code 124 below works the same way.
    described.state = kOutcomeCanceled;
  } else if (reason == kReasonTimedOut ||
             (code == kResultCodeTimedOut && !error.empty() && reason.empty())) {
    described.state = kOutcomeTimedOut;
  } else if (exit_code_meaningful && error.empty()) {
    described.exit = code;
  }
  return described;
}

Result Result::WithAuditFailure(std::string_view message) const {
  // Describes the unchanged result, not the copy that gets code 125. A newly derived outcome has
  // no exit code; a valid one already carried keeps its own.
  Outcome marked = Describe(false);
  marked.audit_incomplete = true;
  Result failed = *this;
  failed.code = kResultCodeSystemFailure;
  failed.error = error.empty() ? std::string(message) : error + "；" + std::string(message);
  // As this outcome is valid, a later Describe returns it and does not judge by the replaced code
  // and error.
  failed.outcome = std::move(marked);
  return failed;
}

void WriteJson(JsonObjectWriter& out, const Result& value) {
  out.Field("code", value.code);
  out.FieldOmitEmpty("error", value.error);
  out.FieldOmitEmpty("reason", value.reason);
  out.FieldOmitEmpty("approved", value.approved);
  out.FieldOmitEmpty("requestId", value.request_id);
  out.FieldOmitEmpty("outcome", value.outcome);
}

void ReadJson(JsonObjectReader& in, Result& value) {
  in.Field("code", value.code);
  in.Field("error", value.error);
  in.Field("reason", value.reason);
  in.Field("approved", value.approved);
  in.Field("requestId", value.request_id);
  in.Field("outcome", value.outcome);
}

}  // namespace tovix::protocol
