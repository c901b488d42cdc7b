// Positions in the two output streams of one job, and the replay request that asks a host
// for a range of them.
#pragma once

#include <cstdint>

#include "base/json.h"
#include "crypto/bytes.h"

namespace tovix::protocol {

struct Offsets {
  std::int64_t stdout_bytes = 0;
  std::int64_t stderr_bytes = 0;

  // True when both members are >= 0 and `to` is at or past them in both streams: a valid
  // range from here to `to`.
  bool Within(const Offsets& to) const;

  friend bool operator==(const Offsets&, const Offsets&) = default;
};
void WriteJson(JsonObjectWriter& out, const Offsets& value);
void ReadJson(JsonObjectReader& in, Offsets& value);

// Payload of the replay channel: the job's 32-byte request secret and the range wanted.
struct ReplayRequest {
  crypto::Bytes proof{};
  Offsets from{};
  Offsets through{};
};
void WriteJson(JsonObjectWriter& out, const ReplayRequest& value);
void ReadJson(JsonObjectReader& in, ReplayRequest& value);

}  // namespace tovix::protocol
