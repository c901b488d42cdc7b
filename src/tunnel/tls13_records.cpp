/*
 * Derives traffic keys from secrets and uses them to seal and open TLS 1.3 records with OpenSSL's
 * EVP ciphers. OnKeyLog fills a connection's Secrets while the handshake runs; Direction::Init
 * takes one of them, and ExpandLabel derives the IV and key from it and, at a KeyUpdate, the next
 * secret. Seal and Open mix the IV with a sequence number that advances only after a record
 * succeeds, so a direction must handle its records in the order they are sent. RecordLength,
 * ReadAlert and ParsePostHandshake check the peer's bytes and keep no state.
 */
#include "tunnel/tls13_records.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace tovix::tunnel::tls13 {
namespace {

constexpr std::uint8_t kLegacyVersion = 0x03;
constexpr std::uint8_t kLegacyMinor = 0x03;

const EVP_CIPHER* CipherOf(Suite suite) {
  switch (suite) {
    case Suite::kAes128Gcm:
      return EVP_aes_128_gcm();
    case Suite::kAes256Gcm:
      return EVP_aes_256_gcm();
    case Suite::kChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

const EVP_MD* HashOf(Suite suite) {
  return suite == Suite::kAes256Gcm ? EVP_sha384() : EVP_sha256();
}

std::size_t KeySize(Suite suite) {
  return suite == Suite::kAes128Gcm ? 16 : 32;
}

// HKDF-Expand-Label(secret, label, "", size) (RFC 8446, 7.1). Every size asked for here is
// at most the hash's, so HKDF-Expand is one HMAC block.
bool ExpandLabel(const EVP_MD* md, const std::uint8_t* secret, std::size_t secret_size,
                 std::string_view label, std::uint8_t* out, std::size_t size) {
  constexpr std::string_view kPrefix = "tls13 ";
  // Output size, label length, label of at most 32 bytes with its prefix, empty context, block
  // counter. For "iv" and 12 bytes: 00 0c, 08, "tls13 iv", 00, 01, which is 13 bytes.
  std::array<std::uint8_t, 2 + 1 + 32 + 1 + 1> info{};
  const std::size_t label_size = kPrefix.size() + label.size();
  if (label_size > 32 || size > static_cast<std::size_t>(EVP_MD_get_size(md))) return false;
  std::size_t n = 0;
  info[n++] = static_cast<std::uint8_t>(size >> 8);
  info[n++] = static_cast<std::uint8_t>(size);
  info[n++] = static_cast<std::uint8_t>(label_size);
  std::memcpy(info.data() + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(info.data() + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // empty context
  info[n++] = 1;  // HKDF-Expand's block counter
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> block{};
  unsigned int block_size = 0;
  if (HMAC(md, secret, static_cast<int>(secret_size), info.data(), n, block.data(), &block_size) ==
          nullptr ||
      block_size < size) {
    return false;
  }
  std::memcpy(out, block.data(), size);
  OPENSSL_cleanse(block.data(), block.size());
  return true;
}

int SecretsIndex() {
  // The static makes OpenSSL allocate the index once per process; the callback and AttachSecrets
  // must use the same slot.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "<LABEL> <client random> <secret>", in hexadecimal.
void OnKeyLog(const SSL* ssl, const char* line) {
  // Null when no Secrets are attached, or once they have been detached.
  auto* secrets = static_cast<Secrets*>(SSL_get_ex_data(ssl, SecretsIndex()));
  if (secrets == nullptr || line == nullptr) return;
  const std::string_view text(line);
  std::uint8_t* into = nullptr;
  std::size_t* size = nullptr;
  if (text.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) {
    into = secrets->client.data();
    size = &secrets->client_size;
  } else if (text.starts_with("SERVER_TRAFFIC_SECRET_0 ")) {
    into = secrets->server.data();
    size = &secrets->server_size;
  } else {
    return;
  }
  *size = 0;
  // The stored size stays 0 until the whole secret has been decoded, so a bad line counts as a
  // secret that never came.
  const std::string_view hex = text.substr(text.rfind(' ') + 1);
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > kMaxSecretBytes) return;
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      OPENSSL_cleanse(into, kMaxSecretBytes);
      return;
    }
    into[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  *size = hex.size() / 2;
}

}  // namespace

std::optional<Suite> SuiteOf(std::uint16_t protocol_id) {
  switch (protocol_id) {
    case 0x1301:
      return Suite::kAes128Gcm;
    case 0x1302:
      return Suite::kAes256Gcm;
    case 0x1303:
      return Suite::kChaCha20Poly1305;
    default:
      return std::nullopt;
  }
}

std::size_t RecordLength(const std::uint8_t* header) {
  if (header[0] != static_cast<std::uint8_t>(ContentType::kApplicationData) ||
      header[1] != kLegacyVersion || header[2] != kLegacyMinor) {
    return 0;
  }
  // Big-endian: a header ending in 00 13 gives 19, which is 2 content bytes, the type byte and the
  // 16-byte tag.
  const std::size_t length = (std::size_t{header[3]} << 8) | header[4];
  // Accepts 17 to 16401, so 0 is free to mean a refused header.
  if (length < kTagBytes + 1 || length > kTagBytes + kMaxInnerPlaintext) return 0;
  return length;
}

Direction::~Direction() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(secret_.data(), secret_.size());
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

bool Direction::Init(Suite suite, const std::uint8_t* secret, std::size_t size, bool seal) {
  suite_ = suite;
  seal_ = seal;
  // The secret must be exactly as long as the suite's hash: 48 bytes for AES-256-GCM, 32 for the
  // other two.
  if (size != static_cast<std::size_t>(EVP_MD_get_size(HashOf(suite))) || size > secret_.size()) {
    return false;
  }
  std::memcpy(secret_.data(), secret, size);
  secret_size_ = size;
  return MakeKeys();
}

// Call this exactly where the peer changes keys: a KeyUpdate message is itself still protected by
// the old key.
bool Direction::Update() {
  std::array<std::uint8_t, kMaxSecretBytes> next{};
  if (!ExpandLabel(HashOf(suite_), secret_.data(), secret_size_, "traffic upd", next.data(),
                   secret_size_)) {
    return false;
  }
  std::memcpy(secret_.data(), next.data(), secret_size_);
  OPENSSL_cleanse(next.data(), next.size());
  return MakeKeys();
}

bool Direction::MakeKeys() {
  // Restarting at 0 repeats no nonce under one key, because the key changes with the secret.
  seq_ = 0;
  usable_ =
      ExpandLabel(HashOf(suite_), secret_.data(), secret_size_, "iv", iv_.data(), iv_.size()) &&
      MakeCipher();
  return usable_;
}

// The cipher context with the key made from the secret.
bool Direction::MakeCipher() {
  std::array<std::uint8_t, 32> key{};
  bool ok =
      ExpandLabel(HashOf(suite_), secret_.data(), secret_size_, "key", key.data(), KeySize(suite_));
  // A context that is still held is rekeyed in place; a new one is needed only at first or after
  // Release.
  if (ok && ctx_ == nullptr) ctx_ = EVP_CIPHER_CTX_new();
  ok = ok && ctx_ != nullptr &&
       EVP_CipherInit_ex(ctx_, CipherOf(suite_), nullptr, key.data(), nullptr, seal_ ? 1 : 0) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  // Seal and Open take a non-null ctx_ to be keyed, so one whose setup failed must not stay.
  if (!ok) Release();
  return ok;
}

// The secret, IV and sequence number stay, so MakeCipher can rebuild the same key and the nonces
// carry on without a repeat.
void Direction::Release() {
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
}

// The per-record nonce: the IV with the sequence number XORed into its last 8 bytes.
void Direction::Nonce(std::uint8_t* nonce) const {
  std::memcpy(nonce, iv_.data(), iv_.size());
  for (int i = 0; i < 8; ++i) {
    // The number goes in big-endian: for 258 (0x0102), byte 11 is XORed with 02 and byte 10 with
    // 01.
    nonce[iv_.size() - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  }
}

std::size_t Direction::Seal(ContentType type, const std::uint8_t* data, std::size_t size,
                            std::uint8_t* out, std::size_t padding) {
  const std::size_t inner = size + 1 + padding;
  // Stopping at the largest sequence number keeps it from wrapping to a used nonce. The context is
  // rebuilt last, once the other checks have passed.
  if (!usable_ || !seal_ || size > kMaxPlaintext || inner > kMaxInnerPlaintext ||
      seq_ == std::numeric_limits<std::uint64_t>::max() || (ctx_ == nullptr && !MakeCipher())) {
    return 0;
  }
  // Five content bytes without padding give an inner size of 6, a length of 22 (00 16 in the
  // header) and a record of 27 bytes.
  const std::size_t length = inner + kTagBytes;
  out[0] = static_cast<std::uint8_t>(ContentType::kApplicationData);
  out[1] = kLegacyVersion;
  out[2] = kLegacyMinor;
  out[3] = static_cast<std::uint8_t>(length >> 8);
  out[4] = static_cast<std::uint8_t>(length);
  std::uint8_t nonce[12];
  Nonce(nonce);
  std::uint8_t tail[256] = {static_cast<std::uint8_t>(type)};
  std::uint8_t* at = out + kHeaderBytes;
  int n = 0;
  // Null cipher and key and the -1 keep what MakeCipher set; only the nonce changes. The header
  // goes in with no output buffer, as additional data, so it must be complete by now and come
  // before the content.
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &n, out, kHeaderBytes) == 1 &&
            EVP_CipherUpdate(ctx_, at, &n, data, static_cast<int>(size)) == 1;
  at += ok ? n : 0;
  // The type byte, then the padding, from a zeroed block.
  for (std::size_t left = 1 + padding; ok && left > 0;) {
    const std::size_t piece = std::min(left, sizeof tail);
    ok = EVP_CipherUpdate(ctx_, at, &n, tail, static_cast<int>(piece)) == 1;
    at += n;
    left -= piece;
    // Only the first piece carries the type. With 300 bytes of padding the pieces are 256 and 45
    // bytes, and the second must be all zeros.
    tail[0] = 0;
  }
  ok = ok && EVP_CipherFinal_ex(ctx_, at, &n) == 1;
  at += ok ? n : 0;
  ok = ok && at == out + kHeaderBytes + inner &&
       EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagBytes, at) == 1;
  if (!ok) return 0;
  ++seq_;
  return kHeaderBytes + length;
}

Direction::Opened Direction::Open(const std::uint8_t* record, std::uint8_t* out) {
  Opened opened;
  const std::size_t length = RecordLength(record);
  if (!usable_ || seal_ || length == 0 || seq_ == std::numeric_limits<std::uint64_t>::max() ||
      (ctx_ == nullptr && !MakeCipher())) {
    return opened;
  }
  const std::size_t inner = length - kTagBytes;
  std::uint8_t nonce[12];
  Nonce(nonce);
  std::uint8_t tag[kTagBytes];
  // The record is const, but the control call takes a mutable pointer.
  std::memcpy(tag, record + kHeaderBytes + inner, kTagBytes);
  int n = 0;
  int last = 0;
  // The plaintext reaches `out` before EVP_CipherFinal_ex checks the tag, so its bytes mean
  // nothing until this whole chain succeeds.
  const bool ok =
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1) == 1 &&
      EVP_CipherUpdate(ctx_, nullptr, &n, record, kHeaderBytes) == 1 &&
      EVP_CipherUpdate(ctx_, out, &n, record + kHeaderBytes, static_cast<int>(inner)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagBytes, tag) == 1 &&
      EVP_CipherFinal_ex(ctx_, out + n, &last) == 1 && static_cast<std::size_t>(n + last) == inner;
  if (!ok) return opened;
  // The content type is the last byte that is not padding.
  std::size_t end = inner;
  while (end > 0 && out[end - 1] == 0) --end;
  // Nothing but zeros: the record has no content type.
  if (end == 0) return opened;
  const std::uint8_t type = out[end - 1];
  if (type != static_cast<std::uint8_t>(ContentType::kAlert) &&
      type != static_cast<std::uint8_t>(ContentType::kHandshake) &&
      type != static_cast<std::uint8_t>(ContentType::kApplicationData)) {
    return opened;
  }
  ++seq_;
  opened.ok = true;
  opened.type = static_cast<ContentType>(type);
  // For an inner text of 'h', 'i', 23, 0, 0, `end` stops at 3, the type is 23 and the size 2.
  opened.size = end - 1;
  return opened;
}

Alert ReadAlert(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint8_t kCloseNotify = 0;
  constexpr std::uint8_t kUserCanceled = 90;
  // An alert is a level byte and a description byte; the level is not looked at.
  if (size != 2) return Alert::kFatal;
  if (data[1] == kCloseNotify) return Alert::kCloseNotify;
  return data[1] == kUserCanceled ? Alert::kSkipped : Alert::kFatal;
}

PostHandshake ParsePostHandshake(const std::uint8_t* data, std::size_t size, bool client) {
  constexpr std::uint8_t kNewSessionTicket = 4;
  PostHandshake result;
  if (size == 0) return result;
  for (std::size_t at = 0; at < size;) {
    if (size - at < 4) return result;
    const std::uint8_t type = data[at];
    const std::size_t length =
        (std::size_t{data[at + 1]} << 16) | (std::size_t{data[at + 2]} << 8) | data[at + 3];
    // At least 4 bytes remain here, so the subtraction cannot wrap. A message that runs past the
    // record is refused, not kept for the next one.
    if (length > size - at - 4) return result;
    const std::uint8_t* body = data + at + 4;
    at += 4 + length;
    if (type == kNewSessionTicket && client) continue;
    // A server gets here with a ticket too and refuses it. A KeyUpdate must end the record, since
    // what follows it is under the next key.
    if (type != kKeyUpdateType || length != 1 || at != size || body[0] > 1) return result;
    result.key_update = true;
    result.update_requested = body[0] == 1;
  }
  // Flags may already be set on a failed return, so callers must look at `ok` first.
  result.ok = true;
  return result;
}

Secrets::~Secrets() {
  OPENSSL_cleanse(client.data(), client.size());
  OPENSSL_cleanse(server.data(), server.size());
}

void CaptureSecrets(SSL_CTX* ctx) {
  SecretsIndex();
  SSL_CTX_set_keylog_callback(ctx, OnKeyLog);
}

bool CapturesSecrets(SSL_CTX* ctx) {
  // A context with some other key log callback counts as not capturing.
  return SSL_CTX_get_keylog_callback(ctx) == OnKeyLog;
}

void AttachSecrets(SSL* ssl, Secrets* secrets) {
  // OpenSSL stores just the pointer and, as the index has no free function, never deletes the
  // Secrets.
  SSL_set_ex_data(ssl, SecretsIndex(), secrets);
}

}  // namespace tovix::tunnel::tls13
