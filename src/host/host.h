// The incoming side of a partnership: the SSH server that a relay or LAN stream is handed
// to, the gates a partner passes (pairing code or approved access request), the one
// admitted guest, its global requests and channels, the permission mode and the queue of
// approvals that wait for the local user.
//
// Parts (host-internal headers), each with its own state and lock:
//   Presence (presence.h)  phase, detail, address, relay, pairing code and its guard;
//   Guests (guests.h)      the admitted guest, its identity, the access-request guard;
//   Policy (policy.h)      the permission and the shared directory's scope;
//   Approvals (approvals.h) the items waiting for the local user;
//   Changes (changes.h)    the change counter.
// Without state of their own: the SessionServer (session_server.h, one SSH server per
// stream), the access exchange (access.h) and the work channels, Jobs (jobs.h), which
// reach the parts above only through their calls.
//
// Threads and locks: `mu_` here guards the listener configuration (relays, LAN, the
// running listener) and the generation counter, and is held only briefly. Every
// configuration change starts a new generation: under `mu_` each part is told
// (Guests first, then Presence, Policy, Approvals), and work started under an older
// generation (sessions, admissions, approvals, phase updates) has no effect. Lock order:
// `mu_`, then Guests, then Presence, then Policy or Approvals, then Changes; no part calls
// back into the host or into a part earlier in the order. Waits for people, networks and
// processes happen with no lock held. Settings and test seams are fixed at creation
// (Options).
//
// Changes: Version() moves whenever the Snapshot would differ (phase, detail, address,
// relay, code, guest, approvals), and WaitChange blocks until it moves, so callers wait
// instead of polling. The code's countdown (`seconds`) is derived from the time and does
// not move it; a code replaced because it expired moves it when a Snapshot draws the next.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "activity/log.h"
#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/event.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "crypto/ed25519.h"
#include "host/approvals.h"
#include "host/changes.h"
#include "host/key_store.h"
#include "host/pairing.h"
#include "host/permission.h"
#include "host/runner.h"
#include "protocol/errors.h"
#include "protocol/identity.h"
#include "protocol/job.h"
#include "protocol/names.h"
#include "protocol/offsets.h"
#include "protocol/pty.h"
#include "protocol/result.h"
#include "ssh/channel.h"
#include "ssh/connection.h"
#include "ssh/server.h"
#include "ssh/stream.h"
#include "tunnel/client.h"
#include "workspace/scope.h"

namespace tovix::host {

inline constexpr std::string_view kPhaseUnconfigured = "unconfigured";
inline constexpr std::string_view kPhaseStarting = "starting";
inline constexpr std::string_view kPhaseAvailable = "available";
inline constexpr std::string_view kPhaseAwaitingConnection = "awaiting-connection";
inline constexpr std::string_view kPhaseConnected = "connected";

// The permission extension the public-key check leaves for the access exchange.
inline constexpr std::string_view kApplicantExtension = "tovix-applicant-id";

inline constexpr std::size_t kJobSlots = 4;
inline constexpr std::size_t kMaxReplayExtraData = 1024;
inline constexpr std::size_t kMaxPTYExtraData = 4096;
inline constexpr std::size_t kMaxResizePayload = 128;

// Defaults of the settable waits.
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{8};
inline constexpr std::chrono::seconds kDefaultApprovalWindow = protocol::kApprovalWait;
inline constexpr std::chrono::seconds kJobApprovalTimeout = protocol::kApprovalWait;
inline constexpr std::chrono::seconds kDeliveryTimeout{10};
inline constexpr std::chrono::seconds kDeliveryGrace{2};
// A whole replay, from its start to its result frame.
inline constexpr std::chrono::seconds kReplayTimeout{120};

// Listener retries and LAN admission.
inline constexpr std::chrono::seconds kRelayBackoffStart{1};
inline constexpr std::chrono::seconds kRelayBackoffMax{10};
inline constexpr std::chrono::seconds kRetryAfterCap{60};
inline constexpr std::chrono::seconds kLanRetry{2};
inline constexpr int kLanConcurrent = 4;
inline constexpr int kLanBurst = 10;
inline constexpr int kLanPerMinute = 30;
inline constexpr std::size_t kLanMaxKeys = 256;
inline constexpr std::chrono::minutes kLanIdleTTL{10};

// A snapshot of the incoming side for the window and the agent state.
struct Status {
  std::string phase;
  std::string detail;
  protocol::Code detail_code;
  std::string address;
  std::string relay;
  std::string code;
  std::int64_t seconds = 0;
  std::int64_t cooldown_seconds = 0;  // after too many wrong codes: seconds until one is shown again
  std::int64_t pending = 0;
  std::optional<Approval> approval;
  std::vector<Approval> approvals;
  protocol::DeviceIdentity device;

