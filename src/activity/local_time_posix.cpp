/*
 * Uses the reentrant localtime_r, so concurrent callers do not share a result buffer.
 */
#include "activity/local_time.h"

namespace tovix::activity {

std::optional<std::tm> localCalendar(std::time_t seconds) {
  std::tm tm{};
  if (::localtime_r(&seconds, &tm) == nullptr) return std::nullopt;
  return tm;
}

}  // namespace tovix::activity
