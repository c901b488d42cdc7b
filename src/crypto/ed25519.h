// Ed25519 (RFC 8032, PureEdDSA: no context, no prehash).
//
// A private key is 64 bytes: the 32-byte seed followed by the 32-byte public key.
#pragma once

#include "base/result.h"
#include "crypto/bytes.h"

namespace tovix::crypto {

using Ed25519PrivateKey = std::array<std::uint8_t, 64>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// Derives the 64-byte private key from a 32-byte seed. Fails when the seed is not 32 bytes.
Result<Ed25519PrivateKey> Ed25519FromSeed(ByteView seed);
// A new key from the cryptographic random source.
Ed25519PrivateKey Ed25519Generate();
// The public half: the last 32 bytes.
Ed25519PublicKey Ed25519PublicOf(const Ed25519PrivateKey& key);
// Signs `message`. Fails only when the key is not 64 bytes or its halves disagree.
Result<Ed25519Signature> Ed25519Sign(ByteView private_key, ByteView message);
// True when `signature` (64 bytes) is a valid signature of `message` by `public_key`
// (32 bytes); false for any malformed input.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace tovix::crypto