  bool HasSession() const { return phase == kPhaseConnected || phase == kPhaseAwaitingConnection; }
};

// The admitted partner.
struct GuestSession {
  Context ctx;                      // live while the session is
  protocol::DeviceIdentity device;  // empty until known; under the guest registry's lock
};

// A consistent view of the permission for one job.
struct JobPolicy {
  std::string mode;
  std::string directory;
  std::shared_ptr<workspace::Scope> scope;
  bool current = false;  // false once the generation changed
};

// An accepted LAN connection and the peer's address ("a.b.c.d:port").
struct LanConn {
  std::unique_ptr<ssh::Stream> stream;
  std::string remote;
};

// What the LAN listener needs of a listening socket (lan::Listener; fakes in tests).
class LanAcceptor {
 public:
  virtual ~LanAcceptor() = default;
  virtual Result<LanConn> Accept() = 0;
  virtual std::string Address() const = 0;
  virtual void Close() = 0;
};

// Registers with one relay and returns the stream of the controller joined to this host;
// calls `ready` once the relay accepted the registration.
using RelayListenFunc = std::function<Result<std::unique_ptr<ssh::Stream>>(
    const Context& ctx, const std::string& relay, const std::function<void()>& ready)>;
using LanListenFunc = std::function<Result<std::unique_ptr<LanAcceptor>>()>;
// Waits `delay`; false when `ctx` ended first.
using WaitFunc = std::function<bool(const Context& ctx, std::chrono::nanoseconds delay)>;

struct RenewedIdentity;
class Guests;
class Jobs;
class Policy;
class Presence;
class SessionServer;

// Settings fixed at creation; tests shorten the waits and replace how the listeners reach
// the network. A duration <= 0 and an absent function or text take the default.
struct HostOptions {
  std::shared_ptr<const Clock> clock;  // absent: the system's clocks
  std::string name;                    // absent: the computer's host name, else "tovix"
  std::string home;                    // absent: the user's home directory
  std::chrono::nanoseconds handshake_timeout{0};     // kDefaultHandshakeTimeout
  std::chrono::nanoseconds approval_window{0};       // kDefaultApprovalWindow
  std::chrono::nanoseconds job_approval_timeout{0};  // kJobApprovalTimeout
  std::chrono::nanoseconds delivery_timeout{0};      // kDeliveryTimeout
  std::chrono::nanoseconds delivery_grace{0};        // kDeliveryGrace
  RelayListenFunc relay_listen;  // absent: the transport's Listen
  LanListenFunc lan_listen;      // absent: lan::Listener
  WaitFunc wait;                 // absent: a plain wait on the context
};

class Host {
 public:
  using Options = HostOptions;

