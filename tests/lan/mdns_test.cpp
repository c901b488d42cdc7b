/*
 * Messages are built, encoded and parsed back in memory, so the mDNS codec, the responder's answer
 * and the browser's collection are checked together without a socket. A browse query goes through
 * Build and Parse to Answer, and the reply takes the same path to CollectEntries, which must yield
 * one entry with the service's name, port and address. Handmade packets that each break a rule
 * must be refused by Parse. The last test covers IPv4 parsing, the usable address ranges and the
 * same-link check.
 */
#include "lan/mdns.h"

#include <gtest/gtest.h>

#include "lan/links.h"

namespace tovix::lan::mdns {
namespace {

TEST(Mdns, AnswersABrowseAndTheBrowserCollectsTheEntry) {
  // The address is a number with the first octet on top: (10 << 24) | 1 is 10.0.0.1.
  const Service service = MakeService("t1-abc", 4242, (10u << 24) | 1);
  auto query = Parse(Build(BrowseQuery()));
  ASSERT_TRUE(query);
  for (const bool legacy : {false, true}) {
    auto reply = Answer(*query, service, legacy);
    ASSERT_TRUE(reply);
    auto received = Parse(Build(*reply, reply->records.size() - 1));
    ASSERT_TRUE(received);
    std::vector<Entry> entries;
    CollectEntries(*received, entries, 32);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(NameEquals(entries[0].instance, "T1-ABC._tovix._tcp.local."));
    EXPECT_EQ(entries[0].port, 4242);
    EXPECT_EQ(entries[0].address, (10u << 24) | 1);
    // A legacy (unicast) answer echoes the question and never flushes caches.
    EXPECT_EQ(received->questions.size(), legacy ? 1u : 0u);
    for (const Record& r : received->records) {
      // In a record the top bit of the class tells receivers to flush what they have cached under
      // that name. The PTR name is shared by all responders of the service type, so flushing it
      // would drop other devices' entries.
      EXPECT_EQ((r.klass & kUnicastOrFlush) != 0, !legacy && r.type != kTypePTR);
    }
  }
  // Questions about other names get no answer.
  Message other;
  other.questions.push_back(Question{"_other._tcp.local", kTypePTR, kClassIN});
  EXPECT_FALSE(Answer(other, service, false));
}

// Twelve bytes, so whatever a test appends starts at offset 12. Only the low byte of each count is
// written, which limits both to 255.
crypto::Bytes Header(std::uint16_t questions, std::uint16_t answers) {
  return {
      0, 0, 0x84, 0, 0, static_cast<std::uint8_t>(questions), 0, static_cast<std::uint8_t>(answers),
      0, 0, 0,    0};
}

TEST(Mdns, ParserRefusesHostilePackets) {
  struct Case {
    const char* what;
    crypto::Bytes packet;
  };
  crypto::Bytes loop = Header(1, 0);
  loop.insert(loop.end(), {0xC0, 12, 0, 12, 0, 1});  // a pointer to itself
  crypto::Bytes forward = Header(1, 0);
  // Offset 14 holds a zero byte, which would read as a valid empty name, so only the rule against
  // pointing forwards refuses this packet.
  forward.insert(forward.end(), {0xC0, 14, 0, 12, 0, 1, 0});  // a pointer forwards
  crypto::Bytes long_label = Header(1, 0);
  long_label.push_back(64);
  long_label.insert(long_label.end(), 64, 'a');
  long_label.insert(long_label.end(), {0, 0, 12, 0, 1});
  crypto::Bytes long_name = Header(1, 0);
  // Each 60-byte label is within the limit of 63, but five of them take 5 × 61 = 305 bytes, over
  // the 255 allowed for a name.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(60);
    long_name.insert(long_name.end(), 60, 'a');
  }
  long_name.insert(long_name.end(), {0, 0, 12, 0, 1});
  crypto::Bytes counts = Header(0, 200);  // 200 answers cannot fit
  crypto::Bytes short_rdata = Header(0, 1);
  short_rdata.insert(short_rdata.end(), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 10, 0, 0});  // A of 3
  crypto::Bytes rdata_past_end = Header(0, 1);
  rdata_past_end.insert(rdata_past_end.end(), {0, 0, 16, 0, 1, 0, 0, 0, 0, 0xff, 0xff, 1});
  const Case cases[] = {
      {"too short", {0, 1, 2}},
      {"compression loop", loop},
      {"forward pointer", forward},
      {"64-byte label", long_label},
      {"name over 255 bytes", long_name},
      {"counts beyond the packet", counts},
      {"A record of 3 bytes", short_rdata},
      {"record data past the end", rdata_past_end},
  };
  for (const Case& c : cases) EXPECT_FALSE(Parse(c.packet)) << c.what;
}

TEST(Links, AddressRules) {
  struct Case {
    const char* text;
    bool usable;
  };
  const Case cases[] = {{"10.1.2.3", true},    {"172.16.0.1", true},  {"172.31.255.1", true},
                        {"172.32.0.1", false}, {"192.168.1.1", true}, {"169.254.9.9", true},
                        {"8.8.8.8", false},    {"127.0.0.1", false},  {"192.169.0.1", false}};
  for (const Case& c : cases) {
    auto ip = ParseIPv4(c.text);
    ASSERT_TRUE(ip) << c.text;
    EXPECT_EQ(UsableAddress(*ip), c.usable) << c.text;
  }
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", ""}) {
    EXPECT_FALSE(ParseIPv4(bad)) << bad;
  }
  Link l;
  l.address = *ParseIPv4("169.254.10.20");
  l.mask = 0xFFFF0000;
  l.subnet = l.address & l.mask;
  EXPECT_TRUE(OnLink({l}, *ParseIPv4("169.254.200.1")));
  EXPECT_FALSE(OnLink({l}, *ParseIPv4("10.0.0.1")));
}

}  // namespace
}  // namespace tovix::lan::mdns
