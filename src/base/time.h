// Timestamps as text: RFC 3339 with up to nine fractional digits, the form every record
// and file of tovix uses (it is Go's RFC3339Nano layout, so files written by either
// implementation read the same).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovix {

// A wall-clock instant with nanosecond precision (about the years 1678 to 2262).
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The offset of local time from UTC at `t`, from the system's time-zone rules (TZ).
std::chrono::seconds LocalUtcOffset(TimePoint t);

// Formats `t` in the local offset: "2006-01-02T15:04:05.999999999+08:00". Trailing zeros
// of the fraction are dropped (no fraction at all for whole seconds); a zero offset is
// written "Z".
std::string FormatRfc3339(TimePoint t);
// The same in a given offset (whole minutes are shown; seconds of the offset are dropped).
std::string FormatRfc3339(TimePoint t, std::chrono::seconds utc_offset);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with 1 to 9 fractional digits
// and any offset. Fails on anything else, on impossible dates and times, and on instants
// outside the range of TimePoint.
Result<TimePoint> ParseRfc3339(std::string_view text);

}  // namespace tovix
