/*
 * Runs byte streams over nonblocking descriptors made from TCP connections, accepted clients or a
 * socket pair. Read and Write try the system call first and wait in PollTwo only when it would
 * block; that wait ends on readiness, the deadline or Close. Close sets closed_ and then writes to
 * an eventfd that is not drained, so it also wakes a thread that passed the closed_ check but had
 * not reached poll. The descriptors stay open until the destructor, which must not run while a
 * call is in progress.
 */
#include "ssh/stream_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovix::ssh {
namespace {

// INT64_MAX stands for no deadline in deadline_ns_; other values are steady_clock nanoseconds, the
// clock PollTwo compares with.
std::int64_t ToNanos(Deadline deadline) {
  if (deadline == kNoDeadline) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
}

Result<void> SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return SystemError(errno, "fcntl");
  }
  return Ok();
}

// Waits on `fd` for `events` and on `wake_fd` for Close, until `deadline_ns`.
// Returns 1 when `fd` is ready, 0 on timeout, -1 when woken by Close.
// The deadline is re-read at least every 50 ms so that SetDeadline reaches a blocked call.
int PollTwo(int fd, short events, int wake_fd, const std::atomic<std::int64_t>* deadline,
            int* err) {
  for (;;) {
    // A null deadline, as Accept passes, waits without limit and never gives 0. One more result
    // exists: -2 means poll failed and *err holds errno.
    int timeout_ms = -1;
    std::int64_t deadline_ns = deadline != nullptr ? deadline->load() : INT64_MAX;
    if (deadline != nullptr) timeout_ms = 50;
    if (deadline_ns != INT64_MAX) {
      std::int64_t now = ToNanos(std::chrono::steady_clock::now());
      if (now >= deadline_ns) return 0;
      // Rounds up, since dropping the fraction would poll with 0 ms and spin through the last
      // millisecond. With 200000 ns left this gives (200000 + 999999) / 1000000 = 1 ms; with 80 ms
      // left the 50 ms slice stands.
      std::int64_t left_ms = (deadline_ns - now + 999999) / 1000000;
      if (left_ms < timeout_ms) timeout_ms = static_cast<int>(left_ms);
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return -2;
    }
    // Close wins when both are ready. For fd any event counts, also POLLERR and POLLHUP, which
    // poll reports unasked; the caller's next system call then finds the actual error or end of
    // stream.
    if (fds[1].revents != 0) return -1;
    if (fds[0].revents != 0) return 1;
    if (n == 0 && deadline_ns != INT64_MAX &&
        ToNanos(std::chrono::steady_clock::now()) >= deadline_ns) {
      return 0;
    }
  }
}

}  // namespace

// Takes ownership of both descriptors, even on failure: the eventfd error path closes them by
// hand, the later ones through the destructor of stream. Callers must not close them afterwards.
// Both may be the same descriptor, which is then closed once.
Result<std::unique_ptr<FdStream>> FdStream::Create(int read_fd, int write_fd) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(read_fd);
    if (write_fd != read_fd) close(write_fd);
    return SystemError(e, "eventfd");
  }
  std::unique_ptr<FdStream> stream(new FdStream(read_fd, write_fd, wake));
  if (auto r = SetNonBlocking(read_fd); !r) return r.error();
  if (write_fd != read_fd) {
    if (auto r = SetNonBlocking(write_fd); !r) return r.error();
  }
  return stream;
}

FdStream::FdStream(int read_fd, int write_fd, int wake_fd)
    : read_fd_(read_fd), write_fd_(write_fd), wake_fd_(wake_fd), deadline_ns_(INT64_MAX) {}

FdStream::~FdStream() {
  close(read_fd_);
  if (write_fd_ != read_fd_) close(write_fd_);
  close(wake_fd_);
}

Result<void> FdStream::WaitReady(int fd, short events) {
  int err = 0;
  int r = PollTwo(fd, events, wake_fd_, &deadline_ns_, &err);
  if (r == 1) return Ok();
  if (r == 0) return StreamTimeoutError();
  if (r == -1) return ClosedStreamError();
  return SystemError(err, "poll");
}

Result<std::size_t> FdStream::Read(crypto::MutableByteView out) {
  for (;;) {
    if (closed_.load()) return ClosedStreamError();
    ssize_t n = read(read_fd_, out.data(), out.size());
    if (n > 0) return static_cast<std::size_t>(n);
    // 0 means end of stream only because out is not empty; a zero-length read would look the same.
    if (n == 0) return EofError();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load()) return ClosedStreamError();
      return SystemError(errno, "read");
    }
    if (auto r = WaitReady(read_fd_, POLLIN); !r) return r.error();
  }
}

