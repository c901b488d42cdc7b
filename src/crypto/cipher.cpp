#include "crypto/cipher.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>

#include "crypto/openssl_util.h"

namespace tovix::crypto {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

constexpr std::size_t kKeySize = 32;

// A cipher context keyed for encryption with `cipher`.
CipherCtxPtr NewKeyedContext(const EVP_CIPHER* cipher, ByteView key, const unsigned char* iv) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  detail::Check(ctx != nullptr && cipher != nullptr);
  detail::Check(EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), iv, nullptr) == 1);
  return ctx;
}

// Streams `in` through `ctx` into `out`. EVP_EncryptUpdate takes int lengths, so long
// inputs go in chunks; stream ciphers carry their position across calls. `out` must be
// exactly as long as `in`: a mismatch is a caller bug, and writing past `out` is not an
// option.
void StreamXor(EVP_CIPHER_CTX* ctx, ByteView in, MutableByteView out) {
  if (in.size() != out.size()) detail::Die();
  constexpr std::size_t kChunk = 1u << 30;
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t n = std::min(in.size() - done, kChunk);
    int written = 0;
    detail::Check(EVP_EncryptUpdate(ctx, out.data() + done, &written, in.data() + done,
                                    static_cast<int>(n)) == 1 &&
                  static_cast<std::size_t>(written) == n);
    done += n;
  }
}

}  // namespace

// --- ChaCha20 ---
//
// OpenSSL's EVP_chacha20 takes a 16-byte IV that fills state words 12..15. Original
// ChaCha20 puts its 64-bit block counter in words 12..13 and its 64-bit nonce in words
// 14..15, so the IV is built as:
//
//   bytes 0..7   counter, little-endian (OpenSSL carries from word 12 into word 13)
//   bytes 8..15  nonce, big-endian
//
// The nonce goes out big-endian because the SSH chacha20-poly1305@openssh.com cipher uses
// the packet sequence number as a big-endian uint64 nonce: Xor(seqnr, counter, ...) gives
// exactly OpenSSH's IV (counter as u64 LE || seqnr as u64 BE).

struct ChaCha20::State {
  CipherCtxPtr ctx;
};

ChaCha20::ChaCha20() = default;
ChaCha20::~ChaCha20() = default;
ChaCha20::ChaCha20(ChaCha20&&) noexcept = default;
ChaCha20& ChaCha20::operator=(ChaCha20&&) noexcept = default;

Result<ChaCha20> ChaCha20::Create(ByteView key) {
  if (key.size() != kKeySize) return Errorf("chacha20 key must be 32 bytes, got %d", key.size());
  ChaCha20 cipher;
  cipher.state_ = std::make_unique<State>();
  cipher.state_->ctx = NewKeyedContext(EVP_chacha20(), key, nullptr);
  return cipher;
}

void ChaCha20::Xor(std::uint64_t nonce, std::uint64_t counter, ByteView in, MutableByteView out) {
  unsigned char iv[16];
  for (int i = 0; i < 8; ++i) {
    iv[i] = static_cast<unsigned char>(counter >> (8 * i));
    iv[8 + i] = static_cast<unsigned char>(nonce >> (8 * (7 - i)));
  }
  // Setting only the IV keeps the key schedule and allocates nothing.
  detail::Check(EVP_EncryptInit_ex2(state_->ctx.get(), nullptr, nullptr, iv, nullptr) == 1);
  StreamXor(state_->ctx.get(), in, out);
}

// --- Poly1305 ---

Result<Poly1305Tag> Poly1305(ByteView key, ByteView message) {
  if (key.size() != kKeySize) return Errorf("poly1305 key must be 32 bytes, got %d", key.size());
  // One context per thread, re-keyed on every call: the SSH transport computes a tag per
  // packet and must not allocate for it.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  detail::Check(mac != nullptr);
  thread_local MacCtxPtr ctx(EVP_MAC_CTX_new(mac));
  detail::Check(ctx != nullptr);
  detail::Check(EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) == 1);
  if (!message.empty()) {
    detail::Check(EVP_MAC_update(ctx.get(), message.data(), message.size()) == 1);
  }
  Poly1305Tag tag{};
  std::size_t size = 0;
  detail::Check(EVP_MAC_final(ctx.get(), tag.data(), &size, tag.size()) == 1 && size == tag.size());
  return tag;
}

// --- Aes256Gcm ---

namespace {
constexpr std::size_t kGcmIvSize = 12;
constexpr std::size_t kGcmTagSize = 16;

Result<void> CheckGcmSizes(ByteView iv, ByteView aad, ByteView in, std::size_t out_size) {
  if (iv.size() != kGcmIvSize) return Errorf("aes-gcm iv must be 12 bytes, got %d", iv.size());
  if (in.size() != out_size) return Errorf("aes-gcm: output size differs from input size");
  if (in.size() > INT_MAX || aad.size() > INT_MAX) return Errorf("aes-gcm: input too long");
  return Ok();
}
}  // namespace

