// Running one job process on Linux: a new session, pipes with close-on-exec, the input
// texts placed in their pipes before the child starts, output copied as it comes on the
// caller's thread, and SIGKILL to the whole process group when the job ends or is cancelled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "base/unique_fd.h"
#include "winjob/runner.h"
#include "winjob/spawn.h"
#include "winjob/texts.h"

namespace tovix::winjob {
namespace {

// Output is taken from a pipe in pieces of up to this much, so that a busy job costs few
// reads, archive writes and wake-ups of the sender.
constexpr std::size_t kCopyBuffer = 256 * 1024;
// The stdout pipe holds this much (when the system allows), so that a fast writer keeps
// going while the copy archives what it read, and each read finds more.
constexpr int kStdoutPipeSize = 1024 * 1024;
// After the group was killed, at most this much is still taken from a pipe: a process that
// escaped the group must not keep the job alive by writing forever.
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
// Upper bound for an input text placed in a pipe in one piece.
constexpr std::size_t kMaxPipeInput = 1024 * 1024;

using Fd = UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SystemError(errno, "pipe");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// A pipe whose read end yields `text` and then the end of input. The whole text is placed
// in the pipe's buffer before the child exists, so no writer task is needed and a child
// that never reads cannot block or signal us.
Result<Fd> FilledPipe(std::string_view text) {
  if (text.size() > kMaxPipeInput) return Error("input text too large");
  Result<Pipe> pipe = MakePipe();
  if (!pipe) return pipe.error();
  if (!text.empty()) {
    int capacity = ::fcntl(pipe->write.get(), F_GETPIPE_SZ);
    if (capacity >= 0 && static_cast<std::size_t>(capacity) < text.size()) {
      if (::fcntl(pipe->write.get(), F_SETPIPE_SZ, static_cast<int>(text.size())) < 0) {
        return SystemError(errno, "pipe size");
      }
    }
    int flags = ::fcntl(pipe->write.get(), F_GETFL);
    ::fcntl(pipe->write.get(), F_SETFL, flags | O_NONBLOCK);
    while (!text.empty()) {
      ssize_t n = ::write(pipe->write.get(), text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return SystemError(n < 0 ? errno : EAGAIN, "write input");
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return std::move(pipe->read);
}

// One output pipe being copied into its writer.
struct OutputCopy {
  int fd;
  protocol::Writer& writer;
  bool open = true;          // false at the end of the stream or once the writer failed
  std::size_t drained = 0;   // taken after the group was killed
};

// Takes what one read yields from the pipe into its writer. False when nothing was there
// (or the pipe is done); a failing writer stops the copy and its owner cancels the job.
bool CopyOnce(OutputCopy& copy, char* buffer) {
  for (;;) {
    ssize_t n = ::read(copy.fd, buffer, kCopyBuffer);
    if (n > 0) {
      std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(buffer),
                                         static_cast<std::size_t>(n));
      if (!protocol::WriteOnce(copy.writer, data)) copy.open = false;
      return copy.open;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) copy.open = false;
    return false;
  }
}

// Copies both output pipes as output comes until the process behind `pidfd` ends. Runs on
// the caller's thread: a job costs no thread of its own.
void CopyUntilExit(OutputCopy (&copies)[2], int pidfd, char* buffer) {
  for (;;) {
    struct pollfd fds[3] = {{copies[0].open ? copies[0].fd : -1, POLLIN, 0},
                            {copies[1].open ? copies[1].fd : -1, POLLIN, 0},
                            {pidfd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // the caller waits for the process instead
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents != 0) (void)CopyOnce(copies[i], buffer);
    }
    if (fds[2].revents != 0) return;
  }
}

// After the group was killed: takes what is left in the pipes, up to kDrainLimit each, and
// ends even if some escaped process still holds a write end.
void Drain(OutputCopy (&copies)[2], char* buffer) {
  for (OutputCopy& copy : copies) {
    while (copy.open) {
      ssize_t n = ::read(copy.fd, buffer, kCopyBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      copy.drained += static_cast<std::size_t>(n);
      if (copy.drained > kDrainLimit) break;
      std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(buffer),
                                         static_cast<std::size_t>(n));
      if (!protocol::WriteOnce(copy.writer, data)) break;
    }
  }
}

// Kills the group on cancellation, unless the leader was already reaped (its id could then
// belong to someone else).
class GroupGuard {
 public:
  GroupGuard(pid_t leader, OrphanGuard orphan) : leader_(leader), orphan_(std::move(orphan)) {}
  void Kill() {
    std::lock_guard lock(mu_);
    if (!reaped_) KillSession(leader_);
  }
  // Kills what is left of the group and reaps the (already ended) leader.
  Result<int> KillAndReap() {
    std::lock_guard lock(mu_);
    KillSession(leader_);
    // The session is ended; the guard must forget it before the leader's id is given up.
    orphan_.Release();
    int status = 0;
    pid_t rc;
    do {
      rc = ::waitpid(leader_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    reaped_ = true;
    if (rc < 0) return SystemError(errno, "wait");
    return ExitCodeOf(status);
  }

 private:
  std::mutex mu_;
  pid_t leader_;
  OrphanGuard orphan_;
  bool reaped_ = false;
};

}  // namespace

Result<int> runProcess(const Context& ctx, const ProcessSpec& launch,
                       protocol::Writer& stdout_writer, protocol::Writer& stderr_writer) {
  if (std::optional<Error> over = ctx.err()) return *over;

  Result<Fd> input = FilledPipe(launch.input);
  if (!input) return input.error();
  Fd script;
  if (launch.script.has_value()) {
    Result<Fd> filled = FilledPipe(*launch.script);
    if (!filled) return filled.error();
    script = std::move(*filled);
  }
  Result<Pipe> out = MakePipe();
  if (!out) return out.error();
  (void)::fcntl(out->write.get(), F_SETPIPE_SZ, kStdoutPipeSize);  // a smaller pipe works too
  Result<Pipe> err = MakePipe();
  if (!err) return err.error();
  SpawnSpec spawn{.args = launch.args, .dir = launch.dir, .fds = {}, .terminal = {}, .env = {}};
  spawn.fds = {{0, input->get()}, {1, out->write.get()}, {2, err->write.get()}};
  if (script.get() >= 0) spawn.fds.emplace_back(kScriptDescriptor, script.get());
  Result<Spawned> child = Spawn(spawn);
  input->reset();
  script.reset();
  out->write.reset();
  err->write.reset();
  if (!child) return child.error();
  const pid_t pid = child->pid;

  GroupGuard group(pid, std::move(child->guard));
  // The end of the main process is seen on a pidfd, so one poll waits for it and for output.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    Error error = SystemError(errno, "pidfd_open");
    (void)group.KillAndReap();
    return Errorf(Texts().wait_failed, error);
  }
  Context::Registration on_cancel = ctx.on_done([&group] { group.Kill(); });

  for (Fd* read_end : {&out->read, &err->read}) {
    int flags = ::fcntl(read_end->get(), F_GETFL);
    ::fcntl(read_end->get(), F_SETFL, flags | O_NONBLOCK);
  }
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  OutputCopy copies[2] = {{.fd = out->read.get(), .writer = stdout_writer},
                          {.fd = err->read.get(), .writer = stderr_writer}};
  CopyUntilExit(copies, pidfd.get(), buffer.get());

  // Wait for the main process to end without reaping it, so that its id (the group's id)
  // stays ours until the group has been killed.
  siginfo_t info{};
  int waited;
  do {
    waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (waited < 0 && errno == EINTR);
  int wait_errno = waited < 0 ? errno : 0;

  on_cancel.reset();
  Result<int> exit_code = group.KillAndReap();
  Drain(copies, buffer.get());

  if (wait_errno != 0) {
    return Errorf(Texts().wait_failed, SystemError(wait_errno, "waitid"));
  }
  return exit_code;
}

}  // namespace tovix::winjob
