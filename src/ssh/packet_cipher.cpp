/*
 * Encrypts and authenticates SSH packets in place, with one PacketCipher subclass per cipher and a
 * factory that checks key sizes before building one. A receiver passes the first 4 bytes to
 * PeekLength to learn the packet size, then the whole packet to Open; a sender calls Seal.
 * ChaCha20 takes its nonce from the caller's sequence number, while both AES ciphers carry their
 * own counter from packet to packet. An AES object therefore has to see the packets of its
 * direction once each and in order.
 */
#include "ssh/packet_cipher.h"

#include <array>

#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "ssh/wire.h"

namespace tovix::ssh {

const ErrorTag kMacFailureTag{"ssh message authentication failed"};

namespace {

Error BadTagError() {
  return Error("ssh: message authentication failed").WithTag(kMacFailureTag);
}

class NoneCipher final : public PacketCipher {
 public:
  std::size_t block_size() const override { return 8; }
  std::size_t tag_size() const override { return 0; }
  bool length_aligned() const override { return true; }
  std::uint32_t PeekLength(std::uint32_t, const std::uint8_t* first4) override {
    return LoadBe32(first4);
  }
  void Seal(std::uint32_t, crypto::MutableByteView, crypto::MutableByteView) override {}
  Result<void> Open(std::uint32_t, crypto::MutableByteView, crypto::ByteView) override {
    return Ok();
  }
};

// chacha20-poly1305@openssh.com: bytes 0-31 of the key encrypt the payload and make the
// Poly1305 key, bytes 32-63 encrypt the length; the nonce is the sequence number.
class ChaChaPolyCipher final : public PacketCipher {
 public:
  ChaChaPolyCipher(crypto::ChaCha20 main, crypto::ChaCha20 header)
      : main_(std::move(main)), header_(std::move(header)) {}
  std::size_t block_size() const override { return 8; }
  std::size_t tag_size() const override { return 16; }

  std::uint32_t PeekLength(std::uint32_t seq, const std::uint8_t* first4) override {
    std::uint8_t plain[4];
    // The length is decrypted into a copy, because the tag check in Open covers these 4 bytes as
    // received; decrypting them in place would make it fail.
    header_.Xor(seq, 0, crypto::ByteView(first4, 4), crypto::MutableByteView(plain, 4));
    return LoadBe32(plain);
  }

  void Seal(std::uint32_t seq, crypto::MutableByteView packet,
            crypto::MutableByteView tag) override {
    // Both parts are encrypted before PolyTag runs, since the tag covers ciphertext, length
    // included. The payload starts at block counter 1 because block 0 of main_ yields the Poly1305
    // key.
    header_.Xor(seq, 0, packet.first(4), packet.first(4));
    main_.Xor(seq, 1, packet.subspan(4), packet.subspan(4));
    auto poly = PolyTag(seq, packet);
    std::copy(poly.begin(), poly.end(), tag.begin());
  }

  Result<void> Open(std::uint32_t seq, crypto::MutableByteView packet,
                    crypto::ByteView tag) override {
    // The tag is compared before decryption, so a rejected packet is never turned into plaintext.
    // After success the first 4 bytes are still encrypted; the length has to come from PeekLength.
    auto poly = PolyTag(seq, packet);
    if (!crypto::ConstantTimeEqual(poly, tag)) return BadTagError();
    main_.Xor(seq, 1, packet.subspan(4), packet.subspan(4));
    return Ok();
  }

 private:
  crypto::Poly1305Tag PolyTag(std::uint32_t seq, crypto::ByteView packet) {
    std::array<std::uint8_t, 32> key{};
    // XOR over 32 zero bytes leaves the raw keystream of block 0, the one-time Poly1305 key for
    // this seq. A sequence number must not repeat under the same key, or two packets would share
    // that key and their keystream.
    main_.Xor(seq, 0, key, key);
    auto tag = crypto::Poly1305(key, packet);
    crypto::Wipe(key);
    return tag ? *tag : crypto::Poly1305Tag{};
  }

  crypto::ChaCha20 main_;
  crypto::ChaCha20 header_;
};

// aes256-gcm@openssh.com: the length is additional data in the clear; the 12-byte IV is a
// fixed 4-byte field and a 64-bit invocation counter incremented per packet.
class AesGcmCipher final : public PacketCipher {
 public:
  AesGcmCipher(crypto::Aes256Gcm aead, crypto::ByteView iv) : aead_(std::move(aead)) {
    std::copy(iv.begin(), iv.begin() + 12, iv_.begin());
  }
  std::size_t block_size() const override { return 16; }
  std::size_t tag_size() const override { return 16; }

  std::uint32_t PeekLength(std::uint32_t, const std::uint8_t* first4) override {
    return LoadBe32(first4);
  }

  void Seal(std::uint32_t, crypto::MutableByteView packet, crypto::MutableByteView tag) override {
    // The sequence number is ignored: iv_ alone is the nonce, and it moves on after each Seal so
    // that successive packets use different ones.
    auto body = packet.subspan(4);
    [[maybe_unused]] auto r =
        aead_.Seal(iv_, packet.first(4), body, body, std::span<std::uint8_t, 16>(tag.data(), 16));
    Increment();
  }

  Result<void> Open(std::uint32_t, crypto::MutableByteView packet, crypto::ByteView tag) override {
    auto body = packet.subspan(4);
    auto r = aead_.Open(iv_, packet.first(4), body,
                        std::span<const std::uint8_t, 16>(tag.data(), 16), body);
    // The counter advances even when the tag was wrong, so it counts packets seen, not packets
    // accepted.
    Increment();
    if (!r) return BadTagError();
    return Ok();
  }

