// Lookup and recovery of an outgoing job whose result was lost: ask the partner, over a
// reconnected session to the same device, what became of the job (by the request secret
// this device kept) and copy the output missing from the local archive.
//
// Lookups are serialised per session by its one-place lookup slot; the manager's lock is
// held only to read the current session. Everything here is plain data.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "crypto/bytes.h"
#include "protocol/job_status.h"
#include "protocol/names.h"

namespace tovix::controller {

class Session;

// The bound of one lookup, and of one recovery's replay (the partner's own bound, 120 s,
// plus its delivery grace and a margin).
inline constexpr std::chrono::seconds kLookupTimeout{5};
inline constexpr std::chrono::seconds kRecoverPullTimeout{123};
inline constexpr std::size_t kMaxStatusReply = 1024;

using protocol::kChannelJobReplay;
using protocol::kRequestJobStatus;

// What lookupRecord found. `status` is set whenever the partner answered validly, even
// when `error` (for instance the failure to save it) is set too.
struct LookupOutcome {
  std::optional<protocol::JobStatus> status;
  std::shared_ptr<Session> session;
  crypto::Bytes secret;
  std::optional<Error> error;
};

// What Recover achieved: the status (when the lookup succeeded) and the first failure.
struct RecoverOutcome {
  std::optional<protocol::JobStatus> status;
  std::optional<Error> error;
};

// True for 64 characters, each a digit or a lower-case letter a to f.
bool validTaskID(std::string_view task_id);

}  // namespace tovix::controller
