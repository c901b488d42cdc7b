// ssh-ed25519 public keys and signatures in SSH wire form (RFC 8709), and the OpenSSH
// authorized_keys text form.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"

namespace tovix::ssh {

inline constexpr std::string_view kEd25519Algorithm = "ssh-ed25519";

// A peer's public key as received: its algorithm name, the raw 32-byte Ed25519 key and the
// complete wire blob (string "ssh-ed25519", string key). Device IDs hash the blob.
struct PublicKey {
  std::string type;
  crypto::Ed25519PublicKey key{};
  crypto::Bytes blob;
};

// The wire blob of an Ed25519 public key.
crypto::Bytes MarshalPublicKey(const crypto::Ed25519PublicKey& key);
// Parses a wire blob; only ssh-ed25519 with a 32-byte key and nothing after it is accepted.
Result<PublicKey> ParsePublicKey(crypto::ByteView blob);
// "ssh-ed25519 AAAA..." as in authorized_keys files (with an optional comment).
std::string AuthorizedKeyLine(const crypto::Ed25519PublicKey& key, std::string_view comment = {});

// The wire blob of a signature: string "ssh-ed25519", string signature (64 bytes).
crypto::Bytes MarshalSignature(const crypto::Ed25519Signature& signature);
// Signs `message` and returns the wire blob.
Result<crypto::Bytes> SignBlob(const crypto::Ed25519PrivateKey& key, crypto::ByteView message);
// True when `signature_blob` is a well-formed ssh-ed25519 signature of `message` by `key`.
bool VerifyBlob(const crypto::Ed25519PublicKey& key, crypto::ByteView message,
                crypto::ByteView signature_blob);

}  // namespace tovix::ssh
