// Machine-readable error codes, their Chinese texts, and the retry rule of every dialling
// loop.
//
// A protocol error is a tovix::Error carrying a code (WithCode), optionally a retry-after
// delay and a wrapped cause. Its text is fixed when it is built (NewError), first match
// wins: the explicit message; for rate_limited with a delay, RateLimitedMessage; the
// table's text for the code; the cause's text; the code itself.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovix::protocol {

// A machine-readable error code ("relay_busy", ...). Codes travel beside the texts.
using Code = std::string;

inline constexpr std::string_view kCodeRelayUnreachable = "relay_unreachable";
inline constexpr std::string_view kCodeRelayBusy = "relay_busy";
inline constexpr std::string_view kCodeRelayFull = "relay_full";
inline constexpr std::string_view kCodePeerOffline = "peer_offline";
inline constexpr std::string_view kCodeAuthRejected = "auth_rejected";
inline constexpr std::string_view kCodeCodeInvalid = "code_invalid";
inline constexpr std::string_view kCodeRateLimited = "rate_limited";
inline constexpr std::string_view kCodeUpgradeRequired = "upgrade_required";
inline constexpr std::string_view kCodeCooldown = "cooldown";

// The table's text for `code`, or empty for a code not in the table.
std::string_view Message(std::string_view code);

// "请求过于频繁，请 %d 秒后再试" with the delay in whole seconds rounded up (at least 1);
// the table's rate_limited text for a delay <= 0.
std::string RateLimitedMessage(std::chrono::nanoseconds delay);

// A protocol error: code, optional message, retry-after and cause; the text as above.
Error NewError(std::string_view code, std::string_view message = {},
               std::chrono::nanoseconds retry_after = std::chrono::nanoseconds(0),
               std::optional<Error> cause = std::nullopt);

// The code and retry-after of the first coded error in the chain (empty / 0 when none).
using tovix::CodeOf;
using tovix::RetryAfterOf;

// Wraps `error` as a transient connection error: same text, cause reachable, worth a
// retry.
Error TemporaryConnection(Error error);

// Whether a failed connection attempt is worth another try. First match wins:
// cancellation anywhere in the chain: no (it wins over everything); rate_limited: no;
// a transient connection error, a timeout (network or deadline) or a temporary name
// resolution failure: yes; end of stream, expected or not: yes; a system error of a
// lost or refused connection: yes; anything else: no.
bool CanRetryConnection(const Error& error);

// The errno values of a lost or refused connection on this platform (connection reset,
// connection refused, network unreachable, host unreachable, network down).
std::span<const int> ConnectionErrnos();

// The Windows socket error numbers of the same conditions (WSAENETDOWN 10050,
// WSAENETUNREACH 10051, WSAECONNRESET 10054, WSAECONNREFUSED 10061, WSAEHOSTUNREACH
// 10065), kept in the rule for errors that carry them.
std::span<const int> WindowsConnectionErrors();

}  // namespace tovix::protocol