// Encryption and decryption each keep their own context, keyed once: switching one
// context between directions would depend on OpenSSL keeping the key across a change of
// direction.
struct Aes256Gcm::State {
  CipherCtxPtr seal;
  CipherCtxPtr open;
};

Aes256Gcm::Aes256Gcm() = default;
Aes256Gcm::~Aes256Gcm() = default;
Aes256Gcm::Aes256Gcm(Aes256Gcm&&) noexcept = default;
Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&&) noexcept = default;

Result<Aes256Gcm> Aes256Gcm::Create(ByteView key) {
  if (key.size() != kKeySize) return Errorf("aes-256-gcm key must be 32 bytes, got %d", key.size());
  Aes256Gcm cipher;
  cipher.state_ = std::make_unique<State>();
  cipher.state_->seal = NewKeyedContext(EVP_aes_256_gcm(), key, nullptr);
  CipherCtxPtr open(EVP_CIPHER_CTX_new());
  detail::Check(open != nullptr && EVP_DecryptInit_ex2(open.get(), EVP_aes_256_gcm(), key.data(),
                                                       nullptr, nullptr) == 1);
  cipher.state_->open = std::move(open);
  return cipher;
}

Result<void> Aes256Gcm::Seal(ByteView iv, ByteView aad, ByteView in, MutableByteView out,
                             std::span<std::uint8_t, 16> tag) {
  if (Result<void> sizes = CheckGcmSizes(iv, aad, in, out.size()); !sizes) return sizes;
  EVP_CIPHER_CTX* ctx = state_->seal.get();
  int written = 0;
  detail::Check(EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr) == 1);
  if (!aad.empty()) {
    detail::Check(
        EVP_EncryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1);
  }
  if (!in.empty()) {
    detail::Check(
        EVP_EncryptUpdate(ctx, out.data(), &written, in.data(), static_cast<int>(in.size())) == 1 &&
        static_cast<std::size_t>(written) == in.size());
  }
  unsigned char unused[16];
  detail::Check(EVP_EncryptFinal_ex(ctx, unused, &written) == 1 && written == 0);
  detail::Check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag.data()) == 1);
  return Ok();
}

Result<void> Aes256Gcm::Open(ByteView iv, ByteView aad, ByteView in,
                             std::span<const std::uint8_t, 16> tag, MutableByteView out) {
  if (Result<void> sizes = CheckGcmSizes(iv, aad, in, out.size()); !sizes) return sizes;
  EVP_CIPHER_CTX* ctx = state_->open.get();
  int written = 0;
  detail::Check(EVP_DecryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr) == 1);
  // The ctrl interface takes a mutable pointer; give it a copy rather than cast away const.
  std::array<std::uint8_t, kGcmTagSize> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  detail::Check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, expected.data()) == 1);
  if (!aad.empty()) {
    detail::Check(
        EVP_DecryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1);
  }
  if (!in.empty()) {
    detail::Check(
        EVP_DecryptUpdate(ctx, out.data(), &written, in.data(), static_cast<int>(in.size())) == 1 &&
        static_cast<std::size_t>(written) == in.size());
  }
  unsigned char unused[16];
  if (EVP_DecryptFinal_ex(ctx, unused, &written) != 1) {
    // GCM decrypts before the tag is known to be right; never leave that plaintext behind.
    Wipe(out);
    return Errorf("aes-gcm: message authentication failed");
  }
  return Ok();
}

// --- Aes256Ctr ---

struct Aes256Ctr::State {
  CipherCtxPtr ctx;
};

Aes256Ctr::Aes256Ctr() = default;
Aes256Ctr::~Aes256Ctr() = default;
Aes256Ctr::Aes256Ctr(Aes256Ctr&&) noexcept = default;
Aes256Ctr& Aes256Ctr::operator=(Aes256Ctr&&) noexcept = default;

Result<Aes256Ctr> Aes256Ctr::Create(ByteView key, ByteView iv) {
  if (key.size() != kKeySize) return Errorf("aes-256-ctr key must be 32 bytes, got %d", key.size());
  if (iv.size() != 16) return Errorf("aes-256-ctr iv must be 16 bytes, got %d", iv.size());
  Aes256Ctr cipher;
  cipher.state_ = std::make_unique<State>();
  cipher.state_->ctx = NewKeyedContext(EVP_aes_256_ctr(), key, iv.data());
  return cipher;
}

void Aes256Ctr::Xor(ByteView in, MutableByteView out) {
  StreamXor(state_->ctx.get(), in, out);
}

}  // namespace tovix::crypto
