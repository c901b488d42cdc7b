// One connection of the local control socket, on either end: a Unix stream socket with
// separate read and write deadlines.
//
// Threads: Read and Write may run at the same time on two threads (the server's watcher
// reads while the request writes); Close and the deadline setters may be called from any
// thread and reach a blocked call at once (Close) or within 50 ms (deadlines). The socket
// is released by the destructor, never earlier, so a closed connection cannot touch a
// reused descriptor number.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "protocol/stream.h"

namespace tovix::local {

// An output stream with a write deadline. The job service sets it to a run's deadline and
// clears it (nullopt) at the end; the signature is the one the controller's runs expect.
class ReplyWriter : public protocol::Writer {
 public:
  virtual Result<void> SetWriteDeadline(
      std::optional<std::chrono::system_clock::time_point> deadline) = 0;
};

class Conn final : public protocol::Reader, public ReplyWriter {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Takes ownership of the connected socket `fd` (made non-blocking here).
  static Result<std::unique_ptr<Conn>> Adopt(int fd);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads at least one byte; EofError() once the peer has closed its end, an error of
  // kind kTimeout when the read deadline passes.
  Result<std::size_t> Read(std::span<std::uint8_t> out) override;
  // Writes all of `data` (returning its size) or fails.
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  Result<void> SetWriteDeadline(
      std::optional<std::chrono::system_clock::time_point> deadline) override;

  void SetReadDeadline(std::optional<Deadline> deadline);
  void SetSteadyWriteDeadline(std::optional<Deadline> deadline);
  // Shuts the connection down: pending and later reads and writes fail and the peer sees
  // the end. Idempotent.
  void Close();
  bool closed() const { return closed_.load(); }

  // The user ID of the process at the other end, as the kernel recorded it.
  Result<unsigned> PeerUid() const;

 private:
  Conn(int fd, int wake_fd);
  Result<void> waitReady(short events, const std::atomic<std::int64_t>& deadline);

  const int fd_;
  const int wake_fd_;  // eventfd signalled by Close
  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> read_deadline_ns_;   // steady clock; INT64_MAX for none
  std::atomic<std::int64_t> write_deadline_ns_;  // steady clock; INT64_MAX for none
};

// The error of an operation on a closed connection, and of one whose deadline passed
// (kind kTimeout).
Error ClosedConnError();
Error ConnTimeoutError();

}  // namespace tovix::local
