#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include "hex_util.h"

namespace tovix::crypto {
namespace {

using testing::Hex;
using testing::HexOf;

Bytes Sequence(std::size_t size, std::uint8_t first = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// --- ChaCha20 ---
//
// RFC 8439 uses a 32-bit counter and a 96-bit nonce. When the nonce's first 32-bit word is
// zero, its state equals original ChaCha20's with the 64-bit counter unchanged and the
// 64-bit nonce made of the RFC nonce's last 8 bytes (read big-endian by Xor).

// RFC 8439 section 2.4.2: nonce 00000000 000000 4a 00000000, counter 1.
TEST(ChaCha20Test, Rfc8439Encryption) {
  constexpr std::string_view kPlaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  ChaCha20 cipher = ChaCha20::Create(Sequence(32)).value();
  Bytes out(kPlaintext.size());
  cipher.Xor(0x0000004a00000000, 1, AsBytes(kPlaintext), out);
  EXPECT_EQ(HexEncode(out),
            HexEncode(Hex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
                          "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
                          "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
                          "5af90bbf74a35be6b40b8eedf2785e42874d")));
  // In place, and decrypting restores the plaintext.
  cipher.Xor(0x0000004a00000000, 1, out, out);
  EXPECT_EQ(AsText(out), kPlaintext);
}

// RFC 8439 section 2.6.2 (Poly1305 key generation): nonce 00000000 0001020304050607,
// counter 0. The nonce bytes 00..07 in order show the nonce goes out big-endian, as the
// SSH sequence number must.
TEST(ChaCha20Test, Rfc8439PolyKeyGeneration) {
  ChaCha20 cipher = ChaCha20::Create(Sequence(32, 0x80)).value();
  std::array<std::uint8_t, 32> key{};
  cipher.Xor(0x0001020304050607, 0, key, key);
  EXPECT_EQ(HexOf(key), "8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646");
}

// RFC 8439 appendix A.1, test vector 1: all-zero key, nonce and counter.
TEST(ChaCha20Test, ZeroKeyBlock) {
  ChaCha20 cipher = ChaCha20::Create(Bytes(32, 0)).value();
  Bytes block(64, 0);
  cipher.Xor(0, 0, block, block);
  EXPECT_EQ(HexEncode(block),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
}

// The counter is 64 bits: crossing 2^32 within one call must carry into the high word
// exactly as starting at 2^32 does. Each call also restarts at its own counter.
TEST(ChaCha20Test, CounterCarriesIntoHighWord) {
  ChaCha20 cipher = ChaCha20::Create(Sequence(32)).value();
  const Bytes zeros(128, 0);
  Bytes whole(128);
  cipher.Xor(7, 0xffffffff, zeros, whole);
  Bytes first(64), second(64);
  cipher.Xor(7, 0x100000000, ByteView(zeros).first(64), second);
  cipher.Xor(7, 0xffffffff, ByteView(zeros).first(64), first);
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 64), first);
  EXPECT_EQ(Bytes(whole.begin() + 64, whole.end()), second);
  Bytes low_only(64);
  cipher.Xor(7, 0, ByteView(zeros).first(64), low_only);
  EXPECT_NE(low_only, second);
}

TEST(ChaCha20Test, RefusesWrongKeySize) {
  EXPECT_FALSE(ChaCha20::Create(Bytes(31, 0)).has_value());
  EXPECT_FALSE(ChaCha20::Create(Bytes(64, 0)).has_value());
}

// --- Poly1305 ---

// RFC 8439 section 2.5.2.
TEST(Poly1305Test, Rfc8439Vector) {
  const Bytes key = Hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  const Result<Poly1305Tag> tag = Poly1305(key, AsBytes("Cryptographic Forum Research Group"));
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(HexOf(*tag), "a8061dc1305136c6c22b8baf0c0127a9");
  // The per-thread context is re-keyed each call.
  EXPECT_EQ(*Poly1305(key, AsBytes("Cryptographic Forum Research Group")), *tag);
  EXPECT_NE(*Poly1305(Bytes(32, 1), AsBytes("Cryptographic Forum Research Group")), *tag);
  EXPECT_FALSE(Poly1305(Bytes(16, 0), {}).has_value());
}

// The OpenSSH chacha20-poly1305 packet takes its Poly1305 key from keystream block 0 of the
// sequence number and encrypts the payload from block 1: separate calls must address one
// continuous keystream.
TEST(ChaCha20Test, PolyKeyIsBlockZeroAndPayloadStartsAtBlockOne) {
  ChaCha20 cipher = ChaCha20::Create(Sequence(32, 0x80)).value();
  const std::uint64_t seqnr = 0x0001020304050607;
  Bytes stream(96, 0);
  cipher.Xor(seqnr, 0, stream, stream);
  std::array<std::uint8_t, 32> poly_key{};
  cipher.Xor(seqnr, 0, poly_key, poly_key);
  EXPECT_TRUE(std::equal(poly_key.begin(), poly_key.end(), stream.begin()));
  Bytes payload(32, 0);
  cipher.Xor(seqnr, 1, payload, payload);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), stream.begin() + 64));
}

// --- AES-256-GCM ---

