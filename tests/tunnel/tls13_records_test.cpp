// TLS 1.3 record protection between two Directions made from one secret: what is sealed
// opens to the same type and content for every suite, size and padding; a record that was
// changed, replayed, opened under another key, or has no content type does not open; a
// KeyUpdate on both sides keeps them in step; and the post-handshake messages accepted
// are exactly a final KeyUpdate and, to a client, session tickets.
#include "tunnel/tls13_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tovix::tunnel::tls13 {
namespace {

// The two ends of one connection. Each Direction keeps its own key and sequence number, so a test
// can move one end on without the other.
struct Pair {
  Direction seal;
  Direction open;
};

// The secret is as long as the suite's hash output: 48 bytes (SHA-384) for AES-256-GCM, 32
// (SHA-256) for the other two. Its bytes are fixed (1, 14, 27, ...), so both ends derive the same
// keys.
std::vector<std::uint8_t> Secret(Suite suite) {
  std::vector<std::uint8_t> secret(suite == Suite::kAes256Gcm ? 48 : 32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return secret;
}

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves this helper only, not the
// test that called it.
void Make(Pair& pair, Suite suite) {
  const auto secret = Secret(suite);
  ASSERT_TRUE(pair.seal.Init(suite, secret.data(), secret.size(), true));
  ASSERT_TRUE(pair.open.Init(suite, secret.data(), secret.size(), false));
}

std::vector<std::uint8_t> Seal(Direction& d, ContentType type,
                               const std::vector<std::uint8_t>& data, std::size_t padding = 0) {
  // The buffer has room for the whole record, and the resize then cuts it to the size Seal
  // reports, so a refused Seal (0) gives an empty vector.
  std::vector<std::uint8_t> record(data.size() + padding + kSealOverhead);
  const std::size_t n = d.Seal(type, data.data(), data.size(), record.data(), padding);
  record.resize(n);
  return record;
}

Direction::Opened Open(Direction& d, const std::vector<std::uint8_t>& record,
                       std::vector<std::uint8_t>& out) {
  // Open is given no sizes: it takes the record's length from the header and needs room for the
  // largest inner plaintext. The 0xee fill keeps bytes that Open did not write from passing for
  // content.
  out.assign(kMaxInnerPlaintext, 0xee);
  return d.Open(record.data(), out.data());
}

constexpr Suite kSuites[] = {Suite::kAes128Gcm, Suite::kAes256Gcm, Suite::kChaCha20Poly1305};

TEST(Tls13RecordsTest, WhatIsSealedOpensToTheSameTypeAndContent) {
  for (Suite suite : kSuites) {
    SCOPED_TRACE(static_cast<int>(suite));
    Pair pair;
    Make(pair, suite);
    struct Case {
      ContentType type;
      std::size_t size;
      std::size_t padding;
    };
    // The expected size is content plus padding plus the fixed overhead of header (5), type byte
    // (1) and tag (16): 5 bytes with 300 of padding make a record of 327. The last case fills a
    // record to its limit.
    const Case cases[] = {{ContentType::kApplicationData, 0, 0},
                          {ContentType::kApplicationData, 1, 7},
                          {ContentType::kAlert, 2, 0},
                          {ContentType::kHandshake, 5, 300},
                          {ContentType::kApplicationData, kMaxPlaintext, 0}};
    // One pair serves all the cases of a suite, so each record is sealed and opened under the next
    // sequence number, and both counters must advance by one per record.
    std::uint64_t seq = 0;
    for (const Case& c : cases) {
      std::vector<std::uint8_t> data(c.size);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
      const auto record = Seal(pair.seal, c.type, data, c.padding);
      ASSERT_EQ(record.size(), c.size + c.padding + kSealOverhead);
      EXPECT_EQ(RecordLength(record.data()), record.size() - kHeaderBytes);
      std::vector<std::uint8_t> out;
      const auto opened = Open(pair.open, record, out);
      ASSERT_TRUE(opened.ok);
      EXPECT_EQ(opened.type, c.type);
      ASSERT_EQ(opened.size, c.size);
      // An empty vector's data() may be null, which memcmp must not be given even for zero bytes.
      EXPECT_TRUE(c.size == 0 || std::memcmp(out.data(), data.data(), c.size) == 0);
      ++seq;
      EXPECT_EQ(pair.seal.seq(), seq);
      EXPECT_EQ(pair.open.seq(), seq);
    }
    // Content too long for one record is refused.
    std::vector<std::uint8_t> big(kMaxPlaintext + 1);
    // The buffer is large enough for the oversized record, so the 0 returned is due to the content
    // limit and not to a lack of room.
    std::vector<std::uint8_t> room(big.size() + kSealOverhead);
    EXPECT_EQ(pair.seal.Seal(ContentType::kApplicationData, big.data(), big.size(), room.data()),
              0u);
  }
}

TEST(Tls13RecordsTest, ARecordChangedReplayedOrUnderAnotherKeyDoesNotOpen) {
  const std::vector<std::uint8_t> data(100, 0x42);
  struct Case {
    const char* what;
    void (*change)(std::vector<std::uint8_t>&);
  };
  const Case cases[] = {
      {"ciphertext", [](std::vector<std::uint8_t>& r) { r[kHeaderBytes + 3] ^= 1; }},
      {"tag", [](std::vector<std::uint8_t>& r) { r.back() ^= 0x80; }},
      {"length in the header",
       [](std::vector<std::uint8_t>& r) {
         // The low length byte is 117 here (100 + 1 + 16), so taking one off does not borrow from
         // the high byte. Dropping the last byte too keeps the buffer in step with the header.
         r[4] -= 1;
         r.pop_back();
       }},
  };
  for (Suite suite : kSuites) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // A new pair per case keeps both ends at their first record, so the change is the only
      // reason for the failure.
      Pair pair;
      Make(pair, suite);
      auto record = Seal(pair.seal, ContentType::kApplicationData, data);
      c.change(record);
      std::vector<std::uint8_t> out;
      EXPECT_FALSE(Open(pair.open, record, out).ok);
    }
    // Replayed: the second opening expects the next sequence number.
    Pair pair;
    Make(pair, suite);
    const auto record = Seal(pair.seal, ContentType::kApplicationData, data);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(Open(pair.open, record, out).ok);
    EXPECT_FALSE(Open(pair.open, record, out).ok);
    // After a KeyUpdate on the sending side only, records no longer open; once the
    // opening side moves on too, they do again.
    ASSERT_TRUE(pair.seal.Update());
    EXPECT_FALSE(Open(pair.open, Seal(pair.seal, ContentType::kApplicationData, data), out).ok);
    // A new pair, because the opening side above has already been given a replay and a record
    // under a newer key.
    Pair updated;
    Make(updated, suite);
    ASSERT_TRUE(updated.seal.Update());
    ASSERT_TRUE(updated.open.Update());
    EXPECT_TRUE(
        Open(updated.open, Seal(updated.seal, ContentType::kApplicationData, data), out).ok);
  }
}

