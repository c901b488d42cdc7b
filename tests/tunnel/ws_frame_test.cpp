/*
 * Checks WebSocket framing by encoding frames, feeding them to a FrameReader in pieces and
 * comparing what comes out with readable strings. Frame builds one wire frame, Join concatenates
 * frames into a stream, and ReadAll replays that stream through NextItem, keeping one reader and
 * one buffer across pieces so that parsing has to resume in mid-frame. The tests cover valid
 * streams at many split sizes, refused input, the message size limit, and the masking and
 * handshake key helpers called directly.
 */
#include "tunnel/ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovix::tunnel::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Frame(bool fin, Opcode opcode, const std::string& payload, const Mask* mask) {
  // The header's length is known only after encoding, so the buffer starts with room for the
  // largest one and is cut to the real size at the end.
  Bytes out(kMaxHeaderBytes + payload.size());
  const std::size_t n = EncodeHeader(fin, opcode, payload.size(), mask, out.data());
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(n));
  if (mask != nullptr) ApplyMask(out.data() + n, payload.size(), *mask, 0);
  out.resize(n + payload.size());
  return out;
}

// Reads `stream` delivered in pieces of `piece` bytes the way the relay and the client do:
// the bytes of a kNeedMore item stay and the next piece is appended after them. Returns
// messages as "type:payload" and control frames as "ctl<opcode>:payload"; "bad:why" ends.
std::vector<std::string> ReadAll(const Bytes& stream, std::size_t piece, bool masked,
                                 std::uint64_t max_message = 0) {
  FrameReader reader;
  reader.masked = masked;
  // Zero acts as no limit: the 70000-byte message below is read with this default.
  reader.max_message = max_message;
  std::vector<std::string> out;
  std::string message;
  Bytes buffer;
  std::size_t fed = 0;
  while (fed < stream.size()) {
    const std::size_t n = std::min(piece, stream.size() - fed);
    buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(fed),
                  stream.begin() + static_cast<std::ptrdiff_t>(fed + n));
    fed += n;
    std::size_t pos = 0;
    for (;;) {
      const FrameItem item = NextItem(reader, buffer.data(), buffer.size(), pos);
      if (item.kind == FrameItem::Kind::kNeedMore) break;
      if (item.kind == FrameItem::Kind::kBad) {
        out.push_back("bad:" + std::string(item.why));
        return out;
      }
      const std::string bytes(buffer.begin() + static_cast<std::ptrdiff_t>(item.begin),
                              buffer.begin() + static_cast<std::ptrdiff_t>(item.end));
      if (item.kind == FrameItem::Kind::kControl) {
        out.push_back("ctl" + std::to_string(static_cast<int>(item.opcode)) + ":" + bytes);
      } else {
        // Only data items add to the message, so a ping between fragments is reported at once
        // without disturbing the text gathered so far.
        message += bytes;
        // The opcode of the last item is that of the whole message: "frag", an empty continuation
        // and "ment" come out as "2:fragment", not under the continuation opcode.
        if (item.last) {
          out.push_back(std::to_string(static_cast<int>(item.opcode)) + ":" + message);
          message.clear();
        }
      }
      EXPECT_GE(item.next, pos);
      pos = item.next;
    }
    // Only consumed bytes go. An incomplete item's bytes move to the front, so the next round can
    // start again from position 0.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  return out;
}

