/*
 * Generates X25519 key pairs, derives public values and computes shared secrets through OpenSSL's
 * EVP interface. Input that may come from outside (a wrong length, a peer value OpenSSL refuses)
 * is returned as an error, while a failure that valid input cannot cause ends the process through
 * Check. Generation draws 32 random bytes and passes them through the same public-value derivation
 * that callers use.
 */
#include "crypto/x25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "crypto/openssl_util.h"
#include "crypto/random.h"

namespace tovix::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

using Key = std::array<std::uint8_t, 32>;

}  // namespace

X25519KeyPair X25519Generate() {
  X25519KeyPair pair{};
  RandomFill(pair.private_key);
  Result<Key> public_key = X25519PublicOf(pair.private_key);
  detail::Check(public_key.has_value());
  pair.public_key = *public_key;
  return pair;
}

Result<Key> X25519PublicOf(ByteView private_key) {
  if (private_key.size() != 32) {
    return Errorf("x25519 private key must be 32 bytes, got %d", private_key.size());
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                           private_key.size()));
  // The length was checked above and X25519 accepts any 32 bytes as a private key, so a null here
  // is no input error.
  detail::Check(key != nullptr);
  Key out{};
  std::size_t size = out.size();
  detail::Check(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) == 1 &&
                size == out.size());
  return out;
}

Result<Key> X25519(ByteView private_key, ByteView peer_public) {
  if (private_key.size() != 32) {
    return Errorf("x25519 private key must be 32 bytes, got %d", private_key.size());
  }
  if (peer_public.size() != 32) {
    return Errorf("x25519 public key must be 32 bytes, got %d", peer_public.size());
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                           private_key.size()));
  detail::Check(key != nullptr);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                           peer_public.size()));
  if (peer == nullptr) {
    // OpenSSL's error queue belongs to the thread: an entry left behind could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return Errorf("x25519: invalid public key");
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  detail::Check(ctx != nullptr);
  detail::Check(EVP_PKEY_derive_init(ctx.get()) == 1);
  Key secret{};
  std::size_t size = secret.size();
  // OpenSSL itself refuses an all-zero result (a low-order peer point); the explicit check
  // below keeps that guarantee independent of the library version.
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1 || size != secret.size()) {
    // A failed derivation may have written part of the buffer.
    Wipe(secret);
    ERR_clear_error();
    return Errorf("x25519: invalid public key");
  }
  const Key zero{};
  if (ConstantTimeEqual(secret, zero)) return Errorf("x25519: invalid public key");
  return secret;
}

}  // namespace tovix::crypto