TEST(Tls13RecordsTest, HeadersAndContentTypesOutsideTheProtocolAreRefused) {
  // Headers: the outer type must be application_data, the version 3.3, the length room
  // for a tag and a type byte and at most 2^14 + 1 + 16 bytes.
  const std::uint8_t ok[] = {23, 3, 3, 0, 17};
  const std::uint8_t largest[] = {23, 3, 3, 0x40, 0x11};
  // Each header breaks one rule only: outer type 22 or 21, version 3.1 or 2.3, length 16 (one too
  // short) or 0x4012 (one too long).
  const std::uint8_t bad[][5] = {{22, 3, 3, 0, 40}, {23, 3, 1, 0, 40},      {23, 2, 3, 0, 40},
                                 {23, 3, 3, 0, 16}, {23, 3, 3, 0x40, 0x12}, {21, 3, 3, 0, 40}};
  EXPECT_EQ(RecordLength(ok), 17u);
  EXPECT_EQ(RecordLength(largest), kMaxInnerPlaintext + kTagBytes);
  for (const auto& header : bad) EXPECT_EQ(RecordLength(header), 0u);

  // Inner plaintext of zeros only (no content type), or of an unknown type.
  for (std::uint8_t type : {0, 20, 24}) {
    Pair pair;
    Make(pair, Suite::kAes128Gcm);
    const auto record =
        Seal(pair.seal, static_cast<ContentType>(type), std::vector<std::uint8_t>(3, 0));
    std::vector<std::uint8_t> out;
    // The braces turn the type into an int, since a std::uint8_t would be printed as a character.
    EXPECT_FALSE(Open(pair.open, record, out).ok) << int{type};
  }
}

