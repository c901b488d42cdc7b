// Binary packet framing (RFC 4253 section 6) over a PacketCipher: padding, alignment,
// length limits. Pure functions over caller-owned buffers, so the transport reuses its
// buffers and the decoder can be fuzzed without I/O.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "crypto/bytes.h"
#include "ssh/packet_cipher.h"

namespace tovix::ssh {

// Largest value of the length field we accept or send (256 KiB; the RFC minimum is 35000).
inline constexpr std::size_t kMaxPacketLength = 256 * 1024;
// Largest payload we send: leaves room for the padding-length byte and up to 16+15 bytes
// of padding within kMaxPacketLength.
inline constexpr std::size_t kMaxPayload = kMaxPacketLength - 64;
// Largest tag of any cipher.
inline constexpr std::size_t kMaxTagSize = 32;
// Bytes a buffer must hold to encode any packet.
inline constexpr std::size_t kMaxEncodedPacket = 4 + kMaxPacketLength + kMaxTagSize;

// Frames `head` followed by `body` as one payload, pads it, seals it with `cipher` and
// sequence number `seq` into `out`, and returns the number of bytes written. `out` must hold
// kMaxEncodedPacket bytes, or at least 4 + 1 + payload + 64 + tag. The payload must not be
// longer than kMaxPayload (callers check; longer input is a programming error and is cut).
std::size_t EncodePacket(PacketCipher& cipher, std::uint32_t seq, crypto::ByteView head,
                         crypto::ByteView body, crypto::MutableByteView out);
// Random bytes that one packet's padding may take (the padding is at most 4 + 2 blocks).
inline constexpr std::size_t kPaddingRandom = 40;
// The same with the padding's random bytes from `padding` (kPaddingRandom bytes, fresh from
// a cryptographic generator, used once): the transport draws them in bulk instead of once
// per packet.
std::size_t EncodePacket(PacketCipher& cipher, std::uint32_t seq, crypto::ByteView head,
                         crypto::ByteView body, crypto::MutableByteView out,
                         crypto::ByteView padding);

// One step of decoding from the front of `buffer` (bytes received and not yet consumed).
// Either `need` > 0: at least that many bytes are needed in total before calling again;
// or `consumed` bytes form one packet whose payload (decrypted in place) is `payload`.
struct DecodeStep {
  std::size_t need = 0;
  std::size_t consumed = 0;
  crypto::ByteView payload;
};

// Decodes one packet. Fails on an impossible length, bad alignment or padding, or a wrong
// tag. The cipher's state advances only when a whole packet is opened.
Result<DecodeStep> DecodePacket(PacketCipher& cipher, std::uint32_t seq,
                                crypto::MutableByteView buffer);

}  // namespace tovix::ssh
