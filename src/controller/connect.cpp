// Opening one outgoing connection and turning it into a Session.
#include "controller/connect.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json.h"
#include "base/scope_exit.h"
#include "lan/lan.h"
#include "protocol/device_id.h"
#include "protocol/errors.h"
#include "protocol/identity.h"
#include "protocol/info.h"
#include "protocol/names.h"
#include "protocol/relay_url.h"
#include "ssh/channel.h"
#include "ssh/client.h"

namespace tovix::controller {

namespace {

using Clock = std::chrono::steady_clock;

using protocol::kPairingUser;
using protocol::kRequestControllerIdentity;
using protocol::kRequestInfo;
using protocol::kMaxInfoBytes;
constexpr std::size_t kCodeDigits = 8;
// RFC 4254 section 5.1: SSH_OPEN_UNKNOWN_CHANNEL_TYPE.
constexpr std::uint32_t kOpenUnknownChannelType = 3;

// Compares against ASCII '0' to '9' directly, so neither the locale nor other digit characters
// matter: "12345678" passes, while "1234 678", seven digits and the empty string fail.
bool ValidCode(std::string_view code) {
  return code.size() == kCodeDigits &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// How this attempt authenticates.
struct AuthChoice {
  // True when the attempt logs in with the device key and the host's user must still approve it.
  // Establish reads it to add the approval wait, to skip the separate identity proof and to pick
  // the wording of a handshake error.
  bool access_request = false;
  ssh::ClientConfig config;
};

// A typed code takes precedence even when a key exists. With no code, a key of exactly the private
// key's size selects an access request. No code and no usable key falls through to the code check,
// so the user is asked for the code.
Result<AuthChoice> ChooseAuth(std::string_view code, const LocalIdentity& local) {
  AuthChoice choice;
  if (code.empty() && local.key.size() == crypto::Ed25519PrivateKey{}.size()) {
    choice.access_request = true;
    choice.config.user = protocol::AccessUsername(local.name);
    // The config takes a fixed-size array, and the size check above guarantees that the copy fills
    // it exactly and cannot overrun. The temporary is wiped once the config has its own copy.
    crypto::Ed25519PrivateKey key{};
    std::copy(local.key.begin(), local.key.end(), key.begin());
    choice.config.key = key;
    crypto::Wipe(key);
    return choice;
  }
  if (!ValidCode(code)) return Error("请输入伙伴设备上的 8 位连接码");
  choice.config.user = std::string(kPairingUser);
  choice.config.password = std::string(code);
  return choice;
}

// Accepts only the Ed25519 host key whose device ID is the one the user typed.
ssh::HostKeyCallback CheckHostKey(const std::string& peer_id) {
  // The key type is compared here because the device ID check receives only the blob.
  return [check = protocol::HostKeyCallback(peer_id)](const ssh::PublicKey& key) -> Result<void> {
    if (key.type != ssh::kEd25519Algorithm) return Error("设备 ID 和主机公钥不相符");
    return check(key.blob);
  };
}

// The host may not ask anything of the controller: every global request is answered
// false and every channel refused, for the life of the connection.
void StartRejecters(TaskGroup& tasks, const std::shared_ptr<ssh::Connection>& conn) {
  // Both tasks hold their own reference to the connection, so it stays valid until their loops
  // have seen a null accept and returned.
  tasks.spawn([conn] {
    while (std::unique_ptr<ssh::Request> request = conn->AcceptRequest()) {
      if (request->want_reply()) (void)request->Reply(false);
    }
  });
  tasks.spawn([conn] {
    while (std::unique_ptr<ssh::NewChannel> channel = conn->AcceptChannel()) {
      (void)channel->Reject(kOpenUnknownChannelType, "unsupported channel");
    }
  });
}

// A failed request, a refusal, an oversized payload, bad JSON and an invalid device name all give
// the same error. The size is checked before decoding, so an oversized reply is never parsed.
Result<protocol::Info> RequestInfo(ssh::Connection& conn) {
  const Error broken("伙伴会话已中断或协议不兼容");
  Result<ssh::GlobalReply> reply = conn.SendRequest(kRequestInfo, true);
  if (!reply || !reply->ok || reply->payload.size() > kMaxInfoBytes) return broken;
  JsonDecodeOptions options;
  options.max_bytes = kMaxInfoBytes;
  Result<protocol::Info> info = DecodeJson<protocol::Info>(crypto::AsText(reply->payload), options);
  if (!info || !protocol::ValidDeviceName(info->name)) return broken;
  return info;
}

// The signature takes in the SSH session ID, which ties the proof to this one connection. It can
// therefore only be made after the handshake.
Result<void> ProveIdentity(ssh::Connection& conn, const LocalIdentity& local,
                           const std::string& peer_id) {
  std::optional<crypto::Bytes> proof =
      protocol::SignControllerIdentity(local.key, peer_id, local.name, conn.SessionID());
  // A local key that cannot sign leaves the controller unidentified, as without a key.
  if (!proof) return Ok();
  Result<ssh::GlobalReply> reply = conn.SendRequest(kRequestControllerIdentity, true, *proof);
  if (!reply || !reply->ok) return Error("伙伴设备未能确认本机身份，请用最新连接码重试");
  return Ok();
}

// The deadline is a point in time, not a duration, so it does not move with traffic. A phase that
// needs fresh time must set it again.
void SetDeadlineAfter(ssh::Stream& stream, std::chrono::nanoseconds after) {
  stream.SetDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(after));
}

// The part of connect after dialling: every failure leaves the caller to close the stream.
Result<std::shared_ptr<Session>> Establish(const std::string& peer_id, AuthChoice auth,
                                           const std::shared_ptr<ssh::Stream>& wire,
                                           const Progress& progress, const LocalIdentity& local,
                                           const ConnectOptions& options,
                                           std::shared_ptr<Context::Registration> watcher) {
  // With a pairing code this one 12 s deadline covers the handshake, the Info request and the
  // identity proof together. An access request sets three deadlines in turn, 12 + 68 + 12, so it
  // can take up to 92 s. None of this counts against the 20 s dialling budget.
  SetDeadlineAfter(*wire, kHandshakeDeadline);
  // Must be set before the handshake, which consumes the config. Only `config` is moved from, so
  // `access_request` can still be read below.
  auth.config.host_key_callback = CheckHostKey(peer_id);
  Result<std::shared_ptr<ssh::Connection>> handshake =
      ssh::ClientHandshake(wire, std::move(auth.config));
  if (!handshake) return classifySSHError(handshake.error(), auth.access_request);
  std::shared_ptr<ssh::Connection> conn = std::move(handshake).value();

  // Shared because ownership passes to the session on success; on failure the group ends with this
  // function.
  auto tasks = std::make_shared<TaskGroup>();
  StartRejecters(*tasks, conn);
  // On any failure below the connection is closed (this guard is destroyed before
  // `tasks`), which ends the rejecters before they are joined.
  ScopeExit guard([conn] { conn->Close(); });

  if (auth.access_request) {
    // A person has to answer on the other device, which needs longer than the handshake deadline
    // leaves.
    SetDeadlineAfter(*wire, kAccessDeadline);
    if (Result<void> access = awaitAccess(*conn, progress); !access) return access.error();
    SetDeadlineAfter(*wire, kHandshakeDeadline);
  }

  Result<protocol::Info> info = RequestInfo(*conn);
  if (!info) return info.error();
  const std::array<std::string_view, 1> required = {protocol::kCapabilityControllerIdentity};
  if (Result<void> valid = protocol::ValidatePeerInfo(required, *info); !valid) {
    return valid.error();
  }
  // An access request has already authenticated with the device key, so only a pairing code login
  // needs the proof. Without a key or a valid name the step is skipped and the session goes on
  // unidentified.
  if (!auth.access_request && !local.key.empty() && protocol::ValidDeviceName(local.name)) {
    if (Result<void> proved = ProveIdentity(*conn, local, peer_id); !proved) {
      return proved.error();
    }
  }
  // Without this the handshake deadline would still be armed and would cut the working session
  // within 12 s.
  wire->SetDeadline(ssh::kNoDeadline);

  Session::Options session_options = options.session;
  std::function<void()> caller_on_end = std::move(session_options.on_end);
  // The caller's handler was moved out first so that it can be chained here. The context watch is
  // dropped before the handler runs, which also lets go of the stream reference held by the watch.
  session_options.on_end = [watcher = std::move(watcher), caller_on_end] {
    watcher->reset();
    if (caller_on_end) caller_on_end();
  };
  session_options.tasks = std::move(tasks);
  // From here the connection belongs to the session, so the guard must no longer close it.
  guard.release();
  return Session::Start(std::move(conn), wire, *info, peer_id, std::move(session_options));
}

}  // namespace

Result<std::shared_ptr<Session>> connect(const Context& ctx, std::string_view peer_id,
                                         std::string_view code, const DialFunc& dial,
                                         const Progress& progress, const LocalIdentity& local) {
  return connect(ctx, peer_id, code, dial, progress, local, ConnectOptions{});
}

Result<std::shared_ptr<Session>> connect(const Context& ctx, std::string_view peer_id,
                                         std::string_view code, const DialFunc& dial,
                                         const Progress& progress, const LocalIdentity& local,
                                         const ConnectOptions& options) {
  // The code and the device ID are both checked before dialling, so a typing mistake is reported
  // at once and uses no network.
  Result<AuthChoice> auth = ChooseAuth(code, local);
  if (!auth) return auth.error();
  Result<std::string> id = protocol::ParseID(peer_id);
  if (!id) return id.error();

  const AttemptFunc attempt = [&](int number, int total) {
    if (progress) progress(Sprintf("连接暂未建立，正在重试（%d / %d 次）", number, total));
  };
  // retryDial takes a span of nanoseconds, and an array of seconds cannot be viewed as one, so the
  // values are converted one by one. They allow four attempts with 1 + 2 + 4 = 7 s of waiting, or
  // up to 8.75 s with a quarter of jitter.
  const std::array<std::chrono::nanoseconds, 3> delays = {kRetryDelays[0], kRetryDelays[1],
                                                          kRetryDelays[2]};
  // Only dialling is retried. Once a stream exists, a failure in Establish is final for this call.
  Result<std::unique_ptr<ssh::Stream>> dialled =
      retryDial(ctx, kConnectBudget, delays, dial, attempt);
  if (!dialled) return dialled.error();
  std::shared_ptr<ssh::Stream> wire = std::move(dialled).value();

  // Cancelling ctx closes the stream, now and for the life of the session.
  auto watcher = std::make_shared<Context::Registration>(ctx.on_done([wire] { wire->Close(); }));
  Result<std::shared_ptr<Session>> session =
      Establish(*id, std::move(auth).value(), wire, progress, local, options, watcher);
  // Cancelling closes the stream, which Establish sees as some broken read or write. The context's
  // own error is returned in that case, since it names the real cause.
  if (!session) {
    watcher->reset();
    wire->Close();
    if (auto err = ctx.err()) return *err;
  }
  return session;
}

Result<std::shared_ptr<Session>> connectRelay(const Context& ctx, const tunnel::Client& transport,
                                              std::string_view relays, std::string_view peer_id,
                                              std::string_view code, const LocalIdentity& local,
                                              const Progress& progress) {
  Result<std::vector<std::string>> list = protocol::ParseRelayURLs(relays);
  if (!list) return list.error();
  // The captures are references because connect dials only before it returns. The list is parsed
  // once, outside the lambda, as the dial may run several times.
  const DialFunc dial =
      [&](std::chrono::nanoseconds remaining) -> Result<std::unique_ptr<ssh::Stream>> {
    // connect has already accepted the ID by the time it dials.
    Result<std::string> id = protocol::ParseID(peer_id);
    if (!id) return id.error();
    return dialRelays(ctx, transport, *list, *id, remaining, local.key, progress);
  };
  return connect(ctx, peer_id, code, dial, progress, local);
}

Result<std::shared_ptr<Session>> connectLAN(const Context& ctx, std::string_view address,
                                            std::string_view peer_id, std::string_view code,
                                            const LocalIdentity& local, const Progress& progress) {
  const DialFunc dial =
      [&](std::chrono::nanoseconds remaining) -> Result<std::unique_ptr<ssh::Stream>> {
    Result<std::string> id = protocol::ParseID(peer_id);
    if (!id) return id.error();
    // The timeout bounds the dial alone and is cancelled as soon as lan::Dial returns. After that
    // the stream is governed by `ctx`, through the watch that connect sets up.
    const CancelableContext bounded =
        WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(remaining));
    Result<std::unique_ptr<ssh::Stream>> stream = lan::Dial(bounded.context, *id, address);
    bounded.cancel();
    return stream;
  };
  return connect(ctx, peer_id, code, dial, progress, local);
}

}  // namespace tovix::controller
