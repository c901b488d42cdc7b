/*
 * Reads and writes WebSocket frame headers, masks payloads, computes the handshake accept value
 * and splits a receive buffer into items. NextItem drives reading: it parses a header, checks it
 * against the message state in FrameReader, and hands back control payloads whole but data
 * payloads piece by piece. FrameReader carries the unread byte count and mask position between
 * calls, so each call must start at the previous item's next. Payloads are unmasked inside the
 * caller's buffer unless the reader asks to keep data masked.
 */
#include "tunnel/ws_frame.h"

#include <openssl/evp.h>

#include <cstring>

#include "base/encoding.h"

namespace tovix::tunnel::ws {
namespace {

bool KnownOpcode(std::uint8_t op) {
  return op <= 2 || (op >= 8 && op <= 10);
}

// The view is stored without copying, so text must outlive the caller's use of it; the callers
// here pass string literals.
HeaderStatus Bad(std::string_view* why, std::string_view text) {
  if (why != nullptr) *why = text;
  return HeaderStatus::kBad;
}

std::uint64_t ReadBigEndian(const std::uint8_t* in, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

// Consumes nothing: on kNeedMore the caller retries from the same first byte with more input. out
// may be partly filled unless the result is kOk. masked is the direction expected from the peer,
// and a frame that disagrees is rejected.
HeaderStatus ParseHeader(const std::uint8_t* in, std::size_t size, bool masked, FrameHeader& out,
                         std::string_view* why) {
  if (size < 2) return HeaderStatus::kNeedMore;
  if ((in[0] & 0x70) != 0) return Bad(why, "reserved bits set");
  const std::uint8_t op = in[0] & 0x0f;
  if (!KnownOpcode(op)) return Bad(why, "unknown opcode");
  out.fin = (in[0] & 0x80) != 0;
  out.opcode = static_cast<Opcode>(op);
  out.masked = (in[1] & 0x80) != 0;
  if (out.masked != masked) return Bad(why, masked ? "unmasked frame" : "masked frame");
  const std::uint8_t length = in[1] & 0x7f;
  if (IsControl(out.opcode) && (!out.fin || length > kMaxControlPayload)) {
    return Bad(why, "malformed control frame");
  }
  std::size_t at = 2;
  if (length == 126) {
    if (size < at + 2) return HeaderStatus::kNeedMore;
    out.payload_size = ReadBigEndian(in + at, 2);
    // Each length has one accepted encoding: 126 with bytes 0x01 0x00 gives 256, but 0x00 0x7d
    // gives 125, which belongs in the 7-bit field.
    if (out.payload_size < 126) return Bad(why, "length not in its shortest form");
    at += 2;
  } else if (length == 127) {
    if (size < at + 8) return HeaderStatus::kNeedMore;
    out.payload_size = ReadBigEndian(in + at, 8);
    if ((out.payload_size >> 63) != 0) return Bad(why, "length out of range");
    if (out.payload_size <= 0xffff) return Bad(why, "length not in its shortest form");
    at += 8;
  } else {
    out.payload_size = length;
  }
  if (out.masked) {
    if (size < at + 4) return HeaderStatus::kNeedMore;
    std::memcpy(out.mask.data(), in + at, 4);
    at += 4;
  }
  out.header_size = at;
  return HeaderStatus::kOk;
}

// Writes 2 to 14 bytes: 2 fixed, up to 8 of extended length and 4 of mask, so out needs room for
// the largest case. Only the header is produced; a caller passing a mask must mask the payload
// itself.
std::size_t EncodeHeader(bool fin, Opcode opcode, std::uint64_t payload_size, const Mask* mask,
                         std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode));
  const std::uint8_t mask_bit = mask != nullptr ? 0x80 : 0;
  std::size_t at = 2;
  if (payload_size < 126) {
    out[1] = static_cast<std::uint8_t>(mask_bit | payload_size);
  } else if (payload_size <= 0xffff) {
    out[1] = mask_bit | 126;
    // High byte first: 300 is 0x012c, so out[2] is 0x01 and out[3] is 0x2c.
    out[2] = static_cast<std::uint8_t>(payload_size >> 8);
    out[3] = static_cast<std::uint8_t>(payload_size);
    at = 4;
  } else {
    out[1] = mask_bit | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(payload_size >> (56 - 8 * i));
    at = 10;
  }
  if (mask != nullptr) {
    std::memcpy(out + at, mask->data(), 4);
    at += 4;
  }
  return at;
}

void MoveMasked(const std::uint8_t* from, std::uint8_t* to, std::size_t n, const Mask& mask,
                std::uint64_t offset) {
  std::uint8_t key[8];
  // Rotates the mask to the payload position of the first byte: at offset 5, key[0] is mask[1].
  // Eight bytes hold the 4-byte mask twice, so the same word fits every block.
  for (std::size_t i = 0; i < 8; ++i) key[i] = mask[(offset + i) & 3];
  std::uint64_t wide = 0;
  std::memcpy(&wide, key, 8);
  // Forward, each block loaded before it is stored: a destination below the source never
  // overwrites source bytes not yet read.
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, from + i, 8);
    std::memcpy(&b, from + i + 8, 8);
    a ^= wide;
    b ^= wide;
    std::memcpy(to + i, &a, 8);
    std::memcpy(to + i + 8, &b, 8);
  }
  // i is a multiple of 16 here, so i & 7 resumes at the start of key.
  for (; i < n; ++i) to[i] = from[i] ^ key[i & 7];
}

