/*
 * Asks gethostname for the name; a failed call becomes an empty optional.
 */
#include <unistd.h>

#include <climits>

#include "host/computer_name.h"

namespace tovix::host {

std::optional<std::string> ComputerName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer) != 0) return std::nullopt;
  // POSIX does not promise a terminator when the name is cut.
  buffer[HOST_NAME_MAX] = '\0';
  return std::string(buffer);
}

}  // namespace tovix::host
