// Host-internal: the session server — one SSH server per incoming stream with the host key
// and the two ways in (the pairing code, an access request), the admission of the guest,
// its global requests and the dispatch of its channels to the work handlers.
//
// Threads and locks: no lock of its own and no state that changes after construction;
// Serve runs once per stream on the caller's task, and each stream's tasks (pumps, request
// handler, channel handlers) end before Serve returns. The password check goes to the
// Presence, the admission to the guest registry, the mode shown to the guest comes from
// the Policy; each takes its own lock, and none is held here while a network or a person is
// waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "activity/log.h"
#include "base/context.h"
#include "crypto/ed25519.h"
#include "host/access.h"
#include "host/guests.h"
#include "host/jobs.h"
#include "host/policy.h"
#include "host/presence.h"
#include "host/session_internal.h"
#include "ssh/server.h"
#include "ssh/stream.h"

namespace tovix::host {

// What the session server uses of the host; the parts must outlive it.
struct SessionServerParts {
  crypto::Ed25519PrivateKey key{};
  std::string id;    // this device's ID
  std::string name;  // this device's name
  std::string home;  // the default directory shown to the guest
  activity::Log activity;
  std::chrono::nanoseconds handshake_timeout{0};  // resolved, > 0
  Presence& presence;
  Guests& guests;
  const Policy& policy;
  Jobs& jobs;
  AccessParts access;
};

class SessionServer {
 public:
  explicit SessionServer(SessionServerParts parts);
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  // Serves one stream of `generation` to its end; true when a guest was admitted on it.
  bool Serve(const Context& ctx, std::uint64_t generation, std::shared_ptr<ssh::Stream> stream);

 private:
  // The SSH server's settings for one stream: the host key and the two ways in.
  ssh::ServerConfig serverConfig(const Context& session_ctx, std::uint64_t generation);
  // After the handshake: the access exchange when the partner applies, the admission of
  // the guest, then its requests and channels until the session ends.
  bool serveSession(Session& session, const std::shared_ptr<ssh::Stream>& stream,
                    std::chrono::nanoseconds handshake);
  std::string marshalInfo(std::string_view mode) const;
  void handleRequests(const std::shared_ptr<GuestSession>& guest, crypto::Bytes session_id,
                      Session& session, const std::string& mode);
  void dispatch(Session& session, std::unique_ptr<ssh::NewChannel> channel);
  void dispatchPTY(Session& session, std::unique_ptr<ssh::NewChannel> channel);

  const SessionServerParts parts_;
};

}  // namespace tovix::host
