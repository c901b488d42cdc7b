// The byte stream the SSH transport runs over: a TCP socket, a socketpair, a relay
// WebSocket or a test pipe.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/result.h"
#include "crypto/bytes.h"

namespace tovix::ssh {

using Deadline = std::chrono::steady_clock::time_point;
// "No deadline".
inline constexpr Deadline kNoDeadline = Deadline::max();

// A full-duplex byte stream. Read and Write may run at the same time on two threads;
// Close and SetDeadline may be called from any thread.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into `out` (which is not empty) and returns the count.
  // The end of the stream is EofError(); a passed deadline is an error of kind kTimeout.
  virtual Result<std::size_t> Read(crypto::MutableByteView out) = 0;
  // Writes all of `data`.
  virtual Result<void> Write(crypto::ByteView data) = 0;
  // Closes the stream at once: pending and later reads and writes fail. Idempotent.
  virtual void Close() = 0;
  // Sets the deadline for every pending and later read and write; kNoDeadline clears it.
  virtual void SetDeadline(Deadline deadline) = 0;
};

// The error of an operation on a closed stream.
Error ClosedStreamError();
// The error of an operation whose deadline passed (kind kTimeout).
Error StreamTimeoutError();

}  // namespace tovix::ssh
