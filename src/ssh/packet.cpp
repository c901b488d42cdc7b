/*
 * Frames payloads into SSH packets and takes them apart again inside the caller's buffers.
 * EncodePacket lays out length, padding length, payload and padding, then has the cipher seal them
 * and write the tag behind. DecodePacket reverses this in steps, asking for more bytes until a
 * whole packet is there. Sequence numbers come from the caller and must match on both ends.
 */
#include "ssh/packet.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/random.h"
#include "ssh/wire.h"

namespace tovix::ssh {

std::size_t EncodePacket(PacketCipher& cipher, std::uint32_t seq, crypto::ByteView head,
                         crypto::ByteView body, crypto::MutableByteView out) {
  std::array<std::uint8_t, kPaddingRandom> padding;
  crypto::RandomFill(padding);
  return EncodePacket(cipher, seq, head, body, out, padding);
}

std::size_t EncodePacket(PacketCipher& cipher, std::uint32_t seq, crypto::ByteView head,
                         crypto::ByteView body, crypto::MutableByteView out,
                         crypto::ByteView padding) {
  std::size_t payload = head.size() + body.size();
  if (payload > kMaxPayload) {
    body = body.first(kMaxPayload > head.size() ? kMaxPayload - head.size() : 0);
    payload = head.size() + body.size();
  }
  const std::size_t bs = std::max<std::size_t>(8, cipher.block_size());
  // The length field counts towards alignment only for some ciphers. With 16-byte blocks and a
  // 10-byte payload, counting it gives 15, so pad is 1, raised to 17 to meet the minimum of 4;
  // without it, 11 gives pad 5.
  std::size_t aligned = (cipher.length_aligned() ? 4 : 0) + 1 + payload;
  std::size_t pad = bs - aligned % bs;
  if (pad < 4) pad += bs;
  const std::size_t length = 1 + payload + pad;
  std::uint8_t* p = out.data();
  StoreBe32(p, static_cast<std::uint32_t>(length));
  p[4] = static_cast<std::uint8_t>(pad);
  if (!head.empty()) std::memcpy(p + 5, head.data(), head.size());
  if (!body.empty()) std::memcpy(p + 5 + head.size(), body.data(), body.size());
  const std::size_t given = std::min(pad, padding.size());
  std::memcpy(p + 5 + payload, padding.data(), given);
  // Runs only when the supplied bytes do not cover the padding.
  if (given < pad) {
    crypto::RandomFill(crypto::MutableByteView(p + 5 + payload + given, pad - given));
  }
  crypto::MutableByteView packet(p, 4 + length);
  cipher.Seal(seq, packet, crypto::MutableByteView(p + 4 + length, cipher.tag_size()));
  return 4 + length + cipher.tag_size();
}

Result<DecodeStep> DecodePacket(PacketCipher& cipher, std::uint32_t seq,
                                crypto::MutableByteView buffer) {
  DecodeStep step;
  if (buffer.size() < 4) {
    step.need = 4;
    return step;
  }
  const std::uint32_t length = cipher.PeekLength(seq, buffer.data());
  const std::size_t bs = std::max<std::size_t>(8, cipher.block_size());
  // The length is not yet authenticated, so it is bounded before it decides how much to wait for.
  // The lower bound also keeps the padding byte inside the packet.
  if (length < 8 || length > kMaxPacketLength) {
    return Errorf("ssh: invalid packet length %d", length);
  }
  if (((cipher.length_aligned() ? 4 : 0) + std::size_t{length}) % bs != 0) {
    return Error("ssh: packet length not a multiple of the block size");
  }
  const std::size_t total = 4 + std::size_t{length} + cipher.tag_size();
  if (buffer.size() < total) {
    step.need = total;
    return step;
  }
  crypto::MutableByteView packet = buffer.first(4 + length);
  if (auto r = cipher.Open(seq, packet, buffer.subspan(4 + length, cipher.tag_size())); !r) {
    return r.error();
  }
  const std::size_t pad = packet[4];
  // At least one payload byte, the message number, must remain: with length 12, padding 10 passes
  // and 11 fails.
  if (pad < 4 || pad + 1 >= length) return Error("ssh: invalid padding length");
  step.consumed = total;
  // The payload is a view into `buffer`, so use it before those bytes are overwritten.
  step.payload = crypto::ByteView(packet.data() + 5, length - 1 - pad);
  return step;
}

}  // namespace tovix::ssh