 private:
  void Increment() {
    // Bytes 4 to 11 form a big-endian counter, and the carry moves left only when a byte wraps to
    // 0. With the last two bytes 00 FF, byte 11 becomes 00, byte 10 becomes 01 and the loop stops.
    for (int i = 11; i >= 4; --i) {
      if (++iv_[static_cast<std::size_t>(i)] != 0) break;
    }
  }
  crypto::Aes256Gcm aead_;
  std::array<std::uint8_t, 12> iv_{};
};

// aes256-ctr with hmac-sha2-256-etm@openssh.com: the length stays in the clear, the MAC
// covers the sequence number, the length and the ciphertext.
class AesCtrEtmCipher final : public PacketCipher {
 public:
  AesCtrEtmCipher(crypto::Aes256Ctr ctr, crypto::HmacSha256Hasher mac)
      : ctr_(std::move(ctr)), mac_(std::move(mac)) {}
  std::size_t block_size() const override { return 16; }
  std::size_t tag_size() const override { return 32; }

  std::uint32_t PeekLength(std::uint32_t, const std::uint8_t* first4) override {
    return LoadBe32(first4);
  }

  void Seal(std::uint32_t seq, crypto::MutableByteView packet,
            crypto::MutableByteView tag) override {
    ctr_.Xor(packet.subspan(4), packet.subspan(4));
    auto digest = Mac(seq, packet);
    std::copy(digest.begin(), digest.end(), tag.begin());
  }

  Result<void> Open(std::uint32_t seq, crypto::MutableByteView packet,
                    crypto::ByteView tag) override {
    auto digest = Mac(seq, packet);
    if (!crypto::ConstantTimeEqual(digest, tag)) return BadTagError();
    // Reached only with a matching MAC, so a rejected packet leaves the keystream position of ctr_
    // where it was.
    ctr_.Xor(packet.subspan(4), packet.subspan(4));
    return Ok();
  }

 private:
  crypto::Sha256Digest Mac(std::uint32_t seq, crypto::ByteView packet) {
    std::uint8_t s[4];
    // The sequence number is not sent with the packet; mixing it in makes a replayed or reordered
    // packet fail.
    StoreBe32(s, seq);
    mac_.Update(crypto::ByteView(s, 4));
    mac_.Update(packet);
    return mac_.Finish();
  }
  crypto::Aes256Ctr ctr_;
  crypto::HmacSha256Hasher mac_;
};

}  // namespace

std::string_view CipherName(CipherId id) {
  switch (id) {
    case CipherId::kChaCha20Poly1305:
      return "chacha20-poly1305@openssh.com";
    case CipherId::kAes256Gcm:
      return "aes256-gcm@openssh.com";
    case CipherId::kAes256CtrEtm:
      return "aes256-ctr";
    case CipherId::kNone:
      break;
  }
  return "none";
}

bool CipherFromName(std::string_view name, CipherId* id) {
  // kNone is left out, so the name "none" gives false like an unknown one, and *id then keeps its
  // old value.
  for (CipherId c : {CipherId::kChaCha20Poly1305, CipherId::kAes256Gcm, CipherId::kAes256CtrEtm}) {
    if (name == CipherName(c)) {
      *id = c;
      return true;
    }
  }
  return false;
}

CipherKeySizes KeySizesOf(CipherId id) {
  switch (id) {
    case CipherId::kChaCha20Poly1305:
      // 64 is two 32-byte ChaCha20 keys; no IV is needed because the nonce is the sequence number.
      return {64, 0, 0};
    case CipherId::kAes256Gcm:
      return {32, 12, 0};
    case CipherId::kAes256CtrEtm:
      return {32, 16, 32};
    case CipherId::kNone:
      break;
  }
  return {};
}

std::unique_ptr<PacketCipher> MakeNoneCipher() {
  return std::make_unique<NoneCipher>();
}

Result<std::unique_ptr<PacketCipher>> MakePacketCipher(CipherId id, crypto::ByteView key,
                                                       crypto::ByteView iv,
                                                       crypto::ByteView mac_key) {
  CipherKeySizes sizes = KeySizesOf(id);
  // Exact sizes are required, which keeps the key split and the 12-byte IV copy within bounds. For
  // kNone all three sizes are 0, so key material passed with it is an error.
  if (key.size() != sizes.key || iv.size() != sizes.iv || mac_key.size() != sizes.mac) {
    return Error("ssh: wrong key material size for cipher");
  }
  switch (id) {
    case CipherId::kChaCha20Poly1305: {
      auto main = crypto::ChaCha20::Create(key.first(32));
      if (!main) return main.error();
      auto header = crypto::ChaCha20::Create(key.subspan(32, 32));
      if (!header) return header.error();
      return std::unique_ptr<PacketCipher>(
          std::make_unique<ChaChaPolyCipher>(std::move(*main), std::move(*header)));
    }
    case CipherId::kAes256Gcm: {
      auto aead = crypto::Aes256Gcm::Create(key);
      if (!aead) return aead.error();
      return std::unique_ptr<PacketCipher>(std::make_unique<AesGcmCipher>(std::move(*aead), iv));
    }
    case CipherId::kAes256CtrEtm: {
      auto ctr = crypto::Aes256Ctr::Create(key, iv);
      if (!ctr) return ctr.error();
      return std::unique_ptr<PacketCipher>(
          std::make_unique<AesCtrEtmCipher>(std::move(*ctr), crypto::HmacSha256Hasher(mac_key)));
    }
    case CipherId::kNone:
      break;
  }
  return std::unique_ptr<PacketCipher>(MakeNoneCipher());
}

}  // namespace tovix::ssh
