/*
 * Checks X25519 against published vectors, then with generated key pairs, and finally with input
 * it must refuse. The exchange tests derive both public keys and compute the secret from each
 * side, so key derivation and the shared-secret function are checked against each other.
 */
#include "crypto/x25519.h"

#include <gtest/gtest.h>

#include "hex_util.h"

namespace tovix::crypto {
namespace {

using testing::Hex;
using testing::HexOf;

// RFC 7748 section 5.2. The second u-coordinate has its top bit set, which must be
// ignored.
TEST(X25519Test, Rfc7748FunctionVectors) {
  struct Case {
    // All values are little-endian hex. The second u ends in 0x93, which counts as 0x13 once the
    // top bit is cleared.
    std::string_view scalar, u, out;
  };
  constexpr Case kCases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(HexOf(X25519(Hex(c.scalar), Hex(c.u)).value()), c.out);
  }
}

// RFC 7748 section 5.2, the iterated function: 1 and 1,000 rounds.
TEST(X25519Test, Rfc7748Iterated) {
  // Scalar and point both start as 9, the base point, stored in the low byte first.
  std::array<std::uint8_t, 32> k{};
  k[0] = 9;
  std::array<std::uint8_t, 32> u = k;
  for (int i = 1; i <= 1000; ++i) {
    // The result is kept in next because the old scalar has to become the point before it is
    // replaced. Each round depends on the one before, so a single wrong result spoils the final
    // value.
    const std::array<std::uint8_t, 32> next = X25519(k, u).value();
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(HexOf(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(HexOf(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748 section 6.1.
TEST(X25519Test, Rfc7748DiffieHellman) {
  const Bytes alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_public = X25519PublicOf(alice).value();
  const auto bob_public = X25519PublicOf(bob).value();
  EXPECT_EQ(HexOf(alice_public),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexOf(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Both sides must reach this same secret from their own private key and the other's public key.
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(HexOf(X25519(alice, bob_public).value()), shared);
  EXPECT_EQ(HexOf(X25519(bob, alice_public).value()), shared);
}

TEST(X25519Test, GeneratedPairsAgree) {
  const X25519KeyPair a = X25519Generate();
  const X25519KeyPair b = X25519Generate();
  EXPECT_NE(a.private_key, b.private_key);
  EXPECT_EQ(X25519PublicOf(a.private_key).value(), a.public_key);
  EXPECT_EQ(X25519(a.private_key, b.public_key).value(),
            X25519(b.private_key, a.public_key).value());
}

// Low-order points force an all-zero secret whatever the private key.
TEST(X25519Test, RefusesLowOrderPointsAndWrongSizes) {
  const X25519KeyPair pair = X25519Generate();
  // In order: 0, 1, a point of order 8, and p - 1. Clamping makes every scalar a multiple of 8,
  // which takes each of these to zero.
  const std::string_view kLowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (std::string_view point : kLowOrder) {
    EXPECT_FALSE(X25519(pair.private_key, Hex(point)).has_value()) << point;
  }
  // Both arguments are tried one byte short, then the public key derivation one byte long.
  EXPECT_FALSE(X25519(ByteView(pair.private_key).first(31), pair.public_key).has_value());
  EXPECT_FALSE(X25519(pair.private_key, ByteView(pair.public_key).first(31)).has_value());
  EXPECT_FALSE(X25519PublicOf(Bytes(33, 1)).has_value());
}

}  // namespace
}  // namespace tovix::crypto
