// Packet protection per negotiated cipher: encrypt-and-tag on the way out, check-and-decrypt
// on the way in. One object per direction and key; no allocation per packet.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "crypto/bytes.h"

namespace tovix::ssh {

enum class CipherId : std::uint8_t {
  kNone,              // before the first NEWKEYS
  kChaCha20Poly1305,  // chacha20-poly1305@openssh.com
  kAes256Gcm,         // aes256-gcm@openssh.com
  kAes256CtrEtm,      // aes256-ctr with hmac-sha2-256-etm@openssh.com
};

// The SSH name of a cipher, and back (nullopt-like kNone for an unknown name).
std::string_view CipherName(CipherId id);
bool CipherFromName(std::string_view name, CipherId* id);

// Key material sizes a cipher takes from the key derivation.
struct CipherKeySizes {
  std::size_t key = 0;
  std::size_t iv = 0;
  std::size_t mac = 0;
};
CipherKeySizes KeySizesOf(CipherId id);

// Identity of the error a packet with a wrong tag or MAC gives ("ssh: message
// authentication failed"); the transport answers it with a MAC-error disconnect.
extern const ErrorTag kMacFailureTag;

// Protects packets of one direction. A packet here is the 4-byte length, the padding-length
// byte, the payload and the padding; the tag travels after it.
class PacketCipher {
 public:
  virtual ~PacketCipher() = default;

  // Alignment unit of the packet (at least 8).
  virtual std::size_t block_size() const = 0;
  // Bytes of tag or MAC after the packet.
  virtual std::size_t tag_size() const = 0;
  // True when the 4-byte length counts toward the alignment (only without encryption;
  // AEAD and EtM modes leave it out).
  virtual bool length_aligned() const { return false; }

  // The packet length from the first 4 bytes as received. Stateless: may be called again.
  virtual std::uint32_t PeekLength(std::uint32_t seq, const std::uint8_t* first4) = 0;
  // Encrypts `packet` in place and writes the tag (tag_size() bytes) to `tag`.
  virtual void Seal(std::uint32_t seq, crypto::MutableByteView packet,
                    crypto::MutableByteView tag) = 0;
  // Checks `tag` and only then decrypts `packet` in place (the length field may be left
  // as received). A wrong tag is an error tagged kMacFailureTag and leaves the packet
  // unusable.
  virtual Result<void> Open(std::uint32_t seq, crypto::MutableByteView packet,
                            crypto::ByteView tag) = 0;
};

// The plain cipher in force before the first key exchange.
std::unique_ptr<PacketCipher> MakeNoneCipher();
// A cipher with keys from the key derivation (sizes from KeySizesOf).
Result<std::unique_ptr<PacketCipher>> MakePacketCipher(CipherId id, crypto::ByteView key,
                                                       crypto::ByteView iv,
                                                       crypto::ByteView mac_key);

}  // namespace tovix::ssh
