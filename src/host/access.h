// Host-internal: the access-request exchange of one connection — a partner that
// authenticated with its device key opens the access channel and waits while the local
// user decides.
//
// Threads and locks: runs on the session's task and holds no lock of its own. It reaches
// the rest of the host only through the guest registry's access guard (Guests), the
// phase shown while the request waits (Presence), the approval queue (Approvals) and the
// archive (a refused request in a cooldown is recorded), taking none of their locks
// together.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "activity/log.h"
#include "base/context.h"
#include "host/approvals.h"
#include "host/guests.h"
#include "host/presence.h"
#include "host/session_internal.h"
#include "ssh/stream.h"

namespace tovix::host {

// What the exchange uses of the host; the parts must outlive every exchange.
struct AccessParts {
  Guests& guests;
  Presence& presence;
  Approvals& approvals;
  activity::Log activity;
  std::chrono::nanoseconds handshake_timeout;  // until the access channel must be open
  std::chrono::nanoseconds approval_window;    // how long the local user may take
};

// Runs the exchange for `applicant_id` (named `name`) on `session` of `generation`, whose
// channels and global requests arrive in the session's queues: true when the local user
// approved and the partner was told so.
bool AuthorizeAccess(const AccessParts& parts, const Context& ctx, std::uint64_t generation,
                     const std::shared_ptr<ssh::Stream>& stream, Session& session,
                     const std::string& applicant_id, const std::string& name);

}  // namespace tovix::host
