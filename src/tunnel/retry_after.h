// Retry-After values, as relays send them in an HTTP header or after a "rate_limited"
// status word.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tovix::tunnel {

// The delay a Retry-After value asks for; 0 means no delay. Spaces around the value are
// ignored. A decimal integer is a number of seconds (0 or less: no delay); anything else
// is read as an HTTP date in one of its three forms (IMF-fixdate, RFC 850, asctime) and
// gives the time from `now` until then when that is positive. Unparseable: no delay.
std::chrono::nanoseconds ParseRetryAfter(std::string_view value,
                                         std::chrono::system_clock::time_point now);

using UnixSeconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

// An HTTP date in any of the three forms, or nothing. Exposed for tests.
std::optional<UnixSeconds> ParseHttpDate(std::string_view text);

}  // namespace tovix::tunnel
