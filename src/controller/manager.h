// This device's one outgoing connection: background connection attempts (relay or LAN),
// the published status that the window and agents poll, and job runs on the current
// session, optionally only while the caller's target still names it.
//
// One mutex guards every mutable field and is held only briefly: never across dialling, a
// session's life or a job run. Every new attempt and every disconnect moves to a new
// generation; an attempt of an older generation never writes the status again, and a
// session it makes late is closed at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "activity/log.h"
#include "base/context.h"
#include "base/context_condition.h"
#include "base/json.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "controller/connect.h"
#include "controller/lookup.h"
#include "controller/session.h"
#include "protocol/job.h"
#include "protocol/local.h"
#include "protocol/names.h"
#include "protocol/stream.h"
#include "tunnel/client.h"

namespace tovix::controller {

inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseConnecting = "connecting";
inline constexpr std::string_view kPhaseConnected = "connected";
inline constexpr std::string_view kModeRelay = "relay";
inline constexpr std::string_view kModeLAN = "lan";

// Session IDs are drawn uniformly from 1 to 2^53 - 1.
inline constexpr std::uint64_t kMaxSessionID = (std::uint64_t{1} << 53) - 1;
// The approval wait announced to command-line callers, in seconds.
using protocol::kApprovalWaitSeconds;

using SessionTarget = protocol::SessionTarget;

// The published state of the outgoing connection.
struct Status {
  std::string phase{kPhaseIdle};
  std::string id{};    // as typed while connecting and after the end; normalised while connected
  std::string name{};  // the partner's device name (connected only)
  std::string peer_version{};
  std::string mode{};  // "relay" or "lan"
  std::string platform{};
  std::string permission{};
  std::uint64_t session_id = 0;
  bool job_status = false;
  bool job_replay = false;
  bool pty = false;
  std::string error_code{};  // code of the last failure, if it had one
  std::string message{};     // progress or failure text

  friend bool operator==(const Status&, const Status&) = default;
};
void WriteJson(JsonObjectWriter& out, const Status& value);
void ReadJson(JsonObjectReader& in, Status& value);

// An output stream with a write deadline (the local pipe's connections). RunTarget sets it
// to the run's deadline and clears it (nullopt) at the end.
class DeadlineWriter : public protocol::Writer {
 public:
  virtual Result<void> SetWriteDeadline(
      std::optional<std::chrono::system_clock::time_point> deadline) = 0;
};

// Called after each successful connection with (normalised device ID, device name); runs
// under the manager's lock and must not call back into the manager.
using RememberFunc = std::function<void(const std::string& device_id, const std::string& name)>;

// How an attempt reaches a partner; the real ones are connectRelay and connectLAN.
using RelayConnectFunc = std::function<Result<std::shared_ptr<Session>>(
    const Context& ctx, const tunnel::Client& transport, std::string_view relays,
    std::string_view peer_id, std::string_view code, const LocalIdentity& local,
    const Progress& progress)>;
using LanConnectFunc = std::function<Result<std::shared_ptr<Session>>(
    const Context& ctx, std::string_view address, std::string_view peer_id, std::string_view code,
    const LocalIdentity& local, const Progress& progress)>;

class Manager {
 public:
  struct Options {
    RelayConnectFunc connect_relay;  // absent: connectRelay
    LanConnectFunc connect_lan;      // absent: connectLAN
  };

  // `activity` is given to every job run (may be absent); `remember` may be empty.
  Manager(tunnel::Client transport, activity::Log activity, RememberFunc remember,
          LocalIdentity identity, Options options = {});
  // Disconnects and waits for the attempt tasks to end.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the identity used by later attempts; a running session is not affected.
  void SetIdentity(crypto::Bytes key, std::string name);
  // A copy of the status.
  controller::Status Snapshot() const;
  // A counter that moves whenever the status changes.
  std::uint64_t Version() const;
  // Returns the version once it is above `since`, or the current one when `ctx` ends.
  std::uint64_t WaitChange(const Context& ctx, std::uint64_t since) const;

  // Start an attempt in the background and return the "connecting" status. Failures of
  // the attempt appear only in the status; the error here is for an attempt or session
  // that already exists.
  Result<controller::Status> Connect(std::string_view relays, std::string_view peer_id,
                                     std::string_view code);
  // An empty address means discovery on the LAN.
  Result<controller::Status> ConnectLAN(std::string_view address, std::string_view peer_id,
                                        std::string_view code);

  void Disconnect();
  // Disconnects only when (device ID, session ID) names the current attempt or session.
  Result<void> DisconnectTarget(std::string_view device_id, std::uint64_t session_id);

  // Runs `job` on the current session, writing its frames and result to `out`. With a
  // target (agent callers) the session must still be the one it names, and the local job
  // information goes out as kind-4 frames. Errors after submission are job failures.
  Result<void> RunTarget(const Context& ctx, const std::optional<SessionTarget>& target,
                         protocol::Writer& out, protocol::Job job);

  // The current session, if any (terminal, lookups).
  std::shared_ptr<Session> CurrentSession() const;
  // The current session and its session ID (0 and null when there is none).
  std::pair<std::shared_ptr<Session>, std::uint64_t> CurrentSessionWithID() const;
  // The archive every run on this manager uses (may be absent).
  const activity::Log& Activity() const { return activity_; }

  // Lookup and recovery of an outgoing job by its task ID (see lookup.h).
  LookupOutcome lookupRecord(const Context& ctx, std::string_view task_id);
  RecoverOutcome Recover(const Context& ctx, std::string_view task_id);

 private:
  using AttemptFunc = std::function<Result<std::shared_ptr<Session>>(
      const Context& ctx, std::string_view peer_id, std::string_view code,
      const LocalIdentity& local, const Progress& progress)>;
  Result<controller::Status> open(std::string_view mode, std::string_view peer_id,
                                  std::string_view code, AttemptFunc connect);
  void attempt(std::uint64_t generation, Context ctx, CancelFunc cancel, std::string mode,
               std::string peer_id, std::string code, LocalIdentity identity,
               std::uint64_t session_id, const AttemptFunc& connect);
  void disconnectLocked();
  // Replaces the status; a different one moves the version and wakes WaitChange.
  void setStatusLocked(controller::Status status);
  bool targetMatchesLocked(std::string_view device_id, std::uint64_t session_id) const;

  const tunnel::Client transport_;
  const activity::Log activity_;
  const RememberFunc remember_;
  const Options options_;

  mutable std::mutex mu_;
  LocalIdentity identity_;
  std::uint64_t gen_ = 0;
  std::optional<CancelFunc> stop_;
  std::shared_ptr<Session> session_;
  controller::Status status_;
  std::uint64_t version_ = 1;
  mutable ContextCondition changed_;
  // The attempt tasks; each ends once its attempt context is cancelled.
  TaskGroup tasks_;
};

}  // namespace tovix::controller