void ApplyMask(std::uint8_t* data, std::size_t n, const Mask& mask, std::uint64_t offset) {
  MoveMasked(data, data, n, mask, offset);
}

void CopyMasked(const std::uint8_t* from, std::uint8_t* to, std::size_t n, const Mask& mask) {
  MoveMasked(from, to, n, mask, 0);
}

std::string AcceptKey(std::string_view key) {
  // Fixed by the WebSocket standard; the peer appends the same text, so changing it breaks the
  // handshake.
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string joined(key);
  joined += kGuid;
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    return {};
  }
  return Base64Encode(std::span<const std::uint8_t>(digest, length));
}

bool ValidKey(std::string_view key) {
  auto decoded = Base64Decode(key);
  return decoded && decoded->size() == 16;
}

namespace {

// The payload of the data frame being read, as far as the buffer holds it.
FrameItem DataPiece(FrameReader& r, std::uint8_t* buffer, std::size_t size, std::size_t pos) {
  const std::uint64_t take = std::min<std::uint64_t>(r.remaining, size - pos);
  FrameItem item;
  if (r.masked && r.keep_data_masked) {
    // Taken before mask_offset advances below, so the receiver can unmask this piece from its own
    // starting position.
    item.mask = r.mask;
    item.mask_offset = r.mask_offset;
  } else if (r.masked) {
    ApplyMask(buffer + pos, take, r.mask, r.mask_offset);
  }
  r.mask_offset += take;
  r.remaining -= take;
  item.kind = FrameItem::Kind::kData;
  item.opcode = r.message_opcode;
  item.begin = pos;
  item.end = pos + take;
  item.next = item.end;
  if (r.remaining == 0) {
    r.in_frame = false;
    if (r.frame_fin) {
      r.in_message = false;
      // Set only when the final frame is used up; the end of a non-final fragment leaves the
      // message open.
      item.last = true;
    }
  }
  return item;
}

FrameItem BadItem(std::string_view why, std::size_t pos) {
  FrameItem item;
  item.kind = FrameItem::Kind::kBad;
  item.why = why;
  item.next = pos;
  return item;
}

}  // namespace

FrameItem NextItem(FrameReader& r, std::uint8_t* buffer, std::size_t size, std::size_t pos) {
  FrameItem need;
  need.next = pos;
  if (r.in_frame) {
    // remaining is above zero while in_frame holds, so an empty buffer means waiting, not an empty
    // piece.
    if (pos == size) return need;
    return DataPiece(r, buffer, size, pos);
  }
  FrameHeader header;
  std::string_view why;
  switch (ParseHeader(buffer + pos, size - pos, r.masked, header, &why)) {
    case HeaderStatus::kNeedMore:
      return need;
    case HeaderStatus::kBad:
      return BadItem(why, pos);
    case HeaderStatus::kOk:
      break;
  }
  const std::size_t body = pos + header.header_size;
  if (IsControl(header.opcode)) {
    // Nothing has been unmasked or recorded yet, so the retry parses the same header again. The
    // subtraction cannot wrap, since kOk means the header fits in the buffer.
    if (size - body < header.payload_size) return need;
    const std::size_t n = static_cast<std::size_t>(header.payload_size);
    if (header.masked) ApplyMask(buffer + body, n, header.mask, 0);
    FrameItem item;
    item.kind = FrameItem::Kind::kControl;
    item.opcode = header.opcode;
    item.begin = body;
    item.end = body + n;
    item.next = item.end;
    // The reader state is untouched, which lets a control frame arrive between the fragments of a
    // message.
    return item;
  }
  if (header.opcode == Opcode::kContinuation) {
    if (!r.in_message) return BadItem("continuation without a message", pos);
  } else {
    if (r.in_message) return BadItem("new message inside a fragmented one", pos);
    r.in_message = true;
    r.message_opcode = header.opcode;
    r.message_size = 0;
  }
  // Compares with the room left rather than adding, so a huge declared length cannot overflow:
  // with a limit of 1000 and 600 already counted, a 500-byte frame exceeds 400 and is refused
  // before its payload is read. Zero means no limit.
  if (r.max_message != 0 && header.payload_size > r.max_message - r.message_size) {
    return BadItem("message too big", pos);
  }
  r.message_size += header.payload_size;
  r.in_frame = true;
  r.frame_fin = header.fin;
  r.remaining = header.payload_size;
  r.mask = header.mask;
  r.mask_offset = 0;
  return DataPiece(r, buffer, size, body);
}

}  // namespace tovix::tunnel::ws
