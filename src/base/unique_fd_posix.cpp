/*
 * Closes the owned descriptor on reassignment, reset or an explicit Close().
 */
#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace tovix {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<void> UniqueFd::Close() {
  if (fd_ < 0) return Ok();
  // Cleared before closing, so that even after an error the destructor does not close the same
  // number again, which may by then belong to another file.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return SystemError(errno, "close");
  return Ok();
}

}  // namespace tovix
