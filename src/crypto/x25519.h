// X25519 (RFC 7748).
#pragma once

#include "base/result.h"
#include "crypto/bytes.h"

namespace tovix::crypto {

struct X25519KeyPair {
  std::array<std::uint8_t, 32> private_key;
  std::array<std::uint8_t, 32> public_key;
};

X25519KeyPair X25519Generate();
// The public value for a 32-byte private scalar.
Result<std::array<std::uint8_t, 32>> X25519PublicOf(ByteView private_key);
// The shared secret. Fails when either input is not 32 bytes or the result is all zero
// (a low-order peer point).
Result<std::array<std::uint8_t, 32>> X25519(ByteView private_key, ByteView peer_public);

}  // namespace tovix::crypto
