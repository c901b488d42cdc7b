// WebSocket framing (RFC 6455) as pure functions over caller-owned buffers, shared by the
// relay and the client: frame headers, masking, the opening handshake's key, and a reader
// that walks a buffer of received bytes frame by frame. No extension is ever negotiated,
// so every reserved bit must be clear. No I/O and no allocation (AcceptKey aside); safe
// from any thread, a FrameReader belonging to one reader at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovix::tunnel::ws {

enum class Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

using Mask = std::array<std::uint8_t, 4>;

constexpr std::size_t kMaxHeaderBytes = 14;
constexpr std::size_t kMaxControlPayload = 125;
// The most bytes a whole control frame takes.
constexpr std::size_t kMaxControlFrame = kMaxHeaderBytes + kMaxControlPayload;
// The close code of a normal closure.
constexpr std::uint16_t kCloseNormal = 1000;

constexpr bool IsControl(Opcode opcode) {
  return (static_cast<std::uint8_t>(opcode) & 0x8) != 0;
}

struct FrameHeader {
  bool fin = true;
  Opcode opcode = Opcode::kBinary;
  bool masked = false;
  Mask mask{};
  std::uint64_t payload_size = 0;
  std::size_t header_size = 0;
};

enum class HeaderStatus { kOk, kNeedMore, kBad };

// Reads the frame header at the start of `in` (`size` bytes). kBad when a reserved bit is
// set, the opcode is unknown, a control frame is fragmented or longer than 125 bytes, the
// length is not in its shortest form or has its top bit set, or the mask bit differs from
// `masked` (frames from a client are masked, frames from a server are not); `why` then
// says which.
HeaderStatus ParseHeader(const std::uint8_t* in, std::size_t size, bool masked, FrameHeader& out,
                         std::string_view* why = nullptr);

// Writes the header of a frame into `out` (room for kMaxHeaderBytes); returns its size.
// `mask` is null for a server's frame.
std::size_t EncodeHeader(bool fin, Opcode opcode, std::uint64_t payload_size, const Mask* mask,
                         std::uint8_t* out);

// XORs `n` bytes with the mask, the first one with key byte `offset % 4`: masks and
// unmasks in place.
void ApplyMask(std::uint8_t* data, std::size_t n, const Mask& mask, std::uint64_t offset);
// Copies `n` bytes from `from` to `to` (not overlapping), masked from key byte 0.
void CopyMasked(const std::uint8_t* from, std::uint8_t* to, std::size_t n, const Mask& mask);
// Moves `n` bytes from `from` down to `to` (to <= from; they may overlap), XORed with the
// mask from key byte `offset % 4`: unmasks and moves in one pass.
void MoveMasked(const std::uint8_t* from, std::uint8_t* to, std::size_t n, const Mask& mask,
                std::uint64_t offset);

// The Sec-WebSocket-Accept value answering a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);
// Whether a Sec-WebSocket-Key is well formed: base64 of 16 bytes.
bool ValidKey(std::string_view key);

// Where a reader stands in the frame stream, between buffers. Plain data.
struct FrameReader {
  bool masked = false;               // frames must be masked (a server's reader)
  bool keep_data_masked = false;     // data payload is left masked (see FrameItem::mask)
  std::uint64_t max_message = 0;     // largest message accepted; 0: no limit
  // The data frame being read: payload bytes still to come, its mask and key offset.
  bool in_frame = false;
  bool frame_fin = false;
  std::uint64_t remaining = 0;
  Mask mask{};
  std::uint64_t mask_offset = 0;
  // A message begun and not yet finished (its final frame not yet read to the end).
  bool in_message = false;
  Opcode message_opcode = Opcode::kBinary;
  std::uint64_t message_size = 0;
};

struct FrameItem {
  enum class Kind {
    kData,      // payload bytes of a data message, unmasked in place: [begin, end)
    kControl,   // a whole control frame; its payload (unmasked in place): [begin, end)
    kNeedMore,  // the bytes from `pos` on are not enough: keep them, read more after them
    kBad,       // the stream breaks the protocol: `why`
  };
  Kind kind = Kind::kNeedMore;
  Opcode opcode = Opcode::kBinary;  // data: the message's type; control: the frame's
  bool last = false;                // data: the message ends with these bytes
  // Data left masked (FrameReader::keep_data_masked): its mask, from key byte
  // `mask_offset % 4` at `begin`.
  Mask mask{};
  std::uint64_t mask_offset = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;  // where the next item starts (kNeedMore: `pos`)
  std::string_view why;
};

// The item at `pos` of `buffer` (`size` bytes received). A data frame's payload comes as
// one item per buffer it spans (possibly empty: a frame without payload, or a header whose
// payload has not arrived yet); a control frame comes whole (kNeedMore until all of it is
// in the buffer; it is never longer than kMaxControlFrame). After kBad the reader must not
// be used again.
FrameItem NextItem(FrameReader& reader, std::uint8_t* buffer, std::size_t size, std::size_t pos);

}  // namespace tovix::tunnel::ws
