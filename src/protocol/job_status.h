// What a host reports about a job when the controller asks with the job's request secret
// after a broken connection, and the checks and texts the controller applies to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "protocol/offsets.h"
#include "protocol/outcome.h"

namespace tovix::protocol {

inline constexpr std::string_view kJobStateReceived = "received";
inline constexpr std::string_view kJobStateAwaitingApproval = "awaiting-approval";
inline constexpr std::string_view kJobStateExecuting = "executing";
inline constexpr std::string_view kJobStateFinished = "finished";
inline constexpr std::string_view kJobStateNotStarted = "not-started";
inline constexpr std::string_view kJobStateInterrupted = "interrupted";
inline constexpr std::string_view kJobStateUnrecorded = "unrecorded";

struct JobStatus {
  std::string request_id{};
  std::string state{};
  Stage last_stage{};                   // last archived stage
  std::optional<std::uint32_t> exit{};  // the result's code: exactly for finished, not-started
  std::string reason{};
  std::optional<Outcome> outcome{};
  std::optional<Offsets> output{};  // sizes of the archived stdout and stderr on the host
  bool output_synced = false;       // the controller copied the missing output

  // The consistency check every received status passes before it is stored or shown.
  bool Valid(std::string_view expected_request_id) const;
  // "not-started" and "finished" are final.
  bool Terminal() const;
  // The Chinese summary shown to the user.
  std::string Summary() const;

  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};
void WriteJson(JsonObjectWriter& out, const JobStatus& value);
void ReadJson(JsonObjectReader& in, JobStatus& value);

}  // namespace tovix::protocol
