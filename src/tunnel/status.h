// The relay's status words and the opening-handshake failures, as coded errors.
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"
#include "tunnel/websocket.h"

namespace tovix::tunnel {

inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusStart = "start";
inline constexpr std::string_view kStatusBusy = "busy";
inline constexpr std::string_view kStatusFull = "full";
inline constexpr std::string_view kStatusOffline = "offline";
inline constexpr std::string_view kStatusRateLimited = "rate_limited";

// Checks a status message read from the relay against the `expected` word ("ready" or
// "start"). A read failure (`received` holds an error) gives relay_unreachable
// "等待中继响应失败：%v"; the other words give their codes; anything else gives
// relay_unreachable "无法识别中继响应". `now` reads the date form of a rate_limited delay.
Result<void> CheckStatus(const Result<Message>& received, std::string_view expected,
                         std::chrono::system_clock::time_point now);

// The error of a failed opening handshake: rate_limited for a 429 response (with its
// Retry-After), else relay_unreachable "无法连接中继：%v", wrapped as a transient
// connection error when the response was 502, 503 or 504.
Error HandshakeError(const Error& cause, const RefusedUpgrade& refused,
                     std::chrono::system_clock::time_point now);

}  // namespace tovix::tunnel
