// The guard that ends a child's session when this process dies first. A job's processes
// live in a session of their own, which this process kills when the job ends; if this
// process is killed instead, they would live on under init. The guard is the small process
// that kills them then.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "winjob/spawn.h"

namespace tovix::winjob {
namespace {

// The guard's exit status: released by this process, or ended the session itself.
constexpr int kReleased = 0;
constexpr int kKilledSession = 1;

// The body of the guard. This process is multi-threaded, so after fork() only system calls
// are safe here: no allocation, no stdio, no C++ library (KillSession keeps to that too).
[[noreturn]] void RunGuard(int release_fd, pid_t leader) {
  // Keep nothing but our end of the socket: copies of this process's sockets, pipes and
  // other guards' sockets would keep their peers from ever seeing the end of the stream.
  bool closed = release_fd == 0 || ::close_range(0, static_cast<unsigned>(release_fd) - 1, 0) == 0;
  closed = ::close_range(static_cast<unsigned>(release_fd) + 1, UINT_MAX, 0) == 0 && closed;
  struct rlimit limit {};
  if (!closed && ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // A kernel without close_range: one by one, up to the descriptor limit.
    for (rlim_t fd = 0; fd < limit.rlim_cur && fd < INT_MAX; ++fd) {
      if (static_cast<int>(fd) != release_fd) ::close(static_cast<int>(fd));
    }
  }
  // Every signal stays blocked (the mask was filled before fork): a Ctrl-C, hang-up or
  // SIGTERM sent to this process's group must not take the guard with it, and none of this
  // process's handlers may run here.
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(release_fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) ::_exit(kReleased);
  // The end of the stream without a byte: the only writer, this process, is gone.
  KillSession(leader);
  ::_exit(kKilledSession);
}

}  // namespace

OrphanGuard::OrphanGuard(OrphanGuard&& other) noexcept
    : release_fd_(std::exchange(other.release_fd_, -1)), pid_(std::exchange(other.pid_, -1)) {}

OrphanGuard& OrphanGuard::operator=(OrphanGuard&& other) noexcept {
  if (this != &other) {
    (void)Release();
    release_fd_ = std::exchange(other.release_fd_, -1);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Result<OrphanGuard> OrphanGuard::Start(pid_t leader) {
  // A socket rather than a pipe: the release byte is sent with MSG_NOSIGNAL, so a guard
  // that was killed by someone costs an error, not a SIGPIPE. Close-on-exec keeps our end
  // out of every program this process starts.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return SystemError(errno, "guard socket");
  }
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) RunGuard(ends[1], leader);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return SystemError(fork_errno, "start guard");
  }
  return OrphanGuard(ends[0], pid);
}

bool OrphanGuard::Release() {
  if (pid_ < 0) return false;
  char byte = 1;
  ssize_t sent;
  do {
    sent = ::send(release_fd_, &byte, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  ::close(release_fd_);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  release_fd_ = -1;
  pid_ = -1;
  return sent == 1 && waited > 0 && WIFEXITED(status) && WEXITSTATUS(status) == kReleased;
}

}  // namespace tovix::winjob
