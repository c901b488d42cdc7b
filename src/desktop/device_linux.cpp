/*
 * Finds the running executable through /proc/self/exe and takes the console program's path from
 * the folder that holds it.
 */
#include <unistd.h>

#include <climits>
#include <string>

#include "desktop/device.h"

namespace tovix::desktop {

std::string programPath() {
  char buffer[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string consoleCommandPath() {
  const std::string self = programPath();
  const std::size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/tovix";
}

}  // namespace tovix::desktop
