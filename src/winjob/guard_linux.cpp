// The guard that ends a child's session when this process dies first. A job's processes
// live in a session of their own, which this process kills when the job ends; if this
// process is killed instead, they would live on under init. The guard is the small process
// that kills them then.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "winjob/spawn.h"

namespace tovix::winjob {
namespace {

// The guard's exit status: released by this process, or ended the session itself; a spare
// that was never given a session exits with kUnused.
constexpr int kReleased = 0;
constexpr int kKilledSession = 1;
constexpr int kUnused = 2;

// Reads exactly `size` bytes; false at the end of the stream or on an error.
bool ReadFull(int fd, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The body of the guard. This process is multi-threaded, so after fork() only system calls
// are safe here: no allocation, no stdio, no C++ library (KillSession keeps to that too).
// A guard is forked before it is needed: it first learns the session's leader from the
// socket, then waits for the release byte.
[[noreturn]] void RunGuard(int release_fd) {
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
  pid_t leader = 0;
  if (!ReadFull(release_fd, &leader, sizeof leader) || leader <= 0) ::_exit(kUnused);
  char byte = 0;
  if (ReadFull(release_fd, &byte, 1)) ::_exit(kReleased);
  // The end of the stream without a byte: the only writer, this process, is gone.
  KillSession(leader);
  ::_exit(kKilledSession);
}

struct ForkedGuard {
  int fd = -1;
  pid_t pid = -1;
};

Result<ForkedGuard> ForkGuard() {
  // A socket rather than a pipe: the leader and the release byte are sent with
  // MSG_NOSIGNAL, so a guard that was killed by someone costs an error, not a SIGPIPE.
  // Close-on-exec keeps our end out of every program this process starts.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return SystemError(errno, "guard socket");
  }
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) RunGuard(ends[1]);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return SystemError(fork_errno, "start guard");
  }
  return ForkedGuard{ends[0], pid};
}

bool SendAll(int fd, const void* data, std::size_t size) {
  ssize_t sent;
  do {
    sent = ::send(fd, data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(size);  // a few bytes into an empty socket: all or none
}

void Reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Keeps one guard forked ahead of need and reaps released ones, on a thread of its own, so
// that starting and ending a job waits neither for a fork of this (possibly large) process
// nor for a guard to be scheduled. Created on first use and kept for the life of the
// process: its thread ends with the process, and a spare guard then sees the end of its
// stream before any leader and exits. All members are guarded by `mu_`.
//
// A child forked from this process has no keeper thread and must not hand out this
// process's spare: the fork handlers give it a fresh keeper on first use and close its copy
// of the spare's socket (a copy would keep the guard from ever seeing this process end).
class GuardKeeper {
 public:
  static GuardKeeper& Instance() {
    if (GuardKeeper* keeper = instance_.load(std::memory_order_acquire)) return *keeper;
    std::lock_guard lock(instance_mu_);
    if (instance_.load(std::memory_order_relaxed) == nullptr) {
      static const int registered = ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
      (void)registered;
      instance_.store(new GuardKeeper, std::memory_order_release);  // never destroyed
    }
    return *instance_.load(std::memory_order_relaxed);
  }

  // A guard not yet given a session: the spare when there is one, else one forked now.
  Result<ForkedGuard> Take() {
    std::optional<ForkedGuard> spare;
    {
      std::lock_guard lock(mu_);
      spare = std::exchange(spare_, std::nullopt);
      spare_fd_.store(-1);
      want_spare_ = true;
    }
    changed_.notify_one();
    if (spare) return *spare;
    return ForkGuard();
  }

  // `pid` was released (or its socket closed): it exits by itself; collect it.
  void Collect(pid_t pid) {
    {
      std::lock_guard lock(mu_);
      released_.push_back(pid);
    }
    changed_.notify_one();
  }

 private:
  GuardKeeper() : thread_([this] { Run(); }) {}

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [this] { return !released_.empty() || (want_spare_ && !spare_); });
      std::vector<pid_t> released = std::exchange(released_, {});
      const bool fork_spare = want_spare_ && !spare_;
      lock.unlock();
      for (pid_t pid : released) Reap(pid);
      std::optional<ForkedGuard> forked;
      if (fork_spare) {
        if (Result<ForkedGuard> made = ForkGuard()) forked = *made;
      }
      lock.lock();
      if (forked) {
        spare_ = forked;
        spare_fd_.store(forked->fd);
      }
      // A failed fork is retried only on the next demand, never in a loop.
      if (fork_spare) want_spare_ = false;
    }
  }

  static void BeforeFork() { instance_mu_.lock(); }
  static void AfterForkInParent() { instance_mu_.unlock(); }
  // Runs in every forked child, guards included: system calls and plain stores only. The
  // inherited keeper is left behind untouched (its lock may be held by a thread that does
  // not exist here).
  static void AfterForkInChild() {
    if (GuardKeeper* inherited = instance_.exchange(nullptr)) {
      int fd = inherited->spare_fd_.load();
      if (fd >= 0) ::close(fd);
    }
    instance_mu_.unlock();
  }

  static inline std::mutex instance_mu_;
  static inline std::atomic<GuardKeeper*> instance_{nullptr};

  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<ForkedGuard> spare_;
  std::atomic<int> spare_fd_{-1};  // the spare's socket, for a forked child to close
  bool want_spare_ = false;
  std::vector<pid_t> released_;
  std::jthread thread_;
};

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
  GuardKeeper& keeper = GuardKeeper::Instance();
  // A spare that died (someone killed it) cannot take the leader: fork a fresh one then.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<ForkedGuard> guard = attempt == 0 ? keeper.Take() : ForkGuard();
    if (!guard) return guard.error();
    if (SendAll(guard->fd, &leader, sizeof leader)) return OrphanGuard(guard->fd, guard->pid);
    ::close(guard->fd);
    keeper.Collect(guard->pid);
  }
  return SystemError(EPIPE, "start guard");
}

bool OrphanGuard::Release() {
  if (pid_ < 0) return false;
  char byte = 1;
  const bool sent = SendAll(release_fd_, &byte, 1);
  ::close(release_fd_);
  // The guard reads the byte before it could see the end of the stream, so from here on it
  // never signals anything: it may be collected later, off the caller's path.
  GuardKeeper::Instance().Collect(pid_);
  release_fd_ = -1;
  pid_ = -1;
  return sent;
}

}  // namespace tovix::winjob
