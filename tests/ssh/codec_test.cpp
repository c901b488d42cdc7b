// Wire codec, packet protection per cipher, and message parsers.
#include <gtest/gtest.h>

#include "crypto/random.h"
#include "ssh/kex.h"
#include "ssh/keys.h"
#include "ssh/messages.h"
#include "ssh/packet.h"
#include "ssh/wire.h"

namespace tovix::ssh {
namespace {

// Writes a run of values to one buffer and reads them back. The wire carries no type tags, so the
// reader calls must mirror the writer calls in order.
TEST(WireTest, RoundTripOfEveryFieldType) {
  crypto::Bytes buf;
  WireWriter w(buf);
  w.Byte(7);
  w.Bool(true);
  w.Uint32(0xdeadbeef);
  w.Uint64(0x0102030405060708ull);
  w.String(std::string_view("hello"));
  w.NameList({"a", "b-c@d"});
  const std::uint8_t magnitude[] = {0x00, 0x80, 0x01};
  w.Mpint(magnitude);

  WireReader r(buf);
  EXPECT_EQ(r.Byte(), 7);
  EXPECT_TRUE(r.Bool());
  EXPECT_EQ(r.Uint32(), 0xdeadbeefu);
  EXPECT_EQ(r.Uint64(), 0x0102030405060708ull);
  EXPECT_EQ(r.Text(), "hello");
  auto names = r.NameList();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "b-c@d");
  // Leading zero dropped, a zero byte added before the set top bit (RFC 4251 section 5).
  crypto::ByteView mp = r.Mpint();
  EXPECT_EQ(crypto::Bytes(mp.begin(), mp.end()), (crypto::Bytes{0x00, 0x80, 0x01}));
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.empty());
}

TEST(WireTest, MalformedInputFailsWithoutReadingPastTheEnd) {
  struct Case {
    const char* name;
    crypto::Bytes bytes;
  };
  // The first case announces 9 bytes but holds 2. The second announces 4294967295, which would
  // wrap a 32-bit end position. In the last, 0x80 has its top bit set, which makes an mpint
  // negative.
  const Case cases[] = {
      {"string longer than input", {0, 0, 0, 9, 'a', 'b'}},
      {"huge length", {0xff, 0xff, 0xff, 0xff}},
      {"empty name in list", {0, 0, 0, 3, 'a', ',', ','}},
      {"control byte in name", {0, 0, 0, 2, 'a', '\n'}},
      {"negative mpint", {0, 0, 0, 1, 0x80}},
  };
  for (const Case& c : cases) {
    WireReader r(c.bytes);
    // The case name picks the parser: names containing "name" go to NameList, the mpint case to
    // Mpint, the rest to String. A renamed case can end up testing the wrong reader.
    if (std::string_view(c.name) == "negative mpint") {
      r.Mpint();
    } else if (std::string_view(c.name).find("name") != std::string_view::npos) {
      r.NameList();
    } else {
      r.String();
    }
    EXPECT_FALSE(r.ok()) << c.name;
    // A failed reader stays failed and yields zero, so a parser can read several fields in a row
    // and check ok() once at the end.
    EXPECT_EQ(r.Uint32(), 0u) << c.name;  // sticky
  }
}

class PacketCipherTest : public ::testing::TestWithParam<CipherId> {
 protected:
  // Two ciphers with the same key material, one per end.
  std::pair<std::unique_ptr<PacketCipher>, std::unique_ptr<PacketCipher>> MakePair() {
    CipherKeySizes sizes = KeySizesOf(GetParam());
    crypto::Bytes key = crypto::RandomBytes(sizes.key);
    crypto::Bytes iv = crypto::RandomBytes(sizes.iv);
    crypto::Bytes mac = crypto::RandomBytes(sizes.mac);
    auto a = MakePacketCipher(GetParam(), key, iv, mac);
    auto b = MakePacketCipher(GetParam(), key, iv, mac);
    EXPECT_TRUE(a && b);
    return {std::move(*a), std::move(*b)};
  }
};

