/*
 * Opens a WebSocket to the relay, authenticates with the device key and hands the socket over as a
 * byte stream. Both roles answer a binary challenge with a proof and then wait for a status word;
 * the dialing side sends its public key first. While a handshake blocks, a callback on its context
 * closes the socket, which is how a timeout or cancellation interrupts it. That callback must be
 * removed before the handshake context is ended, or success would close the socket too.
 */
#include "tunnel/client.h"

#include <thread>

#include "protocol/errors.h"
#include "protocol/identity.h"
#include "tunnel/conn.h"
#include "tunnel/status.h"
#include "tunnel/websocket.h"

namespace tovix::tunnel {
namespace {

namespace protocol = tovix::protocol;
using std::chrono::seconds;

constexpr auto kHandshakeLimit = seconds(10);
constexpr std::size_t kControlMessageLimit = 1024;
constexpr std::size_t kChallengeSize = protocol::kRelayChallengeSize;
// A 32-byte seed followed by the 32-byte public key; DialWithin sends the second half.
constexpr std::size_t kPrivateKeySize = 64;

// Wall time rather than a steady clock, because a Retry-After value may be a calendar date.
std::chrono::system_clock::time_point WallNow() {
  return std::chrono::system_clock::now();
}

Error Unreachable(std::string message, std::optional<Error> cause = std::nullopt) {
  return protocol::NewError(protocol::kCodeRelayUnreachable, message, {}, std::move(cause));
}

// Opens the role's WebSocket under `ctx` and limits control messages.
Result<std::unique_ptr<WebSocket>> Open(const Context& ctx, std::string_view url) {
  RefusedUpgrade refused;
  auto ws = WebSocket::Dial(ctx, url, &refused);
  if (!ws) return HandshakeError(ws.error(), refused, WallNow());
  (*ws)->SetReadLimit(kControlMessageLimit);
  return ws;
}

// A failure caused by the end of `ctx` reports that end (cancelled or deadline), so that
// the retry rules see it; other failures stay as they are.
Error Explain(const Context& ctx, const Error& error) {
  if (auto err = ctx.err()) return *err;
  return error;
}

Result<Message> ReadExplained(WebSocket& ws, const Context& ctx) {
  auto message = ws.ReadMessage();
  if (!message) return Explain(ctx, message.error());
  return message;
}

// False for a failed read as well, so callers test for that first and can report the interruption
// separately.
bool IsChallenge(const Result<Message>& message) {
  return message && message->type == MessageType::kBinary && message->data.size() == kChallengeSize;
}

// Sends a ping every `interval` until `ctx` ends; a ping without pong in `timeout`
// cancels `ctx`.
void RunKeepalive(WebSocket* ws, Context ctx, CancelFunc cancel, Client::Duration interval,
                  Client::Duration timeout) {
  // The first ping goes out after one full interval. With the defaults of 20 s and 6 s, a silent
  // relay is noticed about 26 s after the last good ping. Cancelling runs the callbacks on the
  // context, which close the socket and so end a blocked read.
  while (!ctx.wait_for(interval)) {
    if (!ws->Ping(timeout)) {
      cancel();
      return;
    }
  }
}

}  // namespace

std::string RoleURL(std::string_view base, std::string_view role, std::string_view device_id) {
  std::string url(base);
  url += "/v2/";
  url += role;
  url += '/';
  url += device_id;
  return url;
}

Result<std::unique_ptr<ssh::Stream>> Client::Listen(const Context& ctx, std::string_view base,
                                                    std::string_view device_id,
                                                    const std::function<void()>& ready,
                                                    crypto::ByteView device_key) const {
  auto [registration_ctx, end_registration] = WithTimeout(ctx, kHandshakeLimit);
  auto opened = Open(registration_ctx, RoleURL(base, "host", device_id));
  if (!opened) return opened.error();
  std::unique_ptr<WebSocket> ws = std::move(*opened);
  WebSocket* socket = ws.get();
  // Every failure below closes the WebSocket at once: its destructor drops it.
  {
    // Declared after ws, so on an early return it is unregistered before the socket it points to
    // is destroyed.
    Context::Registration limit = registration_ctx.on_done([socket] { socket->Close(); });

    auto challenge = ReadExplained(*ws, registration_ctx);
    if (!challenge) {
      return Unreachable(Sprintf("中继注册中断：%v", challenge.error()), challenge.error());
    }
    if (!IsChallenge(challenge)) return Unreachable("无法识别中继注册协议");

    auto proof = protocol::RegistrationProof(device_key, challenge->data);
    if (!proof) return Unreachable("缺少本机设备密钥");
    if (auto sent = ws->Write(MessageType::kBinary, *proof); !sent) {
      const Error cause = Explain(registration_ctx, sent.error());
      return Unreachable(cause.text(), cause);
    }
    if (auto status = CheckStatus(ReadExplained(*ws, registration_ctx), kStatusReady, WallNow());
        !status) {
      return status.error();
    }
    // Must precede end_registration(), whose cancellation would otherwise run the callback and
    // close the registered socket.
    limit.reset();
  }
  end_registration();
  // The 10 s limit no longer applies here, but pings start only after ready returns.
  if (ready) ready();

  auto [stream_ctx, stop_stream] = WithCancel(ctx);
  Context::Registration stream_end = stream_ctx.on_done([socket] { socket->Close(); });
  std::thread keepalive(RunKeepalive, socket, stream_ctx, stop_stream, KeepaliveInterval,
                        PongTimeout);
  // Explained by ctx, not stream_ctx: when a missed pong cancels stream_ctx, the read error is
  // reported as it is, and only the caller's own cancellation or deadline replaces it.
  auto started = CheckStatus(ReadExplained(*ws, ctx), kStatusStart, WallNow());
  if (!started) {
    // Cancelling wakes the keepalive from its wait. It must be joined before returning, since it
    // uses the raw socket pointer and destroying a joinable std::thread terminates the process.
    stop_stream();
    keepalive.join();
    return started.error();
  }
  // tunnelConn registers its own callback on stream_ctx. If the context ends in between, that
  // registration closes the stream at once.
  stream_end.reset();
  ws->SetReadLimit(0);
  return std::unique_ptr<ssh::Stream>(
      new tunnelConn(std::move(ws), stream_ctx, stop_stream, std::move(keepalive)));
}

Result<std::unique_ptr<ssh::Stream>> Client::DialWithin(const Context& ctx, std::string_view base,
                                                        std::string_view target, Duration limit,
                                                        crypto::ByteView device_key) const {
  if (device_key.size() != kPrivateKeySize) return Unreachable("缺少本机设备密钥");
  // A limit of 30 s or 0 becomes 10 s, while 3 s is kept.
  if (limit <= Duration::zero() || limit > kHandshakeLimit) limit = kHandshakeLimit;

  const CancelableContext dial = WithTimeout(ctx, limit);
  const Context& dial_ctx = dial.context;
  auto opened = Open(dial_ctx, RoleURL(base, "dial", target));
  if (!opened) return opened.error();
  std::unique_ptr<WebSocket> ws = std::move(*opened);
  WebSocket* socket = ws.get();
  {
    Context::Registration dial_end = dial_ctx.on_done([socket] { socket->Close(); });
    auto interrupted = [&dial_ctx](const Error& failure) {
      const Error cause = Explain(dial_ctx, failure);
      return Unreachable(Sprintf("中继连接认证中断：%v", cause), cause);
    };

    const crypto::ByteView public_key = device_key.subspan(32);
    if (auto sent = ws->Write(MessageType::kBinary, public_key); !sent) {
      return interrupted(sent.error());
    }
    // Read without ReadExplained because interrupted() already applies Explain.
    auto challenge = ws->ReadMessage();
    if (!challenge) return interrupted(challenge.error());
    if (!IsChallenge(challenge)) return Unreachable("无法识别中继连接协议");

    auto proof = protocol::DialProof(device_key, target, challenge->data);
    if (!proof) return Unreachable("缺少本机设备密钥");
    if (auto sent = ws->Write(MessageType::kBinary, *proof); !sent) {
      return interrupted(sent.error());
    }
    if (auto status = CheckStatus(ReadExplained(*ws, dial_ctx), kStatusStart, WallNow()); !status) {
      return status.error();
    }
  }
  // dial_end went out of scope above, so this cancel leaves the socket open. The stream follows
  // ctx from here on, with no keepalive thread.
  dial.cancel();
  ws->SetReadLimit(0);
  return std::unique_ptr<ssh::Stream>(new tunnelConn(std::move(ws), ctx, {}, {}));
}

}  // namespace tovix::tunnel
