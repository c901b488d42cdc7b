// UniqueFd: the owner of one POSIX file descriptor, closed on destruction. Move-only; not
// thread-safe (one owner at a time). Errors of the closing in the destructor are of no
// interest: the paths that care call Close, or release the descriptor and close it
// themselves.
#pragma once

#include <utility>

#include "base/result.h"

namespace tovix {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; -1 when none.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor, if any, ignoring the result.
  void reset();
  // Closes now and reports a close error ("close: ..."); EINTR counts as closed.
  Result<void> Close();

 private:
  int fd_ = -1;
};

}  // namespace tovix
