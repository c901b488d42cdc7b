/*
 * Holds at most one outgoing connection and publishes its state as a versioned status that callers
 * can read or wait on. Connect and ConnectLAN both go through `open`, which claims the place and
 * starts a task; `attempt` then connects, publishes the session and stays until it ends. `gen_`
 * rises with every opening and disconnect, and a task whose number is out of date must leave the
 * shared state alone. `mu_` guards that state but is released while connecting, while waiting for
 * a session to end and while a job runs.
 */
#include "controller/manager.h"

#include <utility>

#include "base/format.h"
#include "crypto/random.h"
#include "protocol/frame.h"

namespace tovix::controller {

namespace {

// The added 1 keeps the result off zero, which elsewhere in this class means that there is no
// session.
std::uint64_t drawSessionID() {
  return crypto::RandomBelow(kMaxSessionID) + 1;
}

}  // namespace

// `phase` is written even when empty, while the other fields are left out when empty. A reader
// must take a missing key as the empty value.
void WriteJson(JsonObjectWriter& out, const Status& value) {
  out.Field("phase", value.phase);
  out.FieldOmitEmpty("id", value.id);
  out.FieldOmitEmpty("name", value.name);
  out.FieldOmitEmpty("peerVersion", value.peer_version);
  out.FieldOmitEmpty("mode", value.mode);
  out.FieldOmitEmpty("platform", value.platform);
  out.FieldOmitEmpty("permission", value.permission);
  out.FieldOmitEmpty("sessionId", value.session_id);
  out.FieldOmitEmpty("jobStatus", value.job_status);
  out.FieldOmitEmpty("jobReplay", value.job_replay);
  out.FieldOmitEmpty("pty", value.pty);
  out.FieldOmitEmpty("errorCode", value.error_code);
  out.FieldOmitEmpty("message", value.message);
}

// The keys must match those in WriteJson, so a field is added or renamed in both.
void ReadJson(JsonObjectReader& in, Status& value) {
  in.Field("phase", value.phase);
  in.Field("id", value.id);
  in.Field("name", value.name);
  in.Field("peerVersion", value.peer_version);
  in.Field("mode", value.mode);
  in.Field("platform", value.platform);
  in.Field("permission", value.permission);
  in.Field("sessionId", value.session_id);
  in.Field("jobStatus", value.job_status);
  in.Field("jobReplay", value.job_replay);
  in.Field("pty", value.pty);
  in.Field("errorCode", value.error_code);
  in.Field("message", value.message);
}

Manager::Manager(tunnel::Client transport, activity::Log activity, RememberFunc remember,
                 LocalIdentity identity, Options options)
    : transport_(std::move(transport)),
      activity_(std::move(activity)),
      remember_(std::move(remember)),
      options_(std::move(options)),
      identity_(std::move(identity)) {}

// The tasks use this object and take `mu_` before they finish. They must be joined while the
// members still exist, and outside the lock, or the join would deadlock.
Manager::~Manager() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    disconnectLocked();
  }
  tasks_.join();
}

// Takes effect with the next opening; an attempt already running keeps the copy that `open` made.
void Manager::SetIdentity(crypto::Bytes key, std::string name) {
  std::lock_guard<std::mutex> lock(mu_);
  identity_ = LocalIdentity{.key = std::move(key), .name = std::move(name)};
}

Status Manager::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

std::uint64_t Manager::Version() const {
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}

// Returns at once when the version is already newer: with `since` 7 and a version of 9 it gives 9
// without waiting. When `ctx` ends first the result can equal `since`, which is how a caller tells
// that nothing changed.
std::uint64_t Manager::WaitChange(const Context& ctx, std::uint64_t since) const {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, ctx, [&] { return version_ > since; });
  return version_;
}

// The caller holds `mu_`. Setting an equal status neither raises the version nor wakes waiters, so
// disconnecting twice counts as one change.
void Manager::setStatusLocked(controller::Status status) {
  if (status == status_) return;
  status_ = std::move(status);
  ++version_;
  changed_.notify_all();
}

std::shared_ptr<Session> Manager::CurrentSession() const {
  std::lock_guard<std::mutex> lock(mu_);
  return session_;
}

// The session and its ID are read under one lock, so the ID cannot come from a later connection.
std::pair<std::shared_ptr<Session>, std::uint64_t> Manager::CurrentSessionWithID() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_) return {nullptr, 0};
  return {session_, status_.session_id};
}

Result<Status> Manager::Connect(std::string_view relays, std::string_view peer_id,
                                std::string_view code) {
  RelayConnectFunc connect = options_.connect_relay;
  if (!connect) connect = connectRelay;
  // The lambda runs in a task after this call has returned, so the relay list is copied out of the
  // caller's view. `transport_` is reached through `this`, which the destructor's join keeps
  // valid.
  return open(kModeRelay, peer_id, code,
              [this, connect, relays = std::string(relays)](
                  const Context& ctx, std::string_view peer, std::string_view pairing_code,
                  const LocalIdentity& local, const Progress& progress) {
                return connect(ctx, transport_, relays, peer, pairing_code, local, progress);
              });
}

