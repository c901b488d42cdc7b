/*
 * Uses flock on an open descriptor as the single-instance mark: the InstanceLock owns the
 * descriptor, and closing it gives up the lock. The file itself stays on disk, so its existence
 * says nothing about a running App.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/error.h"
#include "instance_lock.h"

namespace tovix::app {

Result<InstanceLock> InstanceLock::Take(const std::string& runtime_dir) {
  const std::string path = runtime_dir + "/tovix.Windows.v1.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SystemError(errno, "open " + path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Error(std::string(kAlreadyRunning));
    return SystemError(err, "lock " + path);
  }
  return InstanceLock(fd);
}

// The source is left with -1, so its destructor does not close the descriptor and drop the lock.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tovix::app
