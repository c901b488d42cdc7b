/*
 * Checks SHA-256, SHA-512 and HMAC-SHA-256 against known digests, then compares the incremental
 * hashers with the one-shot functions. The incremental tests reuse one object for several
 * messages, since Finish must leave it ready for the next.
 */
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include "hex_util.h"

namespace tovix::crypto {
namespace {

using testing::Hex;
using testing::HexOf;

// 56 bytes long: with the padding byte and the 8-byte length it comes to 65, one more than a
// 64-byte block, so a second block is needed.
constexpr std::string_view kTwoBlockMessage =
    "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(HashTest, Sha256KnownAnswers) {
  EXPECT_EQ(HexOf(Sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexOf(Sha256(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexOf(Sha256(AsBytes(kTwoBlockMessage))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(HashTest, Sha512KnownAnswer) {
  EXPECT_EQ(HexOf(Sha512(AsBytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(HashTest, IncrementalSha256MatchesOneShotAndStartsOver) {
  Sha256Hasher hasher;
  const ByteView message = AsBytes(kTwoBlockMessage);
  // The message arrives as 1, 0, 40 and 15 bytes; the empty update must change nothing.
  hasher.Update(message.first(1));
  hasher.Update({});
  hasher.Update(message.subspan(1, 40));
  hasher.Update(message.subspan(41));
  EXPECT_EQ(hasher.Finish(), Sha256(message));
  hasher.Update(AsBytes("abc"));
  EXPECT_EQ(hasher.Finish(), Sha256(AsBytes("abc")));

  // The hasher was just finished, so the moved-to object must carry over a fresh state and give
  // the digest of the empty message.
  Sha256Hasher moved = std::move(hasher);
  EXPECT_EQ(moved.Finish(), Sha256({}));
}

// RFC 4231 cases 1, 2 and 6 (a key longer than the block), and the empty key.
TEST(HashTest, HmacSha256KnownAnswers) {
  struct Case {
    Bytes key;
    std::string_view data;
    std::string_view tag;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(HexOf(HmacSha256(c.key, AsBytes(c.data))), c.tag);
  }
}

// Finish must clear the message but not the key. Alternating two messages for three rounds would
// expose data left over from the one before.
TEST(HashTest, HmacHasherKeepsItsKeyAcrossMessages) {
  const Bytes key = {'J', 'e', 'f', 'e'};
  HmacSha256Hasher hasher(key);
  for (int round = 0; round < 3; ++round) {
    hasher.Update(AsBytes("what do ya "));
    hasher.Update(AsBytes("want for nothing?"));
    EXPECT_EQ(HexOf(hasher.Finish()),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    hasher.Update(AsBytes("other"));
    EXPECT_EQ(hasher.Finish(), HmacSha256(key, AsBytes("other")));
  }
}

}  // namespace
}  // namespace tovix::crypto
