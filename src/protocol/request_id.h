// Request secrets and request IDs. The controller makes a 32-byte secret for each tracked
// job and keeps it; only the ID (the secret's SHA-256 in lower-case hex) travels with the
// job, and presenting the secret later proves who submitted it.
#pragma once

#include <string>
#include <string_view>

#include "crypto/bytes.h"

namespace tovix::protocol {

inline constexpr std::size_t kRequestSecretSize = 32;
inline constexpr std::size_t kRequestIDLength = 64;

// A new secret from the cryptographic random source.
crypto::Bytes NewProof();
std::string RequestID(crypto::ByteView secret);
// Exactly 64 characters, each 0-9 or a-f.
bool ValidRequestID(std::string_view id);

}  // namespace tovix::protocol
