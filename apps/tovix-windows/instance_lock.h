// The lock that keeps a second App of the same user from starting: an exclusive lock on a
// file in the user's runtime directory, held for the life of the process.
#pragma once

#include <string>

#include "base/result.h"

namespace tovix::app {

inline constexpr std::string_view kAlreadyRunning = "tovix 已在运行，请使用现有窗口";

class InstanceLock {
 public:
  // Takes the lock "tovix.Windows.v1.lock" in `runtime_dir`; kAlreadyRunning when another
  // process holds it.
  static Result<InstanceLock> Take(const std::string& runtime_dir);
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tovix::app
