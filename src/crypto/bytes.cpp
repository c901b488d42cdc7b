/*
 * Compares byte ranges without leaking where they differ and erases buffers through OpenSSL,
 * treating empty ranges as valid input.
 */
#include "crypto/bytes.h"

#include <openssl/crypto.h>

namespace tovix::crypto {

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(MutableByteView bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace tovix::crypto
