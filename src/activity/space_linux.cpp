/*
 * Measures free space with statvfs, counting f_bavail, the blocks open to unprivileged users, in
 * f_frsize units: 1000 blocks of 4096 give 4096000 bytes.
 */
#include <sys/statvfs.h>

#include <cerrno>

#include "activity/space.h"

namespace tovix::activity {

SpaceProbe VolumeSpaceProbe(std::string root) {
  return [root = std::move(root)]() -> Result<std::uint64_t> {
    struct statvfs st {};
    if (::statvfs(root.c_str(), &st) != 0) return SystemError(errno, "statvfs " + root);
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  };
}

}  // namespace tovix::activity
