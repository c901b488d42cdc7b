/*
 * Gives a non-blocking Unix socket blocking reads and writes that can be timed out or interrupted.
 * Read and Write try the system call first and enter waitReady only when the kernel would block;
 * there, poll watches the socket and an eventfd together. Deadlines are atomics, so another thread
 * can move them during a wait. Close only signals and shuts down; the descriptors stay open until
 * the destructor, which must not run while a call is in progress.
 */
#include "local/conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

namespace tovix::local {
namespace {

constexpr std::int64_t kNoDeadline = INT64_MAX;

std::int64_t ToNanos(std::chrono::steady_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

std::int64_t NowNanos() { return ToNanos(std::chrono::steady_clock::now()); }

}  // namespace

Error ClosedConnError() { return Error("use of closed local connection"); }
Error ConnTimeoutError() {
  return Error("i/o timeout").WithKind(ErrorKind::kTimeout);
}

// Owns `fd` from the start: every failure closes it, here by hand and further down through the
// Conn.
Result<std::unique_ptr<Conn>> Conn::Adopt(int fd) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(fd);
    return SystemError(e, "eventfd");
  }
  std::unique_ptr<Conn> conn(new Conn(fd, wake));
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return SystemError(errno, "fcntl");
  return conn;
}

Conn::Conn(int fd, int wake_fd)
    : fd_(fd), wake_fd_(wake_fd), read_deadline_ns_(kNoDeadline), write_deadline_ns_(kNoDeadline) {}

Conn::~Conn() {
  close(fd_);
  close(wake_fd_);
}

// Waits until the socket is ready for `events`, Close is called, or the deadline passes.
// The deadline is re-read at least every 50 ms so that a setter reaches a blocked call.
Result<void> Conn::waitReady(short events, const std::atomic<std::int64_t>& deadline) {
  for (;;) {
    int timeout_ms = 50;
    const std::int64_t deadline_ns = deadline.load();
    if (deadline_ns != kNoDeadline) {
      const std::int64_t now = NowNanos();
      if (now >= deadline_ns) return ConnTimeoutError();
      // Rounded up: with 1 ns left this gives 1 ms, where rounding down would give 0 and make the
      // loop spin until the deadline.
      const std::int64_t left_ms = (deadline_ns - now + 999999) / 1000000;
      if (left_ms < timeout_ms) timeout_ms = static_cast<int>(left_ms);
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) < 0) {
      // The next round works out the remaining time afresh, so signals do not extend the deadline.
      if (errno == EINTR) continue;
      return SystemError(errno, "poll");
    }
    // Checked before the socket, so Close wins over pending data. The eventfd is never read back,
    // so it stays signalled and wakes a reader and a writer alike.
    if (fds[1].revents != 0) return ClosedConnError();
    // Hang-up and error events count as ready too; the retried recv or send then reports what
    // happened.
    if (fds[0].revents != 0) return Ok();
  }
}

Result<std::size_t> Conn::Read(std::span<std::uint8_t> out) {
  // A zero-length recv could return 0, which below means the end of the stream.
  if (out.empty()) return std::size_t{0};
  for (;;) {
    if (closed_.load()) return ClosedConnError();
    const ssize_t n = recv(fd_, out.data(), out.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return EofError();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Close may have run since the check above; its shutdown is then the cause of the error.
      if (closed_.load()) return ClosedConnError();
      return SystemError(errno, "read");
    }
    // The deadline is looked at only here, so bytes that have already arrived are returned even
    // after it has passed.
    if (auto ready = waitReady(POLLIN, read_deadline_ns_); !ready) return ready.error();
  }
}

// The deadline covers the whole of `data`, not each piece. On failure a part may already have been
// sent, and the error does not say how much.
Result<std::size_t> Conn::Write(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return ClosedConnError();
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by default
    // ends the process.
    const ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load()) return ClosedConnError();
      return SystemError(errno, "write");
    }
    if (auto ready = waitReady(POLLOUT, write_deadline_ns_); !ready) return ready.error();
  }
  return done;
}

Result<void> Conn::SetWriteDeadline(std::optional<std::chrono::system_clock::time_point> deadline) {
  if (!deadline) {
    SetSteadyWriteDeadline(std::nullopt);
    return Ok();
  }
  // A wall-clock deadline becomes the same distance from now on the steady clock.
  const auto left = *deadline - std::chrono::system_clock::now();
  // Later changes of the wall clock do not move the deadline. A time already past gives a negative
  // distance, so the next wait fails at once.
  SetSteadyWriteDeadline(std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  return Ok();
}

void Conn::SetReadDeadline(std::optional<Deadline> deadline) {
  read_deadline_ns_.store(deadline ? ToNanos(*deadline) : kNoDeadline);
}

void Conn::SetSteadyWriteDeadline(std::optional<Deadline> deadline) {
  write_deadline_ns_.store(deadline ? ToNanos(*deadline) : kNoDeadline);
}

void Conn::Close() {
  // The flag is set before the wake-up, so a thread that wakes and retries finds the connection
  // closed. Only the first caller goes on.
  if (closed_.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = write(wake_fd_, &one, sizeof one);
  shutdown(fd_, SHUT_RDWR);
}

Result<unsigned> Conn::PeerUid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
    return SystemError(errno, "getsockopt SO_PEERCRED");
  }
  return static_cast<unsigned>(cred.uid);
}

}  // namespace tovix::local