Result<void> FdStream::Write(crypto::ByteView data) {
  std::size_t done = 0;
  // A call may take only part of the data: of 10 bytes, 6 may go now, and the next pass sends 4
  // from offset 6. After an error, some bytes may already have been sent.
  while (done < data.size()) {
    if (closed_.load()) return ClosedStreamError();
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of a SIGPIPE. send refuses a pipe
    // with ENOTSOCK, hence the fallback to write.
    ssize_t n = send(write_fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(write_fd_, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load()) return ClosedStreamError();
      return SystemError(errno, "write");
    }
    if (auto r = WaitReady(write_fd_, POLLOUT); !r) return r.error();
  }
  return Ok();
}

void FdStream::Close() {
  if (closed_.exchange(true)) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = write(wake_fd_, &one, sizeof one);
  // Let the peer see the end at once (no effect on pipes).
  shutdown(read_fd_, SHUT_RDWR);
  // Shutdown keeps the descriptor number taken, so a call on another thread cannot hit an
  // unrelated file that reused it.
  if (write_fd_ != read_fd_) shutdown(write_fd_, SHUT_RDWR);
}

void FdStream::SetDeadline(Deadline deadline) {
  // Blocked calls re-read the deadline within 50 ms.
  deadline_ns_.store(ToNanos(deadline));
}

Result<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> StreamPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
    return SystemError(errno, "socketpair");
  }
  auto a = FdStream::Create(fds[0], fds[0]);
  if (!a) {
    // Create has already closed fds[0], so only the other end is left. If the second Create fails,
    // the destructor of the first stream closes fds[0].
    close(fds[1]);
    return a.error();
  }
  auto b = FdStream::Create(fds[1], fds[1]);
  if (!b) return b.error();
  return std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>(std::move(*a), std::move(*b));
}

namespace {

// Accepts numeric IPv4 or IPv6 text only; a host name such as "localhost" is an error, since
// nothing is resolved. *len is set only on success.
Result<sockaddr_storage> ParseAddress(const std::string& host, std::uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof(sockaddr_in);
    return ss;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof(sockaddr_in6);
    return ss;
  }
  return Errorf("invalid IP address %q", host);
}

}  // namespace

Result<std::unique_ptr<Stream>> DialTcp(const std::string& host, std::uint16_t port) {
  socklen_t len = 0;
  auto addr = ParseAddress(host, port, &len);
  if (!addr) return addr.error();
  int fd = socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError(errno, "socket");
  // The socket is still blocking here, as Create switches it later, so connect waits for the final
  // result and no stream deadline limits it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&*addr), len) < 0) {
    int e = errno;
    close(fd);
    return SystemError(e, "connect");
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto s = FdStream::Create(fd, fd);
  if (!s) return s.error();
  return std::unique_ptr<Stream>(std::move(*s));
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& host,
                                                         std::uint16_t port) {
  socklen_t len = 0;
  auto addr = ParseAddress(host, port, &len);
  if (!addr) return addr.error();
  int fd = socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError(errno, "socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&*addr), len) < 0 || listen(fd, 64) < 0) {
    int e = errno;
    close(fd);
    return SystemError(e, "listen");
  }
  // Asks for the bound port, because with port 0 the kernel picks one.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  std::uint16_t actual = bound.ss_family == AF_INET
                             ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    close(fd);
    return SystemError(e, "eventfd");
  }
  // Accept depends on this: a blocking accept4 would sleep where Close cannot wake it.
  if (auto r = SetNonBlocking(fd); !r) {
    close(fd);
    close(wake);
    return r.error();
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd, wake, actual));
}

TcpListener::~TcpListener() {
  close(fd_);
  close(wake_fd_);
}

Result<std::unique_ptr<Stream>> TcpListener::Accept() {
  for (;;) {
    if (closed_.load()) return ClosedStreamError();
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Create owns fd from here, so a failure needs no close and the listener can go on
      // accepting.
      auto s = FdStream::Create(fd, fd);
      if (!s) return s.error();
      return std::unique_ptr<Stream>(std::move(*s));
    }
    // ECONNABORTED concerns one client that left before being accepted, so the loop goes on to the
    // next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SystemError(errno, "accept");
    int err = 0;
    int r = PollTwo(fd_, POLLIN, wake_fd_, nullptr, &err);
    if (r == -1) return ClosedStreamError();
    if (r == -2) return SystemError(err, "poll");
  }
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  std::uint64_t one = 1;
  // Wakes a blocked Accept; fd_ itself stays open until the destructor.
  [[maybe_unused]] ssize_t ignored = write(wake_fd_, &one, sizeof one);
}

}  // namespace tovix::ssh
