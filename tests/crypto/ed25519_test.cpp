/*
 * Runs the Ed25519 functions against fixed vectors, then against input they must refuse. The
 * vector test goes from seed to private key, public key and signature, and feeds that signature
 * back to verification. The refusal tests start from the same table and damage one thing at a
 * time, so a failing check points at one cause. The last test replaces the table with generated
 * keys.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include "hex_util.h"

namespace tovix::crypto {
namespace {

using testing::Hex;
using testing::HexOf;

// All four fields are hex text; an empty message is a real case and decodes to no bytes.
struct Vector {
  std::string_view seed;
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};

// RFC 8032 section 7.1, tests 1-3.
constexpr Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519Test, Rfc8032Vectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.public_key);
    const Result<Ed25519PrivateKey> key = Ed25519FromSeed(Hex(v.seed));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(HexOf(Ed25519PublicOf(*key)), v.public_key);
    // The private key starts with its 32-byte seed, so the seed can be read back out of it.
    EXPECT_EQ(HexEncode(ByteView(*key).first(32)), v.seed);
    const Bytes message = Hex(v.message);
    const Result<Ed25519Signature> signature = Ed25519Sign(*key, message);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(HexOf(*signature), v.signature);
    EXPECT_TRUE(Ed25519Verify(Hex(v.public_key), message, *signature));
  }
}

TEST(Ed25519Test, VerifyRejectsTamperingAndMalformedInput) {
  const Vector& v = kVectors[2];
  const Bytes public_key = Hex(v.public_key);
  const Bytes message = Hex(v.message);
  const Bytes signature = Hex(v.signature);

  Bytes bad_message = message;
  bad_message[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(public_key, bad_message, signature));
  EXPECT_FALSE(Ed25519Verify(public_key, {}, signature));
  // Bytes 0 and 31 are the ends of R, bytes 32 and 63 the ends of S. Flipping 0x40 in byte 63
  // turns 0x0a into 0x4a, which also puts S above the group order.
  for (std::size_t i : {0u, 31u, 32u, 63u}) {
    Bytes bad_signature = signature;
    bad_signature[i] ^= 0x40;
    EXPECT_FALSE(Ed25519Verify(public_key, message, bad_signature)) << i;
  }
  EXPECT_FALSE(Ed25519Verify(Hex(kVectors[0].public_key), message, signature));
  EXPECT_FALSE(Ed25519Verify(ByteView(public_key).first(31), message, signature));
  EXPECT_FALSE(Ed25519Verify(public_key, message, ByteView(signature).first(63)));
  Bytes long_signature = signature;
  long_signature.push_back(0);
  EXPECT_FALSE(Ed25519Verify(public_key, message, long_signature));
  // This key has the right length, so the length check alone cannot refuse it.
  EXPECT_FALSE(Ed25519Verify(Bytes(32, 0xff), message, signature));
}

// S + L verifies mathematically; accepting it would make signatures malleable.
TEST(Ed25519Test, VerifyRejectsNonCanonicalS) {
  const Vector& v = kVectors[0];
  Bytes signature = Hex(v.signature);
  // The group order L in little-endian form, low byte first, matching how S is stored in the
  // signature.
  const Bytes order = Hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // Adds L to S byte by byte from the low end. The first step is 0x5f + 0xed = 0x14c: 0x4c is
    // stored and 1 is carried.
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // The sum must still fit in 32 bytes, or the test would check some other value. The top byte
  // goes from 0x0b to 0x1b, so nothing is carried out.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(Ed25519Verify(Hex(v.public_key), {}, signature));
}

TEST(Ed25519Test, SignRefusesMalformedKeys) {
  const Ed25519PrivateKey key = Ed25519FromSeed(Hex(kVectors[0].seed)).value();
  EXPECT_FALSE(Ed25519Sign(ByteView(key).first(32), {}).has_value());
  Ed25519PrivateKey mismatched = key;
  // Byte 40 lies after the seed, so the seed is intact but the rest of the key no longer belongs
  // to it.
  mismatched[40] ^= 1;
  EXPECT_FALSE(Ed25519Sign(mismatched, {}).has_value());
  EXPECT_FALSE(Ed25519FromSeed(Bytes(31, 0)).has_value());
  EXPECT_FALSE(Ed25519FromSeed(Bytes(64, 0)).has_value());
}

TEST(Ed25519Test, GeneratedKeysSignAndDiffer) {
  const Ed25519PrivateKey a = Ed25519Generate();
  const Ed25519PrivateKey b = Ed25519Generate();
  EXPECT_NE(a, b);
  // The seed alone must rebuild the whole generated key.
  EXPECT_EQ(Ed25519FromSeed(ByteView(a).first(32)).value(), a);
  const Bytes message = {1, 2, 3};
  const Ed25519Signature signature = Ed25519Sign(a, message).value();
  EXPECT_TRUE(Ed25519Verify(Ed25519PublicOf(a), message, signature));
  EXPECT_FALSE(Ed25519Verify(Ed25519PublicOf(b), message, signature));
}

}  // namespace
}  // namespace tovix::crypto
