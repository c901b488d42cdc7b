// Internal helpers for the crypto module's .cpp files; not part of the module's interface.
#pragma once

#include <cstdlib>

namespace tovix::crypto::detail {

// Ends the process when OpenSSL fails where only memory exhaustion or a broken
// installation can make it fail: continuing would risk unencrypted or predictable output.
[[noreturn]] inline void Die() {
  std::abort();
}

inline void Check(bool ok) {
  if (!ok) Die();
}

// A valid pointer for a possibly empty span: some OpenSSL calls give a null pointer a
// meaning of its own ("keep the old key"), even with a length of zero.
inline const unsigned char* DataOrEmpty(const unsigned char* data) {
  static const unsigned char kEmpty = 0;
  return data != nullptr ? data : &kEmpty;
}

}  // namespace tovix::crypto::detail
