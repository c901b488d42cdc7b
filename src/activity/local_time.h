// The local calendar for the views' time stamps, from the system's time-zone rules (TZ).
// Implemented per platform (local_time_posix.cpp). Safe on any thread.
#pragma once

#include <ctime>
#include <optional>

namespace tovix::activity {

// The calendar fields of `seconds` since the epoch in local time; nullopt when the system
// cannot convert it.
std::optional<std::tm> localCalendar(std::time_t seconds);

}  // namespace tovix::activity
