// Running one job process on Linux: a new session, pipes with close-on-exec, the input
// texts placed in their pipes before the child starts, output copied as it comes, and
// SIGKILL to the whole process group when the job ends or is cancelled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <memory>
#include <thread>
#include <utility>

#include "base/thread_name.h"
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

// Copies one output pipe into a writer until the end of the stream. Once `stop` is
// signalled (the process group was killed) it takes what is left in the pipe, up to
// kDrainLimit, and ends even if some escaped process still holds the write end.
void CopyOutput(int pipe_fd, int stop_fd, protocol::Writer& writer, const char* name) {
  NameThisThread(name);
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  bool stopping = false;
  std::size_t drained = 0;
  for (;;) {
    ssize_t n = ::read(pipe_fd, buffer.get(), kCopyBuffer);
    if (n > 0) {
      if (stopping) {
        drained += static_cast<std::size_t>(n);
        if (drained > kDrainLimit) return;
      }
      // A failing writer stops the copy; its owner cancels the job.
      std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(buffer.get()),
                                         static_cast<std::size_t>(n));
      if (!protocol::WriteOnce(writer, data)) return;
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return;
    if (stopping) return;
    struct pollfd fds[2] = {{pipe_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) stopping = true;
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
    // The session is ended; its guard must be gone before the leader's id is given up.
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
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) return SystemError(errno, "eventfd");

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
  Context::Registration on_cancel = ctx.on_done([&group] { group.Kill(); });

  for (Fd* read_end : {&out->read, &err->read}) {
    int flags = ::fcntl(read_end->get(), F_GETFL);
    ::fcntl(read_end->get(), F_SETFL, flags | O_NONBLOCK);
  }
  std::thread copy_out(CopyOutput, out->read.get(), stop.get(), std::ref(stdout_writer),
                       "copy-stdout");
  std::thread copy_err(CopyOutput, err->read.get(), stop.get(), std::ref(stderr_writer),
                       "copy-stderr");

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
  std::uint64_t one = 1;
  (void)!::write(stop.get(), &one, sizeof one);
  copy_out.join();
  copy_err.join();

  if (wait_errno != 0) {
    return Errorf(Texts().wait_failed, SystemError(wait_errno, "waitid"));
  }
  return exit_code;
}

}  // namespace tovix::winjob
