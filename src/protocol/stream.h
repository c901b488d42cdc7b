// The byte streams that frames and records travel over, in the shape of Go's io.Reader and
// io.Writer. Sockets, SSH channels, pipes and in-memory buffers implement them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace tovix::protocol {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to out.size() bytes, blocking until at least one is available. Returns how
  // many were read, or an error: EofError() once the stream has ended.
  virtual tovix::Result<std::size_t> Read(std::span<std::uint8_t> out) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes `data` and returns how many bytes were accepted. A writer that cannot take all
  // of it returns an error.
  virtual tovix::Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
};

// Reads exactly out.size() bytes (Go's io.ReadFull): EOF when the stream ends before the
// first byte, unexpected EOF when it ends after some; any other error as the reader gave
// it. A reader that keeps returning nothing fails after 100 empty reads.
tovix::Result<void> ReadFull(Reader& reader, std::span<std::uint8_t> out);

// Writes `data` with exactly one Write call. A call that accepts fewer bytes without an
// error gives ShortWriteError().
tovix::Result<void> WriteOnce(Writer& writer, std::span<const std::uint8_t> data);

}  // namespace tovix::protocol