Bytes Join(const std::vector<Bytes>& frames) {
  Bytes out;
  for (const Bytes& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

TEST(WsFrameTest, MessagesAndControlFramesSurviveEverySplit) {
  const Mask mask{0x12, 0x34, 0x56, 0x78};
  const std::string big(70000, 'b');  // a 64-bit length
  const std::string mid(300, 'm');    // a 16-bit length
  // The cast gives both list elements the same pointer type; with a bare nullptr the list's type
  // could not be deduced.
  for (const Mask* m : {&mask, static_cast<const Mask*>(nullptr)}) {
    const Bytes stream = Join({
        Frame(true, Opcode::kBinary, "hello", m),
        Frame(false, Opcode::kBinary, "frag", m),
        Frame(true, Opcode::kPing, "p!", m),  // between fragments
        Frame(false, Opcode::kContinuation, "", m),
        Frame(true, Opcode::kContinuation, "ment", m),
        Frame(true, Opcode::kText, mid, m),
        Frame(true, Opcode::kBinary, "", m),
        Frame(true, Opcode::kBinary, big, m),
        Frame(true, Opcode::kClose, std::string("\x03\xe8", 2), m),
    });
    const std::vector<std::string> want = {
        "2:hello", "ctl9:p!", "2:fragment", "1:" + mid, "2:", "2:" + big,
        "ctl8:" + std::string("\x03\xe8", 2)};
    // One-byte pieces cut inside every multi-byte header, while the largest size exceeds the whole
    // stream and delivers it in one go.
    for (std::size_t piece : {1u, 2u, 3u, 7u, 13u, 200u, 4096u, 1000000u}) {
      EXPECT_EQ(ReadAll(stream, piece, m != nullptr), want) << "piece " << piece;
    }
  }
}

TEST(WsFrameTest, ProtocolBreachesAreRefused) {
  const Mask mask{1, 2, 3, 4};
  struct Case {
    Bytes stream;
    // What the reader demands of incoming frames, not whether the stream is masked; the two mask
    // cases set them at odds.
    bool masked;
    std::string why;
  };
  // The raw length cases sit just past a boundary. A ping of 126 bytes exceeds the 125 allowed for
  // control frames; 125 fits the 7-bit field, so the 16-bit form is refused; 0xffff fits 16 bits,
  // so the 64-bit form is refused; and a 64-bit length may not have its top bit set.
  const std::vector<Case> cases = {
      {{0x82 | 0x40, 0x80, 0, 0, 0, 0}, true, "reserved bits set"},
      {{0x83, 0x80, 0, 0, 0, 0}, true, "unknown opcode"},
      {Frame(true, Opcode::kBinary, "x", nullptr), true, "unmasked frame"},
      {Frame(true, Opcode::kBinary, "x", &mask), false, "masked frame"},
      {Frame(false, Opcode::kPing, "", nullptr), false, "malformed control frame"},
      {{0x89, 126, 0, 126}, false, "malformed control frame"},
      {{0x82, 126, 0, 125}, false, "length not in its shortest form"},
      {{0x82, 127, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, false, "length not in its shortest form"},
      {{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, false, "length out of range"},
      {Frame(true, Opcode::kContinuation, "x", nullptr), false, "continuation without a message"},
      {Join({Frame(false, Opcode::kBinary, "x", nullptr), Frame(true, Opcode::kText, "y", nullptr)}),
       false, "new message inside a fragmented one"},
  };
  for (const Case& c : cases) {
    const auto got = ReadAll(c.stream, 1000, c.masked);
    // A reader that merely waits for more bytes yields an empty list, on which back() would be
    // undefined.
    ASSERT_FALSE(got.empty()) << c.why;
    EXPECT_EQ(got.back(), "bad:" + c.why);
  }
}

TEST(WsFrameTest, TheMessageLimitCountsEveryFragment) {
  const Bytes fits = Join({Frame(false, Opcode::kBinary, "12345", nullptr),
                           Frame(true, Opcode::kContinuation, "678", nullptr)});
  EXPECT_EQ(ReadAll(fits, 3, false, 8), std::vector<std::string>{"2:12345678"});
  // The second frame's 4 bytes are within the limit of 8 alone; the total of 5 + 4 = 9 is what
  // breaks it, while 5 + 3 = 8 above still passes.
  const Bytes over = Join({Frame(false, Opcode::kBinary, "12345", nullptr),
                           Frame(true, Opcode::kContinuation, "6789", nullptr)});
  EXPECT_EQ(ReadAll(over, 3, false, 8).back(), "bad:message too big");
  // A declared length far beyond the limit is refused from its header alone.
  const Bytes huge = {0x82, 127, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(ReadAll(huge, 100, false, 1 << 20).back(), "bad:message too big");
}

TEST(WsFrameTest, MaskingAtAnyOffsetAndTheAcceptKey) {
  const Mask mask{0xa1, 0xb2, 0xc3, 0xd4};
  std::vector<std::uint8_t> data(37);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> masked(data.size());
  CopyMasked(data.data(), masked.data(), data.size(), mask);
  for (std::size_t i = 0; i < data.size(); ++i) {
    ASSERT_EQ(masked[i], data[i] ^ mask[i % 4]) << i;
  }
  // Unmasked while moved down over itself, from an odd offset, as the relay frames a
  // piece of a frame anew.
  std::vector<std::uint8_t> moved(masked.size() + 3);
  std::copy(masked.begin(), masked.end(), moved.begin() + 3);
  // The 32 bytes move from offset 8 to 0, so source and destination overlap. The first of them was
  // masked as byte 5, hence with mask[1], which is why the offset 5 is passed along.
  MoveMasked(moved.data() + 3 + 5, moved.data(), masked.size() - 5, mask, 5);
  EXPECT_TRUE(std::equal(data.begin() + 5, data.end(), moved.begin()));
  // Unmasked in two pieces at an odd offset, as a frame split across reads is.
  ApplyMask(masked.data(), 11, mask, 0);
  // Byte 11 continues with mask[3], as 11 % 4 = 3; restarting at 0 would garble the rest.
  ApplyMask(masked.data() + 11, masked.size() - 11, mask, 11);
  EXPECT_EQ(masked, data);

  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(ValidKey("dGhlIHNhbXBsZSBub25jZQ=="));
  // Without its padding the key has 22 characters instead of the 24 that encode 16 bytes.
  EXPECT_FALSE(ValidKey("dGhlIHNhbXBsZSBub25jZQ"));
  EXPECT_FALSE(ValidKey("dGhlIHNhbXBsZSBub25jZSE="));  // 17 bytes
  EXPECT_FALSE(ValidKey(""));
}

}  // namespace
}  // namespace tovix::tunnel::ws
