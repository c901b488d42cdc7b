#include "crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "crypto/openssl_util.h"

namespace tovix::crypto {

void RandomFill(MutableByteView out) {
  // RAND_bytes takes an int length: fill in chunks.
  constexpr std::size_t kChunk = 1u << 30;
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), kChunk);
    detail::Check(RAND_bytes(out.data(), static_cast<int>(n)) == 1);
    out = out.subspan(n);
  }
}

Bytes RandomBytes(std::size_t count) {
  Bytes bytes(count);
  RandomFill(bytes);
  return bytes;
}

std::uint64_t RandomBelow(std::uint64_t bound) {
  if (bound == 0) detail::Die();  // No value lies below 0: a caller bug.
  // Values below `threshold` (= 2^64 mod bound) are rejected so that the remaining range
  // is a whole multiple of `bound` and every residue is equally likely.
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    std::uint64_t value = 0;
    RandomFill({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
    if (value >= threshold) return value % bound;
  }
}

ByteView RandomPool::Take(std::size_t n) {
  if (used_ + n > bytes_.size()) {
    bytes_.resize(std::max(size_, n));
    RandomFill(bytes_);
    used_ = 0;
  }
  const ByteView out = ByteView(bytes_).subspan(used_, n);
  used_ += n;
  return out;
}

}  // namespace tovix::crypto