TEST_P(PacketCipherTest, RoundTripsPacketsOfManySizes) {
  // The same two ciphers serve the whole loop, so state such as GCM's own packet count has to
  // advance in step at both ends.
  auto [sealer, opener] = MakePair();
  crypto::Bytes wire(kMaxEncodedPacket);
  std::uint32_t seq = 0xfffffffe;  // crosses the wrap
  // Size 1 leaves the second payload part empty; 15, 16 and 17 straddle the 16-byte AES block
  // size.
  for (std::size_t size : {1u, 2u, 15u, 16u, 17u, 1000u, 32768u + 9u, 200000u}) {
    crypto::Bytes payload = crypto::RandomBytes(size);
    payload[0] = 94;
    std::size_t n = EncodePacket(*sealer, seq, crypto::ByteView(payload).first(1),
                                 crypto::ByteView(payload).subspan(1), wire);
    // Fed in two parts, the decoder first asks for more.
    auto partial = DecodePacket(*opener, seq, crypto::MutableByteView(wire.data(), n - 1));
    // Asking for more is a success, with need set to the full packet size. It must leave the
    // buffer and the opener's state fit for a second attempt, because the next call decodes the
    // same bytes under the same sequence number.
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->need, n);
    auto step = DecodePacket(*opener, seq, crypto::MutableByteView(wire.data(), n));
    ASSERT_TRUE(step) << step.error().text();
    EXPECT_EQ(step->consumed, n);
    EXPECT_EQ(crypto::Bytes(step->payload.begin(), step->payload.end()), payload);
    ++seq;
  }
}

