// DNS messages as mDNS uses them (RFC 1035 wire format, RFC 6762): a defensive parser for
// packets from the network and a builder for our own queries and answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"

namespace tovix::lan::mdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeSRV = 33;
inline constexpr std::uint16_t kTypeANY = 255;
inline constexpr std::uint16_t kClassIN = 1;
// The top bit of a question's class asks for a unicast answer; of a record's class, it
// flushes caches.
inline constexpr std::uint16_t kUnicastOrFlush = 0x8000;
inline constexpr std::uint16_t kFlagResponse = 0x8400;  // QR and AA

// Limits of what we accept from the network.
inline constexpr std::size_t kMaxPacket = 9000;
inline constexpr std::size_t kMaxEntries = 64;  // per section

struct Question {
  std::string name;  // dotted, without the final dot, as received (compare with NameEquals)
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // with the unicast bit
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  // Decoded data of the types we use.
  std::string target;         // PTR: the name pointed to; SRV: the host
  std::uint16_t port = 0;     // SRV
  std::uint32_t address = 0;  // A, host byte order
  crypto::Bytes text;         // TXT, raw
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> records;  // answers, authority and additional records together

  bool is_response() const { return (flags & 0x8000) != 0; }
};

// Parses a packet; nothing for anything malformed (bad lengths, counts beyond the packet,
// compression pointers that do not point strictly backwards, names over 255 bytes, labels
// over 63 bytes, trailing garbage is tolerated).
std::optional<Message> Parse(crypto::ByteView packet);

// Case-insensitive name comparison (ASCII), ignoring one final dot on either side.
bool NameEquals(std::string_view a, std::string_view b);

// Encodes a message without name compression. Records go to the answer section, except
// the last `additional` ones.
crypto::Bytes Build(const Message& message, std::size_t additional = 0);

}  // namespace tovix::lan::mdns
