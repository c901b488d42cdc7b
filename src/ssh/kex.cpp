/*
 * Settles the algorithms of an SSH connection from the two KEXINIT messages and turns the shared
 * secret into a hash and keys. BuildKexInit makes our offer, and Negotiate walks the client's and
 * the server's offers category by category. ExchangeHash then binds the handshake data together,
 * and DeriveKeys runs last, since it needs that hash and the cipher negotiated for its direction.
 * Both feed the secret through SharedMpint, because the peer reaches the same values only from the
 * same encoding. No state is kept between calls.
 */
#include "ssh/kex.h"

#include <algorithm>

#include "ssh/keys.h"
#include "ssh/wire.h"

namespace tovix::ssh {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The first client name the server also lists, among the names we implement.
const std::string* PickFirst(const std::vector<std::string>& client,
                             const std::vector<std::string>& server,
                             const std::vector<std::string_view>& supported) {
  // The client's order decides: a client list of a, b against a server list of b, a gives a. The
  // order of `supported` has no effect.
  for (const std::string& name : client) {
    if (Contains(server, name) &&
        std::find(supported.begin(), supported.end(), name) != supported.end()) {
      // The pointer refers to an element of `client`, so it is valid only while that vector lives
      // unchanged.
      return &name;
    }
  }
  return nullptr;
}

Result<CipherId> PickCipher(const std::vector<std::string>& client,
                            const std::vector<std::string>& server,
                            const std::vector<std::string>& mac_client,
                            const std::vector<std::string>& mac_server, std::string_view dir) {
  const std::string* name =
      PickFirst(client, server,
                {CipherName(CipherId::kChaCha20Poly1305), CipherName(CipherId::kAes256Gcm),
                 CipherName(CipherId::kAes256CtrEtm)});
  if (name == nullptr) return Errorf("ssh: no common cipher (%s)", dir);
  CipherId id = CipherId::kNone;
  CipherFromName(*name, &id);
  // ChaCha20-Poly1305 and AES-GCM authenticate packets themselves, so the MAC lists count only
  // when the CTR cipher wins. A missing common MAC then ends the negotiation; no later cipher is
  // tried.
  if (id == CipherId::kAes256CtrEtm &&
      PickFirst(mac_client, mac_server, {kMacHmacSha256Etm}) == nullptr) {
    return Errorf("ssh: no common MAC (%s)", dir);
  }
  return id;
}

// Hashes `s` as an SSH string, without building a buffer for it. The big-endian length keeps
// neighbouring fields apart: "ab" then "c" hashes differently from "a" then "bc". An empty field
// still adds four zero bytes.
void HashString(crypto::Sha256Hasher& h, crypto::ByteView s) {
  std::uint8_t len[4];
  StoreBe32(len, static_cast<std::uint32_t>(s.size()));
  h.Update(crypto::ByteView(len, 4));
  h.Update(s);
}

// The shared secret as an mpint, the form that both H and the key derivation hash.
crypto::Bytes SharedMpint(crypto::ByteView shared) {
  crypto::Bytes out;
  // An mpint has no needless leading zero bytes and gets one zero byte in front when its top bit
  // is set. A 32-byte secret starting with 0x80 thus becomes length 33, 0x00 and the 32 bytes.
  WireWriter(out).Mpint(shared);
  return out;
}

}  // namespace

std::vector<CipherId> DefaultCiphers() {
  return {CipherId::kChaCha20Poly1305, CipherId::kAes256Gcm, CipherId::kAes256CtrEtm};
}

KexInitMsg BuildKexInit(bool is_server, bool first_kex, const std::vector<CipherId>& ciphers) {
  KexInitMsg m;
  m.kex = {std::string(kKexCurve25519), std::string(kKexCurve25519Libssh)};
  // The marker travels in the kex list but names no method. Negotiate leaves it out of the
  // supported names, so it cannot be picked as the key exchange.
  if (first_kex) m.kex.emplace_back(is_server ? kStrictKexServer : kStrictKexClient);
  m.host_key = {std::string(kEd25519Algorithm)};
  for (CipherId c : ciphers) m.cipher_c2s.emplace_back(CipherName(c));
  m.cipher_s2c = m.cipher_c2s;
  m.mac_c2s = {std::string(kMacHmacSha256Etm)};
  m.mac_s2c = m.mac_c2s;
  m.compression_c2s = {"none"};
  m.compression_s2c = {"none"};
  return m;
}