TEST_P(PacketCipherTest, TamperedOrReplayedPacketIsRejected) {
  CipherKeySizes sizes = KeySizesOf(GetParam());
  const crypto::Bytes key = crypto::RandomBytes(sizes.key);
  const crypto::Bytes iv = crypto::RandomBytes(sizes.iv);
  const crypto::Bytes mac = crypto::RandomBytes(sizes.mac);
  const crypto::Bytes payload = {94, 1, 2, 3, 4, 5, 6, 7, 8};
  crypto::Bytes wire(kMaxEncodedPacket);
  // Byte 3 is the low byte of the length field. 0 selects the last byte, n - 1, since n is known
  // only after sealing.
  for (std::size_t pos : {std::size_t{3}, std::size_t{5}, std::size_t{20}, std::size_t{0}}) {
    auto sealer = MakePacketCipher(GetParam(), key, iv, mac);
    auto opener = MakePacketCipher(GetParam(), key, iv, mac);
    ASSERT_TRUE(sealer && opener);
    std::size_t n = EncodePacket(**sealer, 5, payload, {}, wire);
    wire[pos == 0 ? n - 1 : pos] ^= 0x01;
    auto step = DecodePacket(**opener, 5, crypto::MutableByteView(wire.data(), n));
    // Rejection is either an error or a success that consumes nothing: a changed length can make
    // the packet look longer, so that the decoder asks for more bytes.
    EXPECT_FALSE(step && step->consumed > 0) << "byte " << pos;
  }
  // An intact packet under the wrong sequence number fails too (replay or reordering).
  auto sealer = MakePacketCipher(GetParam(), key, iv, mac);
  auto opener = MakePacketCipher(GetParam(), key, iv, mac);
  std::size_t n = EncodePacket(**sealer, 5, payload, {}, wire);
  auto step = DecodePacket(**opener, 6, crypto::MutableByteView(wire.data(), n));
  if (GetParam() != CipherId::kAes256Gcm) {
    // GCM counts packets itself instead of using the sequence number.
    EXPECT_FALSE(step && step->consumed > 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, PacketCipherTest,
                         ::testing::Values(CipherId::kChaCha20Poly1305, CipherId::kAes256Gcm,
                                           CipherId::kAes256CtrEtm),
                         [](const auto& info) {
                           // gtest needs unique test names. The default branch names the third
                           // cipher, so a cipher added to the list needs a case of its own.
                           switch (info.param) {
                             case CipherId::kChaCha20Poly1305:
                               return std::string("ChaCha20Poly1305");
                             case CipherId::kAes256Gcm:
                               return std::string("Aes256Gcm");
                             default:
                               return std::string("Aes256CtrEtm");
                           }
                         });

TEST(PacketTest, OversizeAndMisalignedLengthsFailBeforeBuffering) {
  auto none = MakeNoneCipher();
  // Each length must give an error from 16 bytes alone, not a request for more. 0 and 4 cannot
  // hold the padding length byte plus 4 bytes of padding; 262148 and 0xfffffff4 are aligned but
  // too large; 13 makes 17 bytes with the length field, not a multiple of 8.
  for (std::uint32_t length : {0u, 4u, 256u * 1024u + 4u, 0xfffffff4u, 13u}) {
    crypto::Bytes buf(16, 0);
    StoreBe32(buf.data(), length);
    auto step = DecodePacket(*none, 0, buf);
    EXPECT_FALSE(step) << length;
  }
}

TEST(KexTest, NegotiationPicksTheClientsFirstCommonCipherAndDetectsStrictMode) {
  KexInitMsg client =
      BuildKexInit(false, true, {CipherId::kAes256Gcm, CipherId::kChaCha20Poly1305});
  KexInitMsg server = BuildKexInit(true, true, DefaultCiphers());
  auto n = Negotiate(client, server);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->cipher_c2s, CipherId::kAes256Gcm);
  EXPECT_TRUE(n->strict);
  EXPECT_FALSE(n->ignore_guess);

  // Markers are no algorithms, and a rekey KEXINIT carries none.
  KexInitMsg later = BuildKexInit(false, false, DefaultCiphers());
  auto n2 = Negotiate(later, server);
  ASSERT_TRUE(n2);
  // The server's message still carries its marker, so strict mode takes both sides.
  EXPECT_FALSE(n2->strict);
  EXPECT_EQ(n2->kex, kKexCurve25519);

  KexInitMsg only_ctr = BuildKexInit(false, true, {CipherId::kAes256CtrEtm});
  // CTR needs a separate MAC, unlike the two AEAD ciphers, so a MAC list with nothing in common
  // fails the negotiation although the cipher matches.
  only_ctr.mac_c2s = {"hmac-sha1"};
  EXPECT_FALSE(Negotiate(only_ctr, server));

  KexInitMsg paramiko_like = BuildKexInit(false, false, {CipherId::kAes256CtrEtm});
  paramiko_like.kex = {"diffie-hellman-group14-sha256", std::string(kKexCurve25519Libssh)};
  // Announces that a guessed key exchange packet follows. The client's first choice is not agreed
  // on, so that packet has to be dropped.
  paramiko_like.first_kex_follows = true;
  auto n3 = Negotiate(paramiko_like, server);
  ASSERT_TRUE(n3);
  EXPECT_EQ(n3->kex, kKexCurve25519Libssh);
  EXPECT_TRUE(n3->ignore_guess);  // its guess (the first kex) was wrong
}

TEST(KexTest, KeyDerivationFollowsRfc4253) {
  // K1 = HASH(K || H || "C" || session_id); K2 = HASH(K || H || K1).
  crypto::Bytes shared(32, 0x11);
  shared[0] = 0x90;  // top bit set: the mpint gains a zero byte
  crypto::Bytes h(32, 0x22), sid(32, 0x33);
  DirectionKeys keys = DeriveKeys(shared, h, sid, CipherId::kChaCha20Poly1305, true);
  // 64 bytes take two SHA-256 outputs of 32, so the extension step is tested as well as the first
  // block.
  ASSERT_EQ(keys.key.size(), 64u);
  EXPECT_TRUE(keys.iv.empty());
  crypto::Bytes k;
  // K enters the hash as an mpint with its length prefix, here 4 + 1 + 32 = 37 bytes.
  WireWriter(k).Mpint(shared);
  crypto::Bytes in = k;
  in.insert(in.end(), h.begin(), h.end());
  in.push_back('C');
  in.insert(in.end(), sid.begin(), sid.end());
  auto k1 = crypto::Sha256(in);
  crypto::Bytes in2 = k;
  in2.insert(in2.end(), h.begin(), h.end());
  in2.insert(in2.end(), k1.begin(), k1.end());
  auto k2 = crypto::Sha256(in2);
  EXPECT_TRUE(std::equal(k1.begin(), k1.end(), keys.key.begin()));
  EXPECT_TRUE(std::equal(k2.begin(), k2.end(), keys.key.begin() + 32));
}

TEST(MessagesTest, ParsersRejectTruncatedMessages) {
  crypto::Bytes open;
  WireWriter w(open);
  w.Byte(kMsgChannelOpen);
  w.String(std::string_view("job-v1@tovix"));
  w.Uint32(1);
  w.Uint32(2);
  w.Uint32(3);
  w.Raw(crypto::AsBytes("{}"));
  auto m = ParseChannelOpen(open);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "job-v1@tovix");
  EXPECT_EQ(crypto::AsText(m->data), "{}");
  // The message has 31 bytes: 1 + 16 + 12 for the fields, then 2 of data. Cuts 1 to 28 each leave
  // a field missing or incomplete. 29 and 30 are left out because the data has no length of its
  // own that would expose the loss.
  for (std::size_t cut = 1; cut < open.size() - 2; ++cut) {
    EXPECT_FALSE(ParseChannelOpen(crypto::ByteView(open).first(cut))) << cut;
  }
  EXPECT_FALSE(ParseKexInit(crypto::ByteView(open)));
  EXPECT_FALSE(ParsePublicKey(crypto::AsBytes("junk")));
}

}  // namespace
}  // namespace tovix::ssh
