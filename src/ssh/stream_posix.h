// Stream over a POSIX file descriptor (socket or pipe), and small TCP helpers for loopback
// use in tests and tools.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "ssh/stream.h"

namespace tovix::ssh {

// A Stream that owns a file descriptor (a socket, or a pair of pipe ends). The descriptors
// are made non-blocking; reads and writes wait with poll() so that Close and deadlines
// unblock them. The descriptors are released by the destructor, never earlier, so a
// closed stream cannot touch a reused descriptor number.
class FdStream final : public Stream {
 public:
  // Takes ownership of `read_fd` and `write_fd` (the same number for a socket).
  static Result<std::unique_ptr<FdStream>> Create(int read_fd, int write_fd);
  ~FdStream() override;

  Result<std::size_t> Read(crypto::MutableByteView out) override;
  Result<void> Write(crypto::ByteView data) override;
  void Close() override;
  void SetDeadline(Deadline deadline) override;

 private:
  FdStream(int read_fd, int write_fd, int wake_fd);
  // Waits until `fd` is ready for `events`, Close is called, or the deadline passes.
  Result<void> WaitReady(int fd, short events);

  int read_fd_;
  int write_fd_;
  int wake_fd_;  // eventfd signalled by Close
  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> deadline_ns_;  // steady clock, max() for none
};

// A connected pair of Unix stream sockets, as two Streams.
Result<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> StreamPair();

// Connects to a TCP address ("127.0.0.1", port).
Result<std::unique_ptr<Stream>> DialTcp(const std::string& host, std::uint16_t port);

// A listening TCP socket.
class TcpListener {
 public:
  // Listens on `host` (an IPv4 or IPv6 literal) and `port` (0 picks a free port).
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& host, std::uint16_t port);
  ~TcpListener();

  std::uint16_t port() const { return port_; }
  // Waits for the next connection; fails once Close was called.
  Result<std::unique_ptr<Stream>> Accept();
  // Stops listening; unblocks Accept. Idempotent, safe from any thread.
  void Close();

 private:
  TcpListener(int fd, int wake_fd, std::uint16_t port) : fd_(fd), wake_fd_(wake_fd), port_(port) {}
  int fd_;
  int wake_fd_;
  std::uint16_t port_;
  std::atomic<bool> closed_{false};
};

}  // namespace tovix::ssh
