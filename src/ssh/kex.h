// Key exchange pieces: our KEXINIT, algorithm negotiation, the curve25519-sha256 exchange
// hash and the key derivation (RFC 4253 sections 7 and 8, RFC 8731).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/hash.h"
#include "ssh/messages.h"
#include "ssh/packet_cipher.h"

namespace tovix::ssh {

inline constexpr std::string_view kKexCurve25519 = "curve25519-sha256";
inline constexpr std::string_view kKexCurve25519Libssh = "curve25519-sha256@libssh.org";
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";
inline constexpr std::string_view kMacHmacSha256Etm = "hmac-sha2-256-etm@openssh.com";

// The ciphers we offer, in order of preference.
std::vector<CipherId> DefaultCiphers();

// Our KEXINIT. The strict-kex marker goes only into the first one.
KexInitMsg BuildKexInit(bool is_server, bool first_kex, const std::vector<CipherId>& ciphers);

// The outcome of negotiation.
struct Negotiated {
  std::string kex;
  CipherId cipher_c2s = CipherId::kNone;
  CipherId cipher_s2c = CipherId::kNone;
  // Both sides announced strict key exchange (meaningful for the first exchange only).
  bool strict = false;
  // The peer sent a guessed first kex packet that does not match: skip one packet.
  bool ignore_guess = false;
};

// Picks, per category, the first client algorithm that the server also lists.
Result<Negotiated> Negotiate(const KexInitMsg& client, const KexInitMsg& server);

// H for curve25519-sha256. `shared` is the 32-byte X25519 output (encoded as an mpint).
crypto::Sha256Digest ExchangeHash(std::string_view client_version, std::string_view server_version,
                                  crypto::ByteView client_kexinit, crypto::ByteView server_kexinit,
                                  crypto::ByteView host_key_blob, crypto::ByteView client_public,
                                  crypto::ByteView server_public, crypto::ByteView shared);

// Key material of one direction.
struct DirectionKeys {
  crypto::Bytes iv;
  crypto::Bytes key;
  crypto::Bytes mac;
};

// Derives the keys of one direction: letters "A","C","E" for client-to-server, "B","D","F"
// for server-to-client, each as long as `cipher` needs.
DirectionKeys DeriveKeys(crypto::ByteView shared, crypto::ByteView exchange_hash,
                         crypto::ByteView session_id, CipherId cipher, bool client_to_server);

}  // namespace tovix::ssh