Result<Status> Manager::ConnectLAN(std::string_view address, std::string_view peer_id,
                                   std::string_view code) {
  LanConnectFunc connect = options_.connect_lan;
  if (!connect) connect = connectLAN;
  return open(kModeLAN, peer_id, code,
              [connect, address = std::string(address)](
                  const Context& ctx, std::string_view peer, std::string_view pairing_code,
                  const LocalIdentity& local, const Progress& progress) {
                return connect(ctx, address, peer, pairing_code, local, progress);
              });
}

// Returns as soon as the attempt has been started. Whether it succeeds shows only in later
// statuses, so callers follow them with WaitChange.
Result<Status> Manager::open(std::string_view mode, std::string_view peer_id, std::string_view code,
                             AttemptFunc connect) {
  std::lock_guard<std::mutex> lock(mu_);
  // `stop_` doubles as the busy mark: it is set from here until the attempt fails, the session
  // ends or someone disconnects.
  if (stop_) return Error("已有连接或接入申请，请先断开或取消");
  const std::uint64_t generation = ++gen_;
  LocalIdentity identity = identity_;
  const std::uint64_t session_id = drawSessionID();
  // The attempt's context belongs to the manager, never to a caller: it bounds the attempt
  // and then the session's whole life.
  CancelableContext attempt_ctx = WithCancel(Background());
  stop_ = attempt_ctx.cancel;
  setStatusLocked(controller::Status{.phase = std::string(kPhaseConnecting),
                                     .id = std::string(peer_id),
                                     .mode = std::string(mode),
                                     .session_id = session_id});
  tasks_.spawn([this, generation, attempt_ctx, mode = std::string(mode),
                peer = std::string(peer_id), code = std::string(code),
                identity = std::move(identity), session_id,
                connect = std::move(connect)]() mutable {
    attempt(generation, attempt_ctx.context, attempt_ctx.cancel, std::move(mode),
            std::move(peer), std::move(code), std::move(identity), session_id, connect);
  });
  // Still under the lock, so this is the connecting status and not something the new task has
  // already changed.
  return status_;
}

void Manager::attempt(std::uint64_t generation, Context ctx, CancelFunc cancel, std::string mode,
                      std::string peer_id, std::string code, LocalIdentity identity,
                      std::uint64_t session_id, const AttemptFunc& connect) {
  // Replaces the message and keeps the other fields. A message from an attempt that has been
  // superseded is dropped, so it cannot overwrite the status of a newer one.
  const Progress progress = [this, generation](const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    if (gen_ != generation) return;
    controller::Status changed = status_;
    changed.message = text;
    setStatusLocked(std::move(changed));
  };
  // Runs without the lock, since it can take many seconds, `progress` takes the lock itself and
  // Disconnect must be able to get in.
  Result<std::shared_ptr<Session>> made = connect(ctx, peer_id, code, identity, progress);

  std::unique_lock<std::mutex> lock(mu_);
  if (gen_ != generation) {
    // Superseded (a disconnect came in between): leave the status alone.
    lock.unlock();
    // The connection may have succeeded just after the disconnect. No one else holds that session,
    // so it is closed here.
    cancel();
    if (made) (*made)->Close();
    return;
  }
  if (!made) {
    cancel();
    // Clearing `stop_` lets the next opening in. The status keeps the peer, mode and session ID,
    // so the error can be matched to the attempt it belongs to.
    stop_.reset();
    setStatusLocked(controller::Status{.phase = std::string(kPhaseIdle),
                                       .id = peer_id,
                                       .mode = mode,
                                       .session_id = session_id,
                                       .error_code = std::string(CodeOf(made.error())),
                                       .message = made.error().text()});
    return;
  }
  std::shared_ptr<Session> session = std::move(*made);
  // Called with `mu_` held, and the mutex is not recursive, so the callback must not call back
  // into this manager.
  if (remember_) remember_(session->PeerID(), session->Name());
  // The session and the connected status are set under the same lock, so readers never see one
  // without the other.
  session_ = session;
  setStatusLocked(controller::Status{.phase = std::string(kPhaseConnected),
                                     .id = session->PeerID(),
                                     .name = session->Name(),
                                     .peer_version = session->PeerVersion(),
                                     .mode = mode,
                                     .platform = session->Platform(),
                                     .permission = session->Permission(),
                                     .session_id = session_id,
                                     .job_status = session->JobStatus(),
                                     .job_replay = session->JobReplay(),
                                     .pty = session->SupportsPTY()});
  lock.unlock();

  // The session lives until its stream closes; a disconnect cancels the context, which
  // closes it here too (whatever the connect function did with the context).
  if (!session->Done().wait(ctx)) {
    // The context has already ended, so the second wait goes without it and lasts until the
    // session is really over.
    session->Close();
    session->Done().wait();
  }

  lock.lock();
  // After a disconnect the state is already reset and may belong to a newer connection. If this
  // attempt was generation 5, Disconnect made it 6 and a new opening 7, so nothing may be cleared
  // here.
  if (gen_ != generation) return;
  cancel();
  stop_.reset();
  session_.reset();
  setStatusLocked(controller::Status{.phase = std::string(kPhaseIdle),
                                     .id = peer_id,
                                     .mode = mode,
                                     .session_id = session_id,
                                     .message = "伙伴会话已结束，可重新连接"});
}