Result<Negotiated> Negotiate(const KexInitMsg& client, const KexInitMsg& server) {
  Negotiated n;
  const std::string* kex =
      PickFirst(client.kex, server.kex, {kKexCurve25519, kKexCurve25519Libssh});
  if (kex == nullptr) return Error("ssh: no common key exchange algorithm");
  n.kex = *kex;
  if (PickFirst(client.host_key, server.host_key, {kEd25519Algorithm}) == nullptr) {
    return Error("ssh: no common host key algorithm");
  }
  auto c2s = PickCipher(client.cipher_c2s, server.cipher_c2s, client.mac_c2s, server.mac_c2s,
                        "client to server");
  if (!c2s) return c2s.error();
  auto s2c = PickCipher(client.cipher_s2c, server.cipher_s2c, client.mac_s2c, server.mac_s2c,
                        "server to client");
  if (!s2c) return s2c.error();
  n.cipher_c2s = *c2s;
  n.cipher_s2c = *s2c;
  if (PickFirst(client.compression_c2s, server.compression_c2s, {"none"}) == nullptr ||
      PickFirst(client.compression_s2c, server.compression_s2c, {"none"}) == nullptr) {
    return Error("ssh: no common compression");
  }
  // The markers are role-specific: each side must list its own one. A later KEXINIT built with
  // `first_kex` false lacks it, so the caller has to remember the result of the first exchange.
  n.strict = Contains(client.kex, kStrictKexClient) && Contains(server.kex, kStrictKexServer);
  // RFC 4253 section 7: a guess is right when both first kex and host key names agree.
  auto guessed_right = [&](const KexInitMsg& sender) {
    return !sender.kex.empty() && sender.kex.front() == n.kex && !sender.host_key.empty() &&
           sender.host_key.front() == kEd25519Algorithm;
  };
  if (client.first_kex_follows && !guessed_right(client)) n.ignore_guess = true;
  if (server.first_kex_follows && !guessed_right(server)) n.ignore_guess = true;
  return n;
}

crypto::Sha256Digest ExchangeHash(std::string_view client_version, std::string_view server_version,
                                  crypto::ByteView client_kexinit, crypto::ByteView server_kexinit,
                                  crypto::ByteView host_key_blob, crypto::ByteView client_public,
                                  crypto::ByteView server_public, crypto::ByteView shared) {
  crypto::Sha256Hasher h;
  HashString(h, crypto::AsBytes(client_version));
  HashString(h, crypto::AsBytes(server_version));
  // These are whole KEXINIT payloads, message number and cookie included, so the caller must keep
  // the exact bytes that were sent and received.
  HashString(h, client_kexinit);
  HashString(h, server_kexinit);
  HashString(h, host_key_blob);
  HashString(h, client_public);
  HashString(h, server_public);
  // The mpint already carries its own length prefix; HashString would add a second one and change
  // H.
  h.Update(SharedMpint(shared));
  return h.Finish();
}

// `exchange_hash` belongs to the current exchange, while `session_id` is the hash of the
// connection's first exchange and stays the same across rekeys. In the first exchange the two are
// equal.
DirectionKeys DeriveKeys(crypto::ByteView shared, crypto::ByteView exchange_hash,
                         crypto::ByteView session_id, CipherId cipher, bool client_to_server) {
  const crypto::Bytes k = SharedMpint(shared);
  auto derive = [&](char letter, std::size_t size) {
    crypto::Bytes out;
    // A cipher that needs no separate IV or MAC key reports size 0 and gets an empty field.
    if (size == 0) return out;
    crypto::Sha256Hasher h;
    h.Update(k);
    h.Update(exchange_hash);
    const std::uint8_t x = static_cast<std::uint8_t>(letter);
    h.Update(crypto::ByteView(&x, 1));
    h.Update(session_id);
    auto block = h.Finish();
    out.assign(block.begin(), block.end());
    // One SHA-256 block gives 32 bytes. Longer keys add blocks hashed over the secret, H and all
    // output so far, without the letter or session ID: 64 bytes take one extra round, 12 bytes
    // take none and are cut by the resize. The loop relies on Finish leaving the hasher ready for
    // a new message.
    while (out.size() < size) {
      h.Update(k);
      h.Update(exchange_hash);
      h.Update(out);
      block = h.Finish();
      out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(size);
    return out;
  };
  CipherKeySizes sizes = KeySizesOf(cipher);
  DirectionKeys keys;
  keys.iv = derive(client_to_server ? 'A' : 'B', sizes.iv);
  keys.key = derive(client_to_server ? 'C' : 'D', sizes.key);
  keys.mac = derive(client_to_server ? 'E' : 'F', sizes.mac);
  return keys;
}

}  // namespace tovix::ssh