struct GcmCase {
  std::string_view key, iv, plaintext, aad, ciphertext, tag;
};

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13, 14 and 16.
constexpr GcmCase kGcmCases[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Aes256GcmTest, KnownAnswersSealAndOpen) {
  for (const GcmCase& c : kGcmCases) {
    SCOPED_TRACE(c.tag);
    Aes256Gcm gcm = Aes256Gcm::Create(Hex(c.key)).value();
    const Bytes iv = Hex(c.iv), aad = Hex(c.aad), plaintext = Hex(c.plaintext);
    // Twice, to show the object is reusable.
    for (int round = 0; round < 2; ++round) {
      Bytes ciphertext(plaintext.size());
      std::array<std::uint8_t, 16> tag{};
      ASSERT_TRUE(gcm.Seal(iv, aad, plaintext, ciphertext, tag).has_value());
      EXPECT_EQ(HexEncode(ciphertext), c.ciphertext);
      EXPECT_EQ(HexOf(tag), c.tag);
      Bytes opened(ciphertext.size());
      ASSERT_TRUE(gcm.Open(iv, aad, ciphertext, tag, opened).has_value());
      EXPECT_EQ(opened, plaintext);
    }
  }
}

TEST(Aes256GcmTest, InPlace) {
  const GcmCase& c = kGcmCases[2];
  Aes256Gcm gcm = Aes256Gcm::Create(Hex(c.key)).value();
  Bytes buffer = Hex(c.plaintext);
  std::array<std::uint8_t, 16> tag{};
  ASSERT_TRUE(gcm.Seal(Hex(c.iv), Hex(c.aad), buffer, buffer, tag).has_value());
  EXPECT_EQ(HexEncode(buffer), c.ciphertext);
  ASSERT_TRUE(gcm.Open(Hex(c.iv), Hex(c.aad), buffer, tag, buffer).has_value());
  EXPECT_EQ(HexEncode(buffer), c.plaintext);
}

TEST(Aes256GcmTest, OpenRefusesAnyChangeAndLeavesNoPlaintext) {
  const GcmCase& c = kGcmCases[2];
  Aes256Gcm gcm = Aes256Gcm::Create(Hex(c.key)).value();
  const Bytes iv = Hex(c.iv), aad = Hex(c.aad), ciphertext = Hex(c.ciphertext);
  std::array<std::uint8_t, 16> tag{};
  const Bytes good_tag = Hex(c.tag);
  std::copy(good_tag.begin(), good_tag.end(), tag.begin());

  auto open = [&](ByteView use_iv, ByteView use_aad, ByteView use_ciphertext,
                  const std::array<std::uint8_t, 16>& use_tag) {
    Bytes out(use_ciphertext.size(), 0xee);
    const bool ok = gcm.Open(use_iv, use_aad, use_ciphertext, use_tag, out).has_value();
    if (!ok) {
      EXPECT_EQ(out, Bytes(out.size(), 0)) << "output not wiped";
    }
    return ok;
  };
  ASSERT_TRUE(open(iv, aad, ciphertext, tag));

  std::array<std::uint8_t, 16> bad_tag = tag;
  bad_tag[15] ^= 1;
  EXPECT_FALSE(open(iv, aad, ciphertext, bad_tag));
  Bytes bad_aad = aad;
  bad_aad[0] ^= 1;
  EXPECT_FALSE(open(iv, bad_aad, ciphertext, tag));
  EXPECT_FALSE(open(iv, {}, ciphertext, tag));
  Bytes bad_ciphertext = ciphertext;
  bad_ciphertext[10] ^= 1;
  EXPECT_FALSE(open(iv, aad, bad_ciphertext, tag));
  Bytes bad_iv = iv;
  bad_iv[11] ^= 1;
  EXPECT_FALSE(open(bad_iv, aad, ciphertext, tag));
  // A failure leaves the object usable.
  EXPECT_TRUE(open(iv, aad, ciphertext, tag));
}

TEST(Aes256GcmTest, RefusesWrongSizes) {
  EXPECT_FALSE(Aes256Gcm::Create(Bytes(16, 0)).has_value());
  Aes256Gcm gcm = Aes256Gcm::Create(Bytes(32, 0)).value();
  std::array<std::uint8_t, 16> tag{};
  Bytes in(16), out(16), short_out(15);
  EXPECT_FALSE(gcm.Seal(Bytes(16, 0), {}, in, out, tag).has_value());
  EXPECT_FALSE(gcm.Seal(Bytes(12, 0), {}, in, short_out, tag).has_value());
  EXPECT_FALSE(gcm.Open(Bytes(8, 0), {}, in, tag, out).has_value());
  EXPECT_FALSE(gcm.Open(Bytes(12, 0), {}, in, tag, short_out).has_value());
}

// --- AES-256-CTR ---

// NIST SP 800-38A F.5.5, fed in uneven pieces: the keystream continues across calls.
TEST(Aes256CtrTest, Sp80038aVectorAcrossCalls) {
  const Bytes key = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Bytes plaintext =
      Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string_view kCiphertext =
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";

  Aes256Ctr ctr = Aes256Ctr::Create(key, iv).value();
  Bytes out(plaintext.size());
  const ByteView in(plaintext);
  ctr.Xor(in.first(5), MutableByteView(out).first(5));
  ctr.Xor(in.subspan(5, 27), MutableByteView(out).subspan(5, 27));
  ctr.Xor(in.subspan(32, 0), MutableByteView(out).subspan(32, 0));
  ctr.Xor(in.subspan(32), MutableByteView(out).subspan(32));
  EXPECT_EQ(HexEncode(out), kCiphertext);

  Aes256Ctr decrypt = Aes256Ctr::Create(key, iv).value();
  decrypt.Xor(out, out);
  EXPECT_EQ(out, plaintext);
}

TEST(Aes256CtrTest, RefusesWrongSizes) {
  EXPECT_FALSE(Aes256Ctr::Create(Bytes(32, 0), Bytes(12, 0)).has_value());
  EXPECT_FALSE(Aes256Ctr::Create(Bytes(24, 0), Bytes(16, 0)).has_value());
}

}  // namespace
}  // namespace tovix::crypto
