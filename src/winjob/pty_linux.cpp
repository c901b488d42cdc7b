// Terminal sessions on Linux: a pseudo-terminal whose slave side is the controlling
// terminal of an interactive login shell in a new session. Closing the session hangs up
// the shell's process group and then kills it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "winjob/runner.h"
#include "winjob/spawn.h"
#include "winjob/texts.h"

namespace tovix::winjob {
namespace {

// How long a hung-up shell may take to end before the group is killed.
constexpr int kHangupGraceMillis = 100;

Error ClosedError() {
  return Error("file already closed");
}

// Accepts null so that a getenv result can be passed in unchecked.
bool IsExecutable(const char* path) {
  return path != nullptr && path[0] == '/' && ::access(path, X_OK) == 0;
}

std::string TerminalShell() {
  if (const char* shell = std::getenv("SHELL"); IsExecutable(shell)) return shell;
  if (IsExecutable("/bin/bash")) return "/bin/bash";
  return "/bin/sh";
}

struct winsize WindowSize(protocol::PTYSize size) {
  protocol::PTYSize normal = size.Normalized();
  struct winsize ws {};
  ws.ws_col = normal.cols;
  ws.ws_row = normal.rows;
  return ws;
}

// Read and Write may block in one thread while another calls Close, so mu_ is never held across a
// read, a write or a poll. The descriptors stay open until the destructor, so a call still
// returning after Close cannot hit a reused number; no call may be running when the object is
// destroyed.
class PosixPTY final : public protocol::PTYSession {
 public:
  PosixPTY(int master, int closed_event, int pidfd, pid_t pid, OrphanGuard orphan)
      : master_(master),
        closed_event_(closed_event),
        pidfd_(pidfd),
        pid_(pid),
        orphan_(std::move(orphan)) {}

  ~PosixPTY() override {
    (void)Close();
    {
      std::lock_guard lock(mu_);
      // Nobody waited: the group is dead after Close; collect the leader.
      if (!reaped_) (void)ReapLocked();
    }
    ::close(master_);
    ::close(closed_event_);
    ::close(pidfd_);
  }

  // Tries the read first and polls only on EAGAIN. The closed state is checked on each pass, so
  // output still pending after Close is not delivered.
  tovix::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (closed()) return ClosedError();
      ssize_t n = ::read(master_, buffer.data(), buffer.size());
      if (n > 0) return static_cast<std::size_t>(n);
      // EIO: every process holding the terminal has ended.
      if (n == 0 || errno == EIO) return EofError();
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return SystemError(errno, "read terminal");
      if (auto waited = WaitFor(POLLIN); !waited) return waited.error();
    }
  }

  // Loops over short writes until all the data is taken, so success means the full size. An error
  // part way does not tell how much was written.
  tovix::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::size_t written = 0;
    while (written < data.size()) {
      if (closed()) return ClosedError();
      ssize_t n = ::write(master_, data.data() + written, data.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return SystemError(errno, "write terminal");
      if (auto waited = WaitFor(POLLOUT); !waited) return waited.error();
    }
    return written;
  }

  // The kernel tells the terminal's foreground process group about a changed size with SIGWINCH.
  tovix::Result<void> Resize(std::uint16_t cols, std::uint16_t rows) override {
    struct winsize ws = WindowSize(protocol::PTYSize{cols, rows});
    std::lock_guard lock(mu_);
    if (closed_) return ClosedError();
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return SystemError(errno, "resize terminal");
    return Ok();
  }

  // Runs once: hang up, wake blocked callers, allow a short grace, then kill. Callers that arrive
  // meanwhile wait in call_once until the kill is done.
  tovix::Result<void> Close() override {
    std::call_once(close_once_, [this] {
      {
        // The lock is dropped before the grace period below, so that other calls can see closed_
        // without waiting for it. Once the leader is reaped its id may belong to another process,
        // hence the test of reaped_.
        std::lock_guard lock(mu_);
        closed_ = true;
        if (!reaped_) SignalGroup(pid_, SIGHUP);
      }
      // Nothing reads this event, so it stays readable and wakes every present and later WaitFor.
      std::uint64_t one = 1;
      (void)!::write(closed_event_, &one, sizeof one);
      // The pidfd turns readable when the shell ends: one that exits after 20 ms ends the wait
      // then, a stubborn one after 100 ms.
      struct pollfd exited = {pidfd_, POLLIN, 0};
      while (::poll(&exited, 1, kHangupGraceMillis) < 0 && errno == EINTR) {
      }
      // The kill is sent even if the shell has exited, because other processes of its session may
      // remain. An unreaped leader still holds its id.
      std::lock_guard lock(mu_);
      if (!reaped_) KillSession(pid_);
    });
    return Ok();
  }

  // The first caller does the waiting; later ones get the stored result, since a process can be
  // reaped only once.
  protocol::Result Wait() override {
    std::call_once(wait_once_, [this] { result_ = WaitOnce(); });
    return result_;
  }

