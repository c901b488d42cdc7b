// The described final state of a remote job (Outcome) and the stages a host confirms while
// a received job advances (Stage).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tovix::protocol {

inline constexpr std::string_view kOutcomeFinished = "finished";
inline constexpr std::string_view kOutcomeNotStarted = "not-started";
inline constexpr std::string_view kOutcomeCanceled = "canceled";
inline constexpr std::string_view kOutcomeTimedOut = "timed-out";
inline constexpr std::string_view kOutcomeResultUnknown = "result-unknown";

struct Outcome {
  std::string state{};
  std::optional<std::uint32_t> exit{};  // the process exit code; only with "finished"
  std::string reason{};                 // the result's reason word
  bool audit_incomplete = false;        // the archive of this job could not be completed

  // "finished" with or without exit code, or another known state without one.
  bool Valid() const;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};
void WriteJson(JsonObjectWriter& out, const Outcome& value);
void ReadJson(JsonObjectReader& in, Outcome& value);

// A stage is a text; these are the stages a host archives.
using Stage = std::string;
inline constexpr std::string_view kStageReceived = "received";
inline constexpr std::string_view kStageAwaitingApproval = "awaiting-approval";
inline constexpr std::string_view kStageApproved = "approved";
inline constexpr std::string_view kStageExecutionEntered = "execution-entered";

// The Chinese label of a stage, or empty for a text that is not a stage.
std::string_view Label(std::string_view stage);

}  // namespace tovix::protocol
