#include "crypto/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "crypto/openssl_util.h"
#include "crypto/random.h"

namespace tovix::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

constexpr std::size_t kSeedSize = 32;

// Ed25519 signs with a null digest; some calls read a null message pointer as "none", so
// an empty message gets a valid pointer.
const unsigned char* MessagePointer(ByteView message) {
  return detail::DataOrEmpty(message.data());
}

}  // namespace

Result<Ed25519PrivateKey> Ed25519FromSeed(ByteView seed) {
  if (seed.size() != kSeedSize) return Errorf("ed25519 seed must be 32 bytes, got %d", seed.size());
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  detail::Check(key != nullptr);
  Ed25519PrivateKey out{};
  std::copy(seed.begin(), seed.end(), out.begin());
  std::size_t public_size = 32;
  detail::Check(EVP_PKEY_get_raw_public_key(key.get(), out.data() + kSeedSize, &public_size) == 1 &&
                public_size == 32);
  return out;
}

Ed25519PrivateKey Ed25519Generate() {
  std::array<std::uint8_t, kSeedSize> seed{};
  RandomFill(seed);
  Result<Ed25519PrivateKey> key = Ed25519FromSeed(seed);
  Wipe(seed);
  detail::Check(key.has_value());
  return *key;
}

Ed25519PublicKey Ed25519PublicOf(const Ed25519PrivateKey& key) {
  Ed25519PublicKey out{};
  std::copy(key.begin() + kSeedSize, key.end(), out.begin());
  return out;
}

Result<Ed25519Signature> Ed25519Sign(ByteView private_key, ByteView message) {
  if (private_key.size() != 64) {
    return Errorf("ed25519 private key must be 64 bytes, got %d", private_key.size());
  }
  PkeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), kSeedSize));
  detail::Check(key != nullptr);
  // A stored public half that does not match the seed would make every signature
  // unverifiable under the advertised key.
  std::array<std::uint8_t, 32> derived{};
  std::size_t public_size = derived.size();
  detail::Check(EVP_PKEY_get_raw_public_key(key.get(), derived.data(), &public_size) == 1);
  if (!ConstantTimeEqual(derived, private_key.subspan(kSeedSize))) {
    return Errorf("ed25519 private key: public half does not match the seed");
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  detail::Check(ctx != nullptr);
  detail::Check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1);
  Ed25519Signature signature{};
  std::size_t size = signature.size();
  detail::Check(EVP_DigestSign(ctx.get(), signature.data(), &size, MessagePointer(message),
                               message.size()) == 1 &&
                size == signature.size());
  return signature;
}

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  detail::Check(ctx != nullptr);
  const bool valid = key != nullptr &&
                     EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                     EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                      MessagePointer(message), message.size()) == 1;
  // A refused signature is an answer, not a fault: leave no error behind in OpenSSL's
  // per-thread queue for unrelated code (TLS) to trip over.
  if (!valid) ERR_clear_error();
  return valid;
}

}  // namespace tovix::crypto