 private:
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Blocks until the terminal is ready for `events` or the session is closed.
  tovix::Result<void> WaitFor(short events) {
    struct pollfd fds[2] = {{master_, events, 0}, {closed_event_, POLLIN, 0}};
    // An interrupted poll leaves revents at 0 and returns Ok, and the caller's loop simply tries
    // again. A hang-up also returns Ok, and the next read or write reports it.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return SystemError(errno, "poll terminal");
    if ((fds[1].revents & POLLIN) != 0) return ClosedError();
    return Ok();
  }

  // Waits for the shell, ends the session, then reaps. WNOWAIT keeps the ended shell as a zombie,
  // so Close can still signal by its id.
  protocol::Result WaitOnce() {
    protocol::Result result;
    siginfo_t info{};
    int waited;
    do {
      waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (waited < 0 && errno == EINTR);
    // Saved now because the calls in Close may change errno.
    int wait_errno = waited < 0 ? errno : 0;
    (void)Close();
    int status = 0;
    {
      std::lock_guard lock(mu_);
      int reap_errno = ReapLocked(&status);
      if (wait_errno == 0) wait_errno = reap_errno;
    }
    // Without a status the code would read as 0, a success, so a failed wait gets an error and a
    // reason of its own.
    if (wait_errno != 0) {
      result.code = 126;
      result.error = Sprintf(Texts().terminal_wait_failed, SystemError(wait_errno, "waitid"));
      result.reason = protocol::kReasonResultUnknown;
      return result;
    }
    result.code = static_cast<std::uint32_t>(ExitCodeOf(status));
    return result;
  }

  // After Close: releases the session's guard, then reaps the leader (in that order, so
  // that the guard never signals a reused id). Returns the wait's errno, 0 on success.
  int ReapLocked(int* status = nullptr) {
    orphan_.Release();
    pid_t reaped;
    do {
      reaped = ::waitpid(pid_, status, 0);
    } while (reaped < 0 && errno == EINTR);
    // Set even when waitpid failed, so that nothing signals or waits for this id again.
    reaped_ = true;
    return reaped < 0 ? errno : 0;
  }

  const int master_;
  const int closed_event_;
  const int pidfd_;
  const pid_t pid_;
  std::mutex mu_;
  OrphanGuard orphan_;   // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  bool reaped_ = false;  // guarded by mu_
  // Two flags are needed: WaitOnce calls Close while wait_once_ is still running, and a shared
  // flag would deadlock.
  std::once_flag close_once_;
  std::once_flag wait_once_;
  protocol::Result result_;
};

// Closes the descriptors it holds unless released.
struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace

// The context is checked only on entry; cancelling it later does not end the session. Each early
// return closes the descriptors opened so far through `owned`.
Result<std::unique_ptr<protocol::PTYSession>> Runner::StartPTY(
    const Context& ctx, const protocol::PTYRequest& request) {
  if (std::optional<Error> over = ctx.err()) return *over;
  struct winsize ws = WindowSize(protocol::PTYSize{request.cols, request.rows});
  std::string dir = request.dir.empty() ? homeDirectory() : request.dir;
  // This also catches the empty string homeDirectory returns when it finds nothing.
  if (dir.empty() || dir.front() != '/') return Error(std::string(Texts().directory_not_absolute));

  Descriptors owned;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Errorf(Texts().terminal_create_failed, SystemError(errno, "openpt"));
  owned.fds.push_back(master);
  char slave_name[128];
  // The slave cannot be opened until it is unlocked. The size is set before the shell starts, so
  // the shell sees it from the beginning.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, slave_name, sizeof slave_name) != 0 ||
      ::ioctl(master, TIOCSWINSZ, &ws) != 0) {
    return Errorf(Texts().terminal_create_failed, SystemError(errno, "openpt"));
  }
  int closed_event = ::eventfd(0, EFD_CLOEXEC);
  if (closed_event < 0)
    return Errorf(Texts().terminal_create_failed, SystemError(errno, "eventfd"));
  owned.fds.push_back(closed_event);

  SpawnSpec spawn{.args = {TerminalShell(), "-l", "-i"},
                  .dir = dir,
                  .fds = {},
                  .terminal = slave_name,
                  .env = {"TERM=xterm-256color"}};
  Result<Spawned> child = Spawn(spawn);
  if (!child) return Errorf(Texts().terminal_start_failed, child.error());
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0));
  if (pidfd < 0) {
    // No PosixPTY exists yet to clean up, so the same order is kept by hand: kill, release the
    // guard, reap. The error is built first because these calls may change errno.
    Error error = SystemError(errno, "pidfd_open");
    KillSession(child->pid);
    child->guard.Release();
    while (::waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Errorf(Texts().terminal_start_failed, error);
  }
  // Read and Write rely on EAGAIN to reach WaitFor, where Close can wake them; a blocking
  // descriptor would hold them in the system call.
  int flags = ::fcntl(master, F_GETFL);
  ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  // From here the descriptors belong to the PosixPTY, whose destructor closes them; leaving them
  // in `owned` would close them twice.
  owned.fds.clear();
  return std::unique_ptr<protocol::PTYSession>(
      std::make_unique<PosixPTY>(master, closed_event, pidfd, child->pid, std::move(child->guard)));
}

}  // namespace tovix::winjob