  // A host for the device `key` (64-byte Ed25519 private key) that runs jobs with `runner`
  // and archives them in `log` (absent: nothing is archived and every job is refused).
  // `transport` registers the host with relays.
  static Result<std::unique_ptr<Host>> New(const crypto::Ed25519PrivateKey& key,
                                           std::shared_ptr<Runner> runner, activity::Log log,
                                           tunnel::Client transport = {}, Options options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& Name() const { return name_; }

  // ---- Lifecycle ----
  // Listens through the relay list (failover in order); the parse error changes nothing.
  // The same list again restarts nothing.
  Result<void> SetRelay(std::string_view relays);
  // Listens on the LAN.
  void SetLAN();
  // Drops the current partner: the listener restarts with a new generation and code.
  void Disconnect();
  // Switches incoming access off: a new generation (every session and approval of the old
  // one loses its effect), the phase "unconfigured", and the shared directory closed.
  void Close();
  // Switches incoming access on without starting a listener, for callers that hand streams
  // to Serve themselves: a new generation, the phase "available" and a fresh code.
  // Returns the generation that Serve must be called with.
  std::uint64_t Open();
  // Serves one stream to its end; true when a guest was admitted on it.
  bool Serve(const Context& ctx, std::uint64_t generation, std::shared_ptr<ssh::Stream> stream);

  // ---- State ----
  // The current state; draws the next pairing code when the shown one has expired.
  Status Snapshot();
  // The change counter, and a wait until it is above `since`: the version then, or the
  // current one when `ctx` ends first.
  std::uint64_t Version() const { return changes_.Version(); }
  std::uint64_t WaitChange(const Context& ctx, std::uint64_t since) const {
    return changes_.WaitChange(ctx, since);
  }
  // Whether an admitted partner's session is live.
  bool HasGuest() const;

  // A new device identity: a new key saved in `store` and a new host (unconfigured) with
  // the same runner, transport, archive and options. Only while incoming access is off; on
  // any failure this host and the stored key stay in force.
  Result<RenewedIdentity> RenewIdentity(KeyStore* store);

  // ---- Permission and approvals ----
  // Stores the permission; only while incoming access is off.
  Result<void> ConfigurePermission(std::string_view mode, std::string_view directory,
                                   std::shared_ptr<workspace::Scope> scope);
  Permission CurrentPermission() const;
  // The local user's answer to a waiting approval.
  Result<void> Decide(std::uint64_t id, bool approve) { return approvals_.Decide(id, approve); }

 private:
  explicit Host(Options options);

  // Starts the next generation in `phase` in every part; `mu_` held. The guest registry
  // goes first: an admission that passed its check under the old generation then still
  // finds the other parts in it, so a guest and "connected" belong to one generation.
  void advanceLocked(std::string_view phase);
  // The one reconfiguration step: stops the listener and starts the next one (which first
  // waits for its predecessor to end) for `relays` or the LAN; neither switches off.
  void changeLocked(std::vector<std::string> relays, bool lan);
  bool waitListener(const Context& ctx, std::chrono::nanoseconds delay) const;

  // ---- Listeners ----
  void listen(const Context& ctx, std::uint64_t generation, const std::vector<std::string>& relays);
  void listenLAN(const Context& ctx, std::uint64_t generation);
  Error serveLAN(const Context& ctx, std::uint64_t generation,
                 std::unique_ptr<LanAcceptor> acceptor);

  // Fixed at creation.
  const Options options_;
  std::string id_;
  std::string name_;
  std::string home_;
  crypto::Ed25519PrivateKey key_{};
  std::shared_ptr<Runner> runner_;
  activity::Log activity_;
  tunnel::Client transport_;

  // The parts (see the top of this file); made by New.
  Changes changes_;
  Approvals approvals_;
  std::unique_ptr<Presence> presence_;
  std::unique_ptr<Guests> guests_;
  std::unique_ptr<Policy> policy_;
  std::unique_ptr<Jobs> jobs_;
  std::unique_ptr<SessionServer> sessions_;
  TaskGroup listeners_;

  mutable std::mutex mu_;
  std::vector<std::string> relays_;
  bool lan_ = false;
  CancelFunc stop_listener_;
  std::shared_ptr<Signal> listener_done_;
  std::uint64_t generation_ = 0;
};

// The replay request in a replay channel's extra data, when it is well-formed: at most
// kMaxReplayExtraData bytes, a 32-byte proof and a valid range.
std::optional<protocol::ReplayRequest> decodeReplay(const crypto::Bytes& extra);

// Whether the permission `policy` lets a partner replay a record with `job` run in `dir`:
// "workspace" only file jobs of exactly the shared directory, "approval" and "all"
// everything, any other mode nothing.
bool replayAllowed(const JobPolicy& policy, const protocol::Job& job, const std::string& dir);

struct RenewedIdentity {
  std::unique_ptr<Host> host;
  crypto::Ed25519PrivateKey key{};
};

}  // namespace tovix::host
