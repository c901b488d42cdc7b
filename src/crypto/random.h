// The cryptographic random source.
#pragma once

#include "crypto/bytes.h"

namespace tovix::crypto {

// Fills `out` from the operating system's cryptographic source. Aborts the process if the
// source fails: nothing may continue with predictable keys.
void RandomFill(MutableByteView out);
Bytes RandomBytes(std::size_t count);
// A uniform integer in [0, bound), without modulo bias. bound must be > 0.
std::uint64_t RandomBelow(std::uint64_t bound);

// Random bytes drawn from RandomFill `size` bytes at a time and handed out once each, for a
// caller that needs a few fresh bytes very often (packet padding, frame masks). One owner
// at a time (the caller's lock or thread).
class RandomPool {
 public:
  explicit RandomPool(std::size_t size) : size_(size) {}
  // The next `n` bytes (n <= the pool's size), never handed out before; valid until the
  // next call.
  ByteView Take(std::size_t n);

 private:
  std::size_t size_;
  Bytes bytes_;
  std::size_t used_ = 0;
};

}  // namespace tovix::crypto
