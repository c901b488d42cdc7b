// The guard that ends the children's sessions when this process dies first. A job's
// processes live in a session of their own, which this process kills when the job ends; if
// this process is killed instead, they would live on under init. The guard is the small
// process that kills them then.
//
// One guard serves every session of this process: it is forked once (a fork of a large,
// multi-threaded process costs milliseconds of page-table copying and copy-on-write faults
// afterwards, too much to pay for each job) and told each session's leader when the session
// starts and when this process has ended it. It lives in an address space of its own, so
// whatever ends this process (SIGKILL, a crash, the out-of-memory killer) leaves it running.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "winjob/spawn.h"

namespace tovix::winjob {
namespace {

// One message to the guard: a session's leader, added or ended. Messages are sent whole
// under the keeper's lock, so they never interleave on the stream.
enum class Op : std::int32_t { kAdd = 1, kRemove = 2 };
struct Message {
  Op op;
  pid_t leader;
};

// The leaders the guard watches, in memory it maps itself (a child forked from a
// multi-threaded process may not allocate).
struct LeaderTable {
  pid_t* items = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;

  void Add(pid_t leader) {
    if (size == capacity) {
      const std::size_t bigger = capacity == 0 ? 1024 : capacity * 2;
      void* grown = items == nullptr
                        ? ::mmap(nullptr, bigger * sizeof(pid_t), PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                        : ::mremap(items, capacity * sizeof(pid_t), bigger * sizeof(pid_t),
                                   MREMAP_MAYMOVE);
      // Out of memory: the session goes unguarded rather than the guard failing the rest.
      if (grown == MAP_FAILED) return;
      items = static_cast<pid_t*>(grown);
      capacity = bigger;
    }
    items[size++] = leader;
  }

  void Remove(pid_t leader) {
    for (std::size_t i = 0; i < size; ++i) {
      if (items[i] == leader) {
        items[i] = items[--size];
        return;
      }
    }
  }
};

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
[[noreturn]] void RunGuard(int fd) {
  // Keep nothing but our end of the socket: copies of this process's sockets, pipes and
  // the previous guard's socket would keep their peers from ever seeing the end of the stream.
  bool closed = fd == 0 || ::close_range(0, static_cast<unsigned>(fd) - 1, 0) == 0;
  closed = ::close_range(static_cast<unsigned>(fd) + 1, UINT_MAX, 0) == 0 && closed;
  struct rlimit limit {};
  if (!closed && ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // A kernel without close_range: one by one, up to the descriptor limit.
    for (rlim_t other = 0; other < limit.rlim_cur && other < INT_MAX; ++other) {
      if (static_cast<int>(other) != fd) ::close(static_cast<int>(other));
    }
  }
  // Every signal stays blocked (the mask was filled before fork): a Ctrl-C, hang-up or
  // SIGTERM sent to this process's group must not take the guard with it, and none of this
  // process's handlers may run here.
  LeaderTable leaders;
  for (;;) {
    Message message{};
    // The end of the stream: the only writer, this process, is gone.
    if (!ReadFull(fd, &message, sizeof message)) break;
    if (message.leader <= 0) continue;
    if (message.op == Op::kAdd) leaders.Add(message.leader);
    if (message.op == Op::kRemove) leaders.Remove(message.leader);
  }
  for (std::size_t i = 0; i < leaders.size; ++i) KillSession(leaders.items[i]);
  ::_exit(0);
}

// The guard's socket and process.
struct ForkedGuard {
  int fd = -1;
  pid_t pid = -1;
};

Result<ForkedGuard> ForkGuard() {
  // A socket rather than a pipe: messages are sent with MSG_NOSIGNAL, so a guard that was
  // killed by someone costs an error, not a SIGPIPE. Close-on-exec keeps our end out of
  // every program this process starts.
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

// Sends the whole message (a busy guard's full socket makes this wait); false once the
// guard's end is closed.
bool Send(int fd, Message message) {
  const auto* at = reinterpret_cast<const char*>(&message);
  std::size_t left = sizeof message;
  while (left > 0) {
    ssize_t sent = ::send(fd, at, left, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += sent;
    left -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The one guard of this process and the sessions it was told about. Created on first use
// and kept for the life of the process. All members are guarded by `mu_`; a message is
// sent under it too, so the guard learns of each session in the order this process
// started and ended them.
//
// A guard that died (someone killed it) is noticed on the next message: a new one is forked
// and told every session still running. A child forked from this process must not use this
// process's guard: the fork handlers give it a fresh keeper on first use and close its copy
// of the socket (a copy would keep the guard from ever seeing this process end).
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

  // The guard now watches `leader`'s session.
  Result<void> Add(pid_t leader) {
    std::lock_guard lock(mu_);
    live_.push_back(leader);
    if (fd_ >= 0 && Send(fd_, {Op::kAdd, leader})) return {};
    // No guard yet, or it died: a new one learns every live session, this one included.
    if (Result<void> restarted = RestartLocked(); !restarted) {
      live_.pop_back();
      return restarted.error();
    }
    return {};
  }

  // The guard forgets `leader`'s session. True when it was told; false when it could not
  // be (it died, and a new one is not told about this session).
  bool Remove(pid_t leader) {
    std::lock_guard lock(mu_);
    auto found = std::find(live_.begin(), live_.end(), leader);
    if (found == live_.end()) return false;
    *found = live_.back();
    live_.pop_back();
    if (fd_ >= 0 && Send(fd_, {Op::kRemove, leader})) return true;
    // The guard is gone: collect it, and leave the sessions still running to a new one.
    if (!live_.empty()) {
      (void)RestartLocked();
    } else {
      DropLocked();
    }
    return false;
  }

 private:
  GuardKeeper() = default;

  // Ends and collects a guard that cannot be told any more. It may still live (its socket
  // broke some other way): it must not act on what it was told, since the next guard takes
  // over every live session. It is our child and not yet reaped, so its id cannot belong to
  // anyone else.
  void DropLocked() {
    if (fd_ < 0) return;
    ::kill(pid_, SIGKILL);
    ::close(fd_);
    fd_ = -1;
    socket_fd_.store(-1);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // Replaces a guard that cannot be told any more by a new one that watches `live_`.
  Result<void> RestartLocked() {
    DropLocked();
    Result<ForkedGuard> forked = ForkGuard();
    if (!forked) return forked.error();
    for (pid_t leader : live_) {
      if (!Send(forked->fd, {Op::kAdd, leader})) {
        ::close(forked->fd);
        while (::waitpid(forked->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return SystemError(EPIPE, "start guard");
      }
    }
    fd_ = forked->fd;
    pid_ = forked->pid;
    socket_fd_.store(fd_);
    return {};
  }

  static void BeforeFork() { instance_mu_.lock(); }
  static void AfterForkInParent() { instance_mu_.unlock(); }
  // Runs in every forked child, guards included: system calls and plain stores only. The
  // inherited keeper is left behind untouched (its lock may be held by a thread that does
  // not exist here).
  static void AfterForkInChild() {
    if (GuardKeeper* inherited = instance_.exchange(nullptr)) {
      int fd = inherited->socket_fd_.load();
      if (fd >= 0) ::close(fd);
    }
    instance_mu_.unlock();
  }

  static inline std::mutex instance_mu_;
  static inline std::atomic<GuardKeeper*> instance_{nullptr};

  std::mutex mu_;
  int fd_ = -1;
  pid_t pid_ = -1;
  std::atomic<int> socket_fd_{-1};  // fd_, for a forked child to close
  std::vector<pid_t> live_;         // sessions started and not yet ended
};

}  // namespace

OrphanGuard::OrphanGuard(OrphanGuard&& other) noexcept
    : leader_(std::exchange(other.leader_, -1)) {}

OrphanGuard& OrphanGuard::operator=(OrphanGuard&& other) noexcept {
  if (this != &other) {
    (void)Release();
    leader_ = std::exchange(other.leader_, -1);
  }
  return *this;
}

Result<OrphanGuard> OrphanGuard::Start(pid_t leader) {
  if (Result<void> added = GuardKeeper::Instance().Add(leader); !added) return added.error();
  return OrphanGuard(leader);
}

bool OrphanGuard::Release() {
  if (leader_ < 0) return false;
  const bool told = GuardKeeper::Instance().Remove(leader_);
  leader_ = -1;
  return told;
}

}  // namespace tovix::winjob
