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

}  // namespace tovix::crypto
