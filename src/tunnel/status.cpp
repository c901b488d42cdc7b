/*
 * Turns what the relay answers into coded protocol errors. CheckStatus judges a status word
 * received over an open WebSocket, while HandshakeError judges an HTTP refusal that prevented one
 * from opening. Both read rate-limit delays through ParseRetryAfter, with the caller supplying the
 * current time for date values.
 */
#include "tunnel/status.h"

#include "protocol/errors.h"
#include "tunnel/retry_after.h"

namespace tovix::tunnel {

namespace protocol = tovix::protocol;

Result<void> CheckStatus(const Result<Message>& received, std::string_view expected,
                         std::chrono::system_clock::time_point now) {
  if (!received) {
    return protocol::NewError(protocol::kCodeRelayUnreachable,
                              Sprintf("等待中继响应失败：%v", received.error()), {},
                              received.error());
  }
  const Message& message = *received;
  const std::string_view unknown = "无法识别中继响应";
  if (message.type != MessageType::kText) {
    return protocol::NewError(protocol::kCodeRelayUnreachable, unknown);
  }
  const std::string_view word = crypto::AsText(message.data);
  // Only an exact match succeeds, so a start word received while ready is expected ends as
  // unrecognised below.
  if (word == expected) return Ok();
  if (word == kStatusBusy) return protocol::NewError(protocol::kCodeRelayBusy);
  if (word == kStatusFull) return protocol::NewError(protocol::kCodeRelayFull);
  if (word == kStatusOffline) return protocol::NewError(protocol::kCodePeerOffline);
  // Matched as a prefix because a delay may follow: "rate_limited 30" leaves " 30", which parses
  // to 30 s. The bare word leaves nothing and gives a delay of 0.
  if (word.substr(0, kStatusRateLimited.size()) == kStatusRateLimited) {
    const auto delay = ParseRetryAfter(word.substr(kStatusRateLimited.size()), now);
    return protocol::NewError(protocol::kCodeRateLimited, protocol::RateLimitedMessage(delay),
                              delay);
  }
  return protocol::NewError(protocol::kCodeRelayUnreachable, unknown);
}

Error HandshakeError(const Error& cause, const RefusedUpgrade& refused,
                     std::chrono::system_clock::time_point now) {
  if (refused.status == 429) {
    const auto delay = ParseRetryAfter(refused.retry_after, now);
    return protocol::NewError(protocol::kCodeRateLimited, protocol::RateLimitedMessage(delay),
                              delay, cause);
  }
  Error error = protocol::NewError(
      protocol::kCodeRelayUnreachable,
      Sprintf("%s：%v", protocol::Message(protocol::kCodeRelayUnreachable), cause), {}, cause);
  // These gateway and availability statuses get the temporary marking; another status, such as
  // 404, returns the plain unreachable error.
  if (refused.status == 502 || refused.status == 503 || refused.status == 504) {
    return protocol::TemporaryConnection(std::move(error));
  }
  return error;
}

}  // namespace tovix::tunnel
