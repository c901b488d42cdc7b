// The final result of a job, a terminal session or a replay, with the conventional codes
// and reason words every sender uses, and the rules that describe it as an Outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "protocol/outcome.h"

namespace tovix::protocol {

// Conventional codes. 0 (or the process's own exit code) means finished.
inline constexpr std::uint32_t kResultCodeUnusableJob = 2;  // unknown kind or unusable directory
inline constexpr std::uint32_t kResultCodeRefused = 77;     // permission, user, approval, file op
inline constexpr std::uint32_t kResultCodeTimedOut = 124;
inline constexpr std::uint32_t kResultCodeSystemFailure = 125;  // the system itself failed
inline constexpr std::uint32_t kResultCodeStartFailed = 126;    // not started, or end not observed
inline constexpr std::uint32_t kResultCodeNotFound = 127;       // Codex CLI not found
inline constexpr std::uint32_t kResultCodeCanceled = 130;

// Reason words.
inline constexpr std::string_view kReasonStartFailed = "start-failed";
inline constexpr std::string_view kReasonRestricted = "restricted";
inline constexpr std::string_view kReasonDenied = "denied";
inline constexpr std::string_view kReasonApprovalExpired = "approval-expired";
inline constexpr std::string_view kReasonTimedOut = "timed-out";
inline constexpr std::string_view kReasonNotSubmitted = "not-submitted";
inline constexpr std::string_view kReasonDuplicateRequest = "duplicate-request";
inline constexpr std::string_view kReasonAuditFailed = "audit-failed";
inline constexpr std::string_view kReasonResultUnknown = "result-unknown";
inline constexpr std::string_view kReasonCanceled = "canceled";

struct Result {
  std::uint32_t code = 0;
  std::string error{};       // Chinese failure text, empty on success
  std::string reason{};      // reason word
  bool approved = false;     // the host's local user approved the job by hand
  std::string request_id{};  // echo of the job's request ID where known
  std::optional<Outcome> outcome{};

  // The result's outcome when it carries a valid one; otherwise one derived from the code,
  // error and reason. `exit_code_meaningful` is false for results whose code is not a
  // process's exit code (file operations).
  Outcome Describe(bool exit_code_meaningful) const;

  // The same result marked as not completely archived: code 125, `message` appended to the
  // error after "；", and the described outcome with AuditIncomplete set.
  Result WithAuditFailure(std::string_view message) const;

  friend bool operator==(const Result&, const Result&) = default;
};
void WriteJson(JsonObjectWriter& out, const Result& value);
void ReadJson(JsonObjectReader& in, Result& value);

}  // namespace tovix::protocol
