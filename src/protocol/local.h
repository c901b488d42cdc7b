// The records of the local control pipe between the console program and the App.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "protocol/job.h"

namespace tovix::protocol {

// The outgoing session a request is meant for.
struct SessionTarget {
  std::string device_id{};       // the partner's full device ID
  std::uint64_t session_id = 0;  // the outgoing session number

  friend bool operator==(const SessionTarget&, const SessionTarget&) = default;
};
void WriteJson(JsonObjectWriter& out, const SessionTarget& value);
void ReadJson(JsonObjectReader& in, SessionTarget& value);

// One request line on the pipe: a job's members at the top level, or a lookup, a
// recovery or a control action. Validate and FileRequest are those of the job.
struct LocalRequest : Job {
  std::string lookup{};
  std::string recover{};
  JsonRaw control{};  // decoded later by the agent-control handler
  std::optional<SessionTarget> target{};

  friend bool operator==(const LocalRequest&, const LocalRequest&) = default;
};
void WriteJson(JsonObjectWriter& out, const LocalRequest& value);
void ReadJson(JsonObjectReader& in, LocalRequest& value);

// Data of a local job information frame.
struct LocalJobInfo {
  std::uint64_t record_id = 0;  // the local activity record
  std::string request_id{};
  std::string phase{};

  friend bool operator==(const LocalJobInfo&, const LocalJobInfo&) = default;
};
void WriteJson(JsonObjectWriter& out, const LocalJobInfo& value);
void ReadJson(JsonObjectReader& in, LocalJobInfo& value);

}  // namespace tovix::protocol