void Manager::Disconnect() {
  std::lock_guard<std::mutex> lock(mu_);
  disconnectLocked();
}

// The caller holds `mu_`. Raising the generation makes the running task stale and the cancel wakes
// it, but its end is not awaited: the task closes its own session later, while a new opening is
// already possible.
void Manager::disconnectLocked() {
  ++gen_;
  if (stop_) (*stop_)();
  stop_.reset();
  session_.reset();
  setStatusLocked(controller::Status{.phase = std::string(kPhaseIdle)});
}

bool Manager::targetMatchesLocked(std::string_view device_id, std::uint64_t session_id) const {
  // A status keeps its session ID after the connection has failed or ended, so `stop_` is what
  // rules those out. The device ID is compared as plain text, and a session ID of zero never
  // matches.
  return stop_.has_value() && session_id != 0 && session_id == status_.session_id &&
         device_id == status_.id;
}

// The check and the disconnect share one lock, so a connection opened in between cannot be cut by
// mistake.
Result<void> Manager::DisconnectTarget(std::string_view device_id, std::uint64_t session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!targetMatchesLocked(device_id, session_id)) {
    return Error("当前连接已变化，请先查看设备状态");
  }
  disconnectLocked();
  return Ok();
}

Result<void> Manager::RunTarget(const Context& ctx, const std::optional<SessionTarget>& target,
                                protocol::Writer& out, protocol::Job job) {
  // The session and the match are taken in one step, then the lock is released because a job can
  // run for long. The shared pointer keeps the session object alive if someone disconnects
  // meanwhile.
  std::shared_ptr<Session> session;
  bool matches = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    session = session_;
    if (target) matches = targetMatchesLocked(target->device_id, target->session_id);
  }
  // Tested first, so a caller with an outdated target learns that the connection changed. A target
  // that matches while still connecting gets past this and fails on the missing session.
  if (!matches) return Error("当前连接已变化，任务未发送。请先查看设备状态");
  if (!session) return Error("请先在 tovix 连接伙伴设备");

  // The approval notice may arrive while output is written: writes to `out` are
  // serialised by a lock of this run.
  std::mutex write_mu;
  crypto::Bytes frame_buffer;  // under write_mu: each frame goes to `out` in one write
  // The callbacks refer to locals of this function, so they may be called only until `run`
  // returns.
  JobOutput output;
  output.frame = [&](std::uint8_t kind, crypto::ByteView data) -> Result<void> {
    std::lock_guard<std::mutex> lock(write_mu);
    return protocol::WriteFrameCopied(out, kind, data, frame_buffer);
  };
  output.result = [&](const protocol::Result& result) -> Result<void> {
    std::lock_guard<std::mutex> lock(write_mu);
    return protocol::WriteResult(out, result);
  };
  // Without a target the wait is announced as readable text on stderr. With one, it is sent as a
  // job info frame that a program can parse.
  if (!target) {
    output.waiting = [&]() -> Result<void> {
      const std::string note =
          Sprintf("tovix: 等待受控端批准（最多 %d 秒）…\n", kApprovalWaitSeconds);
      // Goes through `output.frame`, which takes `write_mu`, so the lock must not be held here.
      return output.frame(protocol::kFrameStderr, crypto::AsBytes(note));
    };
  } else {
    output.tracked = [&](const protocol::LocalJobInfo& info) -> Result<void> {
      const std::string json = EncodeJson(info);
      return output.frame(protocol::kFrameLocalJobInfo, crypto::AsBytes(json));
    };
    output.waiting = [&]() -> Result<void> {
      return output.tracked(protocol::LocalJobInfo{.record_id = 0, .phase = "awaiting_approval"});
    };
    // This callback returns nothing, so a failed write of the notice is ignored.
    output.approved = [&] {
      (void)output.tracked(protocol::LocalJobInfo{.record_id = 0, .phase = "running"});
    };
  }
  // Only a writer that supports deadlines gets this callback; for others it stays unset.
  if (auto* timed = dynamic_cast<DeadlineWriter*>(&out)) {
    output.setDeadline = [timed](std::optional<std::chrono::system_clock::time_point> deadline) {
      return timed->SetWriteDeadline(deadline);
    };
  }
  return session->run(ctx, output, std::move(job), activity_);
}

}  // namespace tovix::controller
