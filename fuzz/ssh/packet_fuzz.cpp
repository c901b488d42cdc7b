// The SSH packet decoder under each cipher (fixed keys): lengths, padding, tags.
#include <cstdint>
#include <vector>

#include "ssh/packet.h"

using namespace tovix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ssh::CipherId ids[] = {ssh::CipherId::kNone, ssh::CipherId::kChaCha20Poly1305,
                               ssh::CipherId::kAes256Gcm, ssh::CipherId::kAes256CtrEtm};
  // The first byte picks the cipher and is not part of the packets: 6 % 4 is 2, so kAes256Gcm.
  const ssh::CipherId id = ids[data[0] % 4];
  std::unique_ptr<ssh::PacketCipher> cipher;
  if (id == ssh::CipherId::kNone) {
    cipher = ssh::MakeNoneCipher();
  } else {
    ssh::CipherKeySizes sizes = ssh::KeySizesOf(id);
    std::vector<std::uint8_t> key(sizes.key, 7), iv(sizes.iv, 9), mac(sizes.mac, 11);
    auto made = ssh::MakePacketCipher(id, key, iv, mac);
    if (!made) __builtin_trap();
    cipher = std::move(*made);
  }
  // DecodePacket takes a mutable view, and the fuzzer's input is const, so the packets are copied
  // first.
  std::vector<std::uint8_t> buf(data + 1, data + size);
  std::size_t pos = 0;
  std::uint32_t seq = 0;
  while (pos < buf.size()) {
    auto step = ssh::DecodePacket(*cipher, seq,
                                  crypto::MutableByteView(buf.data() + pos, buf.size() - pos));
    // A need above 0 asks for more bytes than remain. No more will come, so this ends the run just
    // as an error does.
    if (!step || step->need > 0) break;
    // A step that consumed nothing would leave pos where it is and repeat forever.
    if (step->consumed == 0 || step->payload.empty()) __builtin_trap();
    pos += step->consumed;
    ++seq;
  }
  return 0;
}