TEST(Tls13RecordsTest, PostHandshakeMessages) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool client;
    bool ok;
    bool key_update;
    bool requested;
  };
  // A handshake message is a type byte, a three-byte length and a body. The body 1, 2, 3 is no
  // real ticket, yet it is accepted: the parser goes by type and length.
  const std::vector<std::uint8_t> ticket = {4, 0, 0, 3, 1, 2, 3};
  auto join = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The one body byte says whether the peer must update its own key as well: 0 for no, 1 for yes.
  const std::vector<std::uint8_t> update = {24, 0, 0, 1, 0};
  const std::vector<std::uint8_t> requested = {24, 0, 0, 1, 1};
  // A KeyUpdate must come last because whatever follows it is protected under the next key, so
  // nothing may share its record.
  const Case cases[] = {
      {"key update", update, false, true, true, false},
      {"key update, requested", requested, true, true, true, true},
      {"key update with a bad value", {24, 0, 0, 1, 2}, false, false, false, false},
      {"key update too long", {24, 0, 0, 2, 0, 0}, false, false, false, false},
      {"key update not last", join(update, update), false, false, false, false},
      {"ticket to a client", ticket, true, true, false, false},
      {"tickets then key update to a client", join(join(ticket, ticket), requested), true, true,
       true, true},
      {"ticket to a server", ticket, false, false, false, false},
      {"message cut short", {24, 0, 0, 1}, false, false, false, false},
      {"header cut short", {24, 0, 0}, false, false, false, false},
      {"nothing", {}, true, false, false, false},
      {"certificate request", {13, 0, 0, 1, 0}, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PostHandshake got = ParsePostHandshake(c.bytes.data(), c.bytes.size(), c.client);
    EXPECT_EQ(got.ok, c.ok);
    // For refused input only ok is checked; the other two fields carry no meaning then.
    if (!c.ok) continue;
    EXPECT_EQ(got.key_update, c.key_update);
    EXPECT_EQ(got.update_requested, c.requested);
  }
}

TEST(Tls13RecordsTest, OnlyTheThreeSuitesAreKnown) {
  EXPECT_EQ(SuiteOf(0x1301), Suite::kAes128Gcm);
  EXPECT_EQ(SuiteOf(0x1302), Suite::kAes256Gcm);
  EXPECT_EQ(SuiteOf(0x1303), Suite::kChaCha20Poly1305);
  EXPECT_FALSE(SuiteOf(0x1304));  // AES-128-CCM
  EXPECT_FALSE(SuiteOf(0xc02f));
  Direction d;
  // 20 bytes is shorter than the 32 this suite's hash gives, so Init must refuse it.
  const std::vector<std::uint8_t> short_secret(20);
  EXPECT_FALSE(d.Init(Suite::kAes128Gcm, short_secret.data(), short_secret.size(), true));
}

}  // namespace
}  // namespace tovix::tunnel::tls13
