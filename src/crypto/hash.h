// SHA-256, SHA-512 and HMAC-SHA-256.
#pragma once

#include <memory>

#include "crypto/bytes.h"

namespace tovix::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest Sha256(ByteView data);
Sha512Digest Sha512(ByteView data);
Sha256Digest HmacSha256(ByteView key, ByteView data);

// Incremental SHA-256.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void Update(ByteView data);
  // Returns the digest; the hasher starts over afterwards.
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Incremental HMAC-SHA-256 with a fixed key, reusable without allocation (the SSH packet
// MAC computes one per packet).
class HmacSha256Hasher {
 public:
  explicit HmacSha256Hasher(ByteView key);
  ~HmacSha256Hasher();
  HmacSha256Hasher(HmacSha256Hasher&&) noexcept;
  HmacSha256Hasher& operator=(HmacSha256Hasher&&) noexcept;

  void Update(ByteView data);
  // Returns the tag and resets to the same key for the next message.
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovix::crypto
