// Relay addresses. A normalised relay URL is "wss://" + host[:port] + a path of zero or
// more segments of A-Z a-z 0-9 . _ -, without a trailing "/", user information, query or
// fragment. Users may type "https" or "wss" in any letter case. A relay list holds 1 to 4
// distinct URLs, the first being the primary.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovix::protocol {

inline constexpr std::size_t kMaxRelayURLs = 4;

// The normalised URL, or the error "请输入中继的 HTTPS 地址，例如 " + the example relay.
tovix::Result<std::string> RelayURL(std::string_view text);

// Reads a list separated by newlines, carriage returns, commas or semicolons: each piece
// normalised, duplicates dropped, order kept. Fails on the first bad piece, on more than
// four distinct URLs ("最多配置 4 个主备中继地址"), and when nothing is left.
tovix::Result<std::vector<std::string>> ParseRelayURLs(std::string_view text);

// The URLs joined with ", " (ParseRelayURLs reads it back).
std::string FormatRelayURLs(std::span<const std::string> urls);

}  // namespace tovix::protocol
