/*
 * Computes SHA-256, SHA-512 and HMAC-SHA-256 through OpenSSL's EVP interface. The one-shot hashes
 * go through Digest, while HmacSha256 runs a temporary hasher. Both hasher classes take any number
 * of Update calls, and Finish returns the result and rearms the same context for the next message.
 * A moved-from hasher has no state left and must not be used until it is assigned again.
 */
#include "crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "crypto/openssl_util.h"

namespace tovix::crypto {
namespace {

// Algorithms are fetched once per process: an implicit fetch on every call costs a
// lookup in OpenSSL's method store.
const EVP_MD* Sha256Md() {
  // Initialization of a local static is thread-safe, so concurrent first calls still fetch once.
  // The object is kept for the life of the process.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  detail::Check(md != nullptr);
  return md;
}

const EVP_MD* Sha512Md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
  detail::Check(md != nullptr);
  return md;
}

EVP_MAC* HmacMac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  detail::Check(mac != nullptr);
  return mac;
}

// N must be the digest length of md, 32 for Sha256Md and 64 for Sha512Md, because EVP_Digest
// writes the whole digest into the array.
template <std::size_t N>
std::array<std::uint8_t, N> Digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> digest{};
  unsigned int size = 0;
  detail::Check(EVP_Digest(detail::DataOrEmpty(data.data()), data.size(), digest.data(), &size, md,
                           nullptr) == 1 &&
                size == N);
  return digest;
}

}  // namespace

Sha256Digest Sha256(ByteView data) {
  return Digest<32>(Sha256Md(), data);
}

Sha512Digest Sha512(ByteView data) {
  return Digest<64>(Sha512Md(), data);
}

// Each call allocates and keys a new context; for many messages under one key, a kept
// HmacSha256Hasher avoids that.
Sha256Digest HmacSha256(ByteView key, ByteView data) {
  HmacSha256Hasher hasher(key);
  hasher.Update(data);
  return hasher.Finish();
}

// --- Sha256Hasher ---

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  detail::Check(state_->ctx != nullptr &&
                EVP_DigestInit_ex2(state_->ctx, Sha256Md(), nullptr) == 1);
}

// These are defaulted here because unique_ptr needs the complete State type to destroy it.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(ByteView data) {
  // Empty input leaves the digest unchanged, and its possibly null pointer never reaches OpenSSL.
  if (data.empty()) return;
  detail::Check(EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1);
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  detail::Check(EVP_DigestFinal_ex(state_->ctx, digest.data(), &size) == 1 && size == 32);
  // A finalized context accepts no more data until it is initialized again. Calling Finish twice
  // in a row therefore gives the digest of the empty message the second time.
  detail::Check(EVP_DigestInit_ex2(state_->ctx, Sha256Md(), nullptr) == 1);
  return digest;
}

// --- HmacSha256Hasher ---

struct HmacSha256Hasher::State {
  EVP_MAC_CTX* ctx = nullptr;
  ~State() { EVP_MAC_CTX_free(ctx); }
};

HmacSha256Hasher::HmacSha256Hasher(ByteView key) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MAC_CTX_new(HmacMac());
  detail::Check(state_->ctx != nullptr);
  // The parameter constructor takes a non-const char pointer, hence the local array; the length 0
  // passed with it tells OpenSSL to measure the string itself.
  char digest_name[] = "SHA2-256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // The key must not be a null pointer even when empty: a null key means "keep the
  // previous key", and there is none yet.
  detail::Check(EVP_MAC_init(state_->ctx, detail::DataOrEmpty(key.data()), key.size(), params) ==
                1);
}

HmacSha256Hasher::~HmacSha256Hasher() = default;
HmacSha256Hasher::HmacSha256Hasher(HmacSha256Hasher&&) noexcept = default;
HmacSha256Hasher& HmacSha256Hasher::operator=(HmacSha256Hasher&&) noexcept = default;

void HmacSha256Hasher::Update(ByteView data) {
  if (data.empty()) return;
  detail::Check(EVP_MAC_update(state_->ctx, data.data(), data.size()) == 1);
}

Sha256Digest HmacSha256Hasher::Finish() {
  Sha256Digest tag{};
  std::size_t size = 0;
  detail::Check(EVP_MAC_final(state_->ctx, tag.data(), &size, tag.size()) == 1 && size == 32);
  // A null key restarts with the key already set, without allocating.
  detail::Check(EVP_MAC_init(state_->ctx, nullptr, 0, nullptr) == 1);
  return tag;
}

}  // namespace tovix::crypto
