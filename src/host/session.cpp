// The session server: one SSH server per incoming stream, the admission of the guest, its
// global requests and the dispatch of its channels.
#include <algorithm>

#include "base/json.h"
#include "base/scope_exit.h"
#include "host/session_server.h"
#include "protocol/device_id.h"
#include "protocol/info.h"
#include "protocol/request_id.h"
#include "ssh/messages.h"
#include "ssh/server.h"
#include "tovix/build_settings.h"

namespace tovix::host {
namespace {

constexpr std::string_view kPlatform = "linux";

}  // namespace

// Runs on its own thread and feeds the loop in serveSession. A failed push ends the pump early;
// either way the queue is closed, which tells that loop that no more channels will come.
void Session::pumpChannels() {
  while (std::unique_ptr<ssh::NewChannel> channel = connection->AcceptChannel()) {
    if (!channels.push(ctx, std::move(channel))) break;
    wake.notify();
  }
  channels.close();
  wake.notify();
}

// Kept apart from the channel pump, with its own queue, so that a channel waiting to be dispatched
// does not hold up a keepalive behind it.
void Session::pumpRequests() {
  while (std::unique_ptr<ssh::Request> request = connection->AcceptRequest()) {
    if (!requests.push(ctx, std::move(request))) break;
    wake.notify();
  }
  requests.close();
  wake.notify();
}

SessionServer::SessionServer(SessionServerParts parts) : parts_(std::move(parts)) {}

// Builds the two ways in. A password login is settled here by Presence, while a public key login
// merely marks the partner as an applicant, whom serveSession still has to put through
// AuthorizeAccess.
ssh::ServerConfig SessionServer::serverConfig(const Context& session_ctx,
                                              std::uint64_t generation) {
  ssh::ServerConfig config;
  config.host_key = parts_.key;
  // One authentication try per stream: another password has to come on a new stream with a new
  // handshake.
  config.max_auth_tries = 1;
  config.password_callback = [this, session_ctx, generation](
                                 const ssh::ConnMetadata& meta,
                                 std::string_view password) -> Result<ssh::Permissions> {
    // The user name is compared first, so a login under another name does not reach
    // Presence::Verify.
    if (meta.user != protocol::kPairingUser) return Error("invalid username");
    if (Result<void> ok = parts_.presence.Verify(session_ctx, generation, password); !ok) {
      return std::move(ok).error();
    }
    return ssh::Permissions{};
  };
  config.public_key_callback = [this](const ssh::ConnMetadata& meta,
                                      const ssh::PublicKey& key) -> Result<ssh::Permissions> {
    // For an access request the user name carries the applicant's device name, which serveSession
    // reads again from the connection. Keys other than Ed25519 are refused because the device ID
    // is derived from such a key.
    if (!protocol::AccessDeviceName(meta.user).ok || key.type != ssh::kEd25519Algorithm) {
      return Error("invalid access request");
    }
    // The ID is computed from the offered key instead of being taken from the partner's word, and
    // this device's own ID is turned away.
    const std::string applicant = protocol::DeviceID(key.key);
    if (applicant == parts_.id) return Error("invalid access request");
    ssh::Permissions permissions;
    // This extension is what tells serveSession that an applicant logged in; a password login
    // returns empty permissions and so skips the access exchange.
    permissions.extensions[std::string(kApplicantExtension)] = applicant;
    return permissions;
  };
  return config;
}

// Runs the handshake, starts the two pumps and hands over to serveSession. The scope guards are
// destroyed in reverse order, so the pumps and handlers are joined before the stream guard runs.
bool SessionServer::Serve(const Context& ctx, std::uint64_t generation,
                          std::shared_ptr<ssh::Stream> stream) {
  auto [session_ctx, cancel_session] = WithCancel(ctx);
  // Ending the session closes the stream at once, which unblocks every read and write.
  Context::Registration close_stream = session_ctx.on_done([stream] { stream->Close(); });
  ScopeExit close_on_return([&stream, cancel = cancel_session] {
    cancel();
    stream->Close();
  });

  const auto handshake = parts_.handshake_timeout;
  // Bounds the handshake, so that a silent partner cannot hold the stream open. serveSession later
  // renews this deadline or lifts it.
  stream->SetDeadline(std::chrono::steady_clock::now() + handshake);
  Result<std::shared_ptr<ssh::Connection>> connection =
      ssh::ServerHandshake(stream, serverConfig(session_ctx, generation));
  if (!connection) return false;

  Session session;
  session.connection = *connection;
  session.ctx = session_ctx;
  session.cancel = cancel_session;
  session.generation = generation;
  // Closing the connection on cancellation is what gets the pumps out of AcceptChannel and
  // AcceptRequest, so they can be joined.
  Context::Registration close_connection =
      session_ctx.on_done([conn = session.connection] { conn->Close(); });

  // Pumps: channels and global requests in arrival order, until the connection ends.
  std::thread channel_pump([&session] { session.pumpChannels(); });
  std::thread request_pump([&session] { session.pumpRequests(); });
  // Declared after session and both threads, so it runs while they still exist. The cancel must
  // come first: without it the joins could wait for a partner that stays connected. Handlers and
  // pumps hold references to session and have to end before it is destroyed.
  ScopeExit join_on_return([&] {
    session.cancel();
    session.handlers.join();
    channel_pump.join();
    request_pump.join();
  });
  return serveSession(session, stream, handshake);
}

// Returns false for every refusal before admission and true once a guest was admitted, however its
// session ends afterwards.
bool SessionServer::serveSession(Session& session, const std::shared_ptr<ssh::Stream>& stream,
                                 std::chrono::nanoseconds handshake) {
  std::string applicant_id;
  std::string applicant_name;
  const auto& extensions = session.connection->permissions().extensions;
  // Without the extension the partner came in by pairing code: ID and name stay empty and no
  // access exchange is needed.
  if (auto it = extensions.find(std::string(kApplicantExtension)); it != extensions.end()) {
    applicant_id = it->second;
    applicant_name = protocol::AccessDeviceName(session.connection->User()).name;
    // The exchange gets a full period of its own. With a 10 s timeout and a handshake that took 8
    // s, the old deadline would leave it just 2 s.
    stream->SetDeadline(std::chrono::steady_clock::now() + handshake);
    if (!AuthorizeAccess(parts_.access, session.ctx, session.generation, stream, session,
                         applicant_id, applicant_name)) {
      return false;
    }
  }

  // A deadline left in place would cut off an admitted guest in the middle of its work.
  stream->SetDeadline(ssh::kNoDeadline);
  // The mode shown to the guest: the permission stays as it is while a generation is
  // served (it changes only while incoming access is off).
  std::string mode;
  {
    JobPolicy policy = parts_.policy.For(session.generation);  // not kept: it holds the scope
    // The generation may have ended during the handshake or the access exchange, so it is checked
    // again just before admission.
    if (!policy.current) return false;
    mode = std::move(policy.mode);
  }
  std::shared_ptr<GuestSession> guest =
      parts_.guests.Admit(session.ctx, session.generation,
                          {.id = applicant_id, .name = applicant_name}, parts_.presence);
  if (!guest) return false;
  // Covers every way out from here on. On the normal path it runs after the handlers have been
  // joined, so the guest stays registered while its tasks still use it.
  ScopeExit end_guest([this, guest] { parts_.guests.End(guest); });

  // Copied for the request task, which passes it to VerifyControllerIdentity so that the identity
  // is checked against this very SSH session.
  crypto::Bytes session_id(session.connection->SessionID().begin(),
                           session.connection->SessionID().end());
  // Requests get a task of their own, so status and keepalive are answered while the loop below
  // dispatches channels.
  session.handlers.spawn([this, guest, session_id, &session, mode] {
    handleRequests(guest, session_id, session, mode);
  });
  while (std::optional<std::unique_ptr<ssh::NewChannel>> channel =
             session.channels.pop(session.ctx)) {
    dispatch(session, std::move(*channel));
  }
  // The loop can also end because the queue closed, with session.ctx still live. Handlers work
  // under that context, so it is cancelled before they are waited for.
  session.cancel();
  session.handlers.join();
  return true;
}

// The shared directory itself is never revealed.
std::string SessionServer::marshalInfo(std::string_view mode) const {
  protocol::Info info;
  info.protocol = protocol::kProtocolVersion;
  info.version = std::string(build::kVersion);
  info.platform = std::string(kPlatform);
  info.permission = std::string(mode);
  info.capabilities.emplace_back(protocol::kCapabilityControllerIdentity);
  // These mirror the checks in handleRequests and dispatch, which refuse job status and replay
  // when there is no activity log. Change them together, or a controller is offered something that
  // is then refused.
  if (parts_.activity) {
    info.capabilities.emplace_back(protocol::kCapabilityJobStatus);
    info.capabilities.emplace_back(protocol::kCapabilityJobReplay);
  }
  if (parts_.jobs.ptyRunner() != nullptr) info.capabilities.emplace_back(protocol::kCapabilityPTY);
  info.name = parts_.name;
  // In workspace mode the guest sees a fixed label instead of the path; in other modes it sees the
  // home directory.
  info.default_dir = mode == kModeWorkspace ? "指定目录" : parts_.home;
  std::string json = EncodeJson(info);
  // When the text is too long, optional fields are given up one at a time: first the default
  // directory, then the version. Protocol, permission and capabilities are kept, as the controller
  // depends on them.
  if (json.size() <= protocol::kMaxInfoBytes) return json;
  info.default_dir.clear();
  json = EncodeJson(info);
  if (json.size() <= protocol::kMaxInfoBytes) return json;
  info.version.clear();
  return EncodeJson(info);
}

void SessionServer::handleRequests(const std::shared_ptr<GuestSession>& guest,
                                   crypto::Bytes session_id, Session& session,
                                   const std::string& mode) {
  // Encoded once, since the mode does not change while this session is served.
  const std::string info = marshalInfo(mode);
  while (std::optional<std::unique_ptr<ssh::Request>> item = session.requests.pop(guest->ctx)) {
    ssh::Request& request = **item;
    // A request may already have been taken from the queue when the guest ends; it is then dropped
    // without an answer.
    if (guest->ctx.is_done()) return;
    // Requests that want no reply are skipped entirely, so an identity sent that way has no
    // effect.
    if (!request.want_reply()) continue;
    const std::string& name = request.name();
    if (name == protocol::kRequestInfo) {
      (void)request.Reply(true, crypto::AsBytes(info));
    } else if (name == protocol::kRequestKeepalive) {
      (void)request.Reply(true);
    } else if (name == protocol::kRequestJobStatus && parts_.activity &&
               request.payload().size() == protocol::kRequestSecretSize) {
      // A payload of any other length does not get here; it falls through to the final refusal, as
      // does an unknown request name.
      const std::string status = EncodeJson(parts_.activity.RemoteStatus(request.payload()));
      (void)request.Reply(true, crypto::AsBytes(status));
    } else if (name == protocol::kRequestControllerIdentity) {
      std::optional<protocol::ControllerIdentity> identity =
          protocol::VerifyControllerIdentity(request.payload(), parts_.id, session_id);
      // The reply is true only if the proof verified and the guest registry also accepted the
      // identity for this guest.
      const bool ok =
          identity && parts_.guests.Identify(guest, identity->device_id, identity->name);
      (void)request.Reply(ok);
    } else {
      (void)request.Reply(false);
    }
  }
}

// Runs on the session's own loop, so it must not wait: it validates, tries for a slot, and leaves
// the work to a handler task. A refusal is sent at once, and parameters are judged before slots,
// so a bad request is not reported as a shortage.
void SessionServer::dispatch(Session& session, std::unique_ptr<ssh::NewChannel> channel) {
  // A reference into the channel, as is extra below; neither may be used once the channel has been
  // moved into a task.
  const std::string& type = channel->type();
  if (type == protocol::kChannelJob) {
    const crypto::Bytes& extra = channel->extra_data();
    std::optional<protocol::Job> job;
    if (extra.size() <= protocol::kMaxJobBytes) {
      JsonDecodeOptions options;
      options.max_bytes = protocol::kMaxJobBytes;
      Result<protocol::Job> decoded = DecodeJson<protocol::Job>(crypto::AsText(extra), options);
      // An empty device accepts any host. Otherwise it must equal this device's name: a job for
      // "desk" is refused on a host named "lab".
      if (decoded && decoded->Validate() &&
          (decoded->device.empty() || decoded->device == parts_.name)) {
        job = std::move(*decoded);
      }
    }
    if (!job) {
      (void)channel->Reject(ssh::kOpenAdministrativelyProhibited, "远端任务参数无效");
      return;
    }
    if (!session.job_slots.try_acquire()) {
      (void)channel->Reject(ssh::kOpenResourceShortage, "远端任务数已达上限");
      return;
    }
    // The channel is move-only; the shared holder keeps the task's closure copyable, and the task
    // then moves the channel out once.
    auto owned = std::make_shared<std::unique_ptr<ssh::NewChannel>>(std::move(channel));
    session.handlers.spawn([this, &session, owned, job = std::move(*job)] {
      parts_.jobs.HandleJob(session.ctx, session.cancel, session.generation, std::move(*owned),
                            job);
      // Given back after HandleJob returns, so the slot is held for the whole job and not just for
      // its start.
      session.job_slots.release();
    });
    return;
  }
  if (type == protocol::kChannelPTY) {
    dispatchPTY(session, std::move(channel));
    return;
  }
  // Without an activity log this type falls through to the unknown channel rejection.
  if (type == protocol::kChannelJobReplay && parts_.activity) {
    // A malformed request is refused before the slot is considered, so that it never
    // reads as "busy"; the handler checks it again with the rest.
    if (!decodeReplay(channel->extra_data())) {
      (void)channel->Reject(ssh::kOpenAdministrativelyProhibited, "同步请求无效");
      return;
    }
    if (!session.replay_slots.try_acquire()) {
      (void)channel->Reject(ssh::kOpenResourceShortage, "正在同步另一条记录");
      return;
    }
    auto owned = std::make_shared<std::unique_ptr<ssh::NewChannel>>(std::move(channel));
    session.handlers.spawn([this, &session, owned] {
      parts_.jobs.HandleReplay(session.ctx, session.cancel, session.generation, std::move(*owned));
      session.replay_slots.release();
    });
    return;
  }
  (void)channel->Reject(ssh::kOpenUnknownChannelType, "unsupported channel");
}

void SessionServer::dispatchPTY(Session& session, std::unique_ptr<ssh::NewChannel> channel) {
  const crypto::Bytes& extra = channel->extra_data();
  protocol::PTYRequest request;
  bool valid = extra.size() <= kMaxPTYExtraData;
  // Empty extra data is valid and means a default PTYRequest; only data that is present is decoded
  // and validated.
  if (valid && !extra.empty()) {
    JsonDecodeOptions options;
    options.max_bytes = kMaxPTYExtraData;
    Result<protocol::PTYRequest> decoded =
        DecodeJson<protocol::PTYRequest>(crypto::AsText(extra), options);
    valid = decoded && decoded->Validate();
    if (valid) request = std::move(*decoded);
  }
  if (!valid) {
    (void)channel->Reject(ssh::kOpenAdministrativelyProhibited, "终端参数无效");
    return;
  }
  // One terminal per session: a second is refused at once instead of queued, and can be opened
  // after the first handler has returned.
  if (!session.terminal_slots.try_acquire()) {
    (void)channel->Reject(ssh::kOpenResourceShortage, "已有一个交互式终端正在运行");
    return;
  }
  auto owned = std::make_shared<std::unique_ptr<ssh::NewChannel>>(std::move(channel));
  session.handlers.spawn([this, &session, owned, request = std::move(request)] {
    parts_.jobs.HandlePTY(session.ctx, session.generation, std::move(*owned), request.dir,
                          request.cols, request.rows);
    session.terminal_slots.release();
  });
}

}  // namespace tovix::host
