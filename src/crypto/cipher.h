// Symmetric ciphers for the SSH transport. Each object holds one key and is reused for
// every packet without allocating. Output may alias input exactly (in-place).
#pragma once

#include <memory>

#include "base/result.h"
#include "crypto/bytes.h"

namespace tovix::crypto {

// Original ChaCha20 (64-bit nonce, 64-bit block counter), as the SSH
// chacha20-poly1305@openssh.com construction uses it.
class ChaCha20 {
 public:
  // Fails when the key is not 32 bytes.
  static Result<ChaCha20> Create(ByteView key);
  ~ChaCha20();
  ChaCha20(ChaCha20&&) noexcept;
  ChaCha20& operator=(ChaCha20&&) noexcept;

  // XORs `in` with the keystream that starts at block `counter` for `nonce`.
  void Xor(std::uint64_t nonce, std::uint64_t counter, ByteView in, MutableByteView out);

 private:
  ChaCha20();
  struct State;
  std::unique_ptr<State> state_;
};

using Poly1305Tag = std::array<std::uint8_t, 16>;
// One-shot Poly1305 with a 32-byte one-time key. Fails when the key is not 32 bytes.
Result<Poly1305Tag> Poly1305(ByteView key, ByteView message);

// AES-256-GCM with a 12-byte IV and a 16-byte tag.
class Aes256Gcm {
 public:
  static Result<Aes256Gcm> Create(ByteView key);
  ~Aes256Gcm();
  Aes256Gcm(Aes256Gcm&&) noexcept;
  Aes256Gcm& operator=(Aes256Gcm&&) noexcept;

  // Encrypts `in` into `out` (same size) and writes the tag.
  Result<void> Seal(ByteView iv, ByteView aad, ByteView in, MutableByteView out,
                    std::span<std::uint8_t, 16> tag);
  // Verifies the tag and decrypts; on a wrong tag fails and `out` must not be used.
  Result<void> Open(ByteView iv, ByteView aad, ByteView in, std::span<const std::uint8_t, 16> tag,
                    MutableByteView out);

 private:
  Aes256Gcm();
  struct State;
  std::unique_ptr<State> state_;
};

// AES-256-CTR: a keystream that continues across calls (the counter block is 16 bytes,
// big-endian increment).
class Aes256Ctr {
 public:
  static Result<Aes256Ctr> Create(ByteView key, ByteView iv);
  ~Aes256Ctr();
  Aes256Ctr(Aes256Ctr&&) noexcept;
  Aes256Ctr& operator=(Aes256Ctr&&) noexcept;

  void Xor(ByteView in, MutableByteView out);

 private:
  Aes256Ctr();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovix::crypto
