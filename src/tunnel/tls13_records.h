// TLS 1.3 record protection (RFC 8446, section 5) for the application traffic of a
// connection whose handshake OpenSSL made. Sealing and opening go straight between the
// caller's buffers: a relayed byte is decrypted from the received bytes into the
// forwarding buffer and encrypted from there into the bytes to send, with no copy into or
// out of OpenSSL's own record buffers.
//
// Direction and the record functions are plain data and pure functions over caller-owned
// buffers (no I/O; fuzzable). A Direction is used by one thread at a time. The traffic
// secrets come from OpenSSL's key log callback (CaptureSecrets), kept in memory only, per
// connection, and wiped once the keys are made.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tovix::tunnel::tls13 {

enum class Suite { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

// The suite of a TLS 1.3 cipher suite's number (SSL_CIPHER_get_protocol_id), if it is one
// of the three that record protection here supports.
std::optional<Suite> SuiteOf(std::uint16_t protocol_id);

constexpr std::size_t kHeaderBytes = 5;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kMaxPlaintext = 16384;
// Content, its type byte and padding, at most (RFC 8446, 5.4).
constexpr std::size_t kMaxInnerPlaintext = kMaxPlaintext + 1;
// What a sealed record adds to its content, at most.
constexpr std::size_t kSealOverhead = kHeaderBytes + 1 + kTagBytes;
constexpr std::size_t kMaxSecretBytes = 48;

enum class ContentType : std::uint8_t { kAlert = 21, kHandshake = 22, kApplicationData = 23 };

// Our KeyUpdate (update_not_requested) and our closing alert (close_notify).
constexpr std::uint8_t kKeyUpdateType = 24;
constexpr std::uint8_t kKeyUpdateMessage[] = {kKeyUpdateType, 0, 0, 1, 0};
constexpr std::uint8_t kCloseNotifyAlert[] = {1, 0};
// Records sealed under one key before a KeyUpdate of ours (well inside AES-GCM's limit of
// 2^24.5).
constexpr std::uint64_t kRecordsPerKey = std::uint64_t{1} << 23;

// What an alert record's content means: close_notify ends the input, user_canceled is
// skipped, and anything else (a malformed alert too) ends the connection.
enum class Alert { kCloseNotify, kSkipped, kFatal };
Alert ReadAlert(const std::uint8_t* data, std::size_t size);

// The length of the protected record whose 5-byte header is at `header` (the bytes after
// the header), or 0 when the header is not one a TLS 1.3 record may have once the
// handshake is over: application_data, legacy version 3.3, a length that holds a tag and
// a type byte and at most kMaxInnerPlaintext bytes.
std::size_t RecordLength(const std::uint8_t* header);

// One direction's traffic protection: the key and IV made from a traffic secret, the
// sequence number, and the secret itself for the next KeyUpdate. Not copyable.
class Direction {
 public:
  Direction() = default;
  ~Direction();
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;

  // From a traffic secret (the suite's hash length). False on failure (unusable then).
  // `seal`: this direction sends.
  bool Init(Suite suite, const std::uint8_t* secret, std::size_t size, bool seal);
  // The next traffic secret (after a KeyUpdate), with its key and IV; sequence 0.
  bool Update();
  std::uint64_t seq() const { return seq_; }
  // Gives the cipher context back while the connection is quiet (an idle connection then
  // holds only the secret and IV); the next Seal or Open makes it again.
  void Release();

  // Seals `size` (at most kMaxPlaintext) bytes of `type` followed by `padding` zero bytes
  // into one record at `out`, which has room for size + padding + kSealOverhead. The
  // record's length, or 0 on failure.
  std::size_t Seal(ContentType type, const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                   std::size_t padding = 0);

  struct Opened {
    bool ok = false;
    ContentType type{};
    std::size_t size = 0;  // the content's bytes at the start of `out`
  };
  // Opens the whole record at `record` (its header, then RecordLength(record) bytes) into
  // `out`, which has room for RecordLength(record) - kTagBytes bytes. Not ok when the
  // record does not authenticate, or its content type is missing or unknown; `out` then
  // holds nothing to use.
  Opened Open(const std::uint8_t* record, std::uint8_t* out);

 private:
  bool MakeKeys();
  bool MakeCipher();
  void Nonce(std::uint8_t* nonce) const;

  Suite suite_ = Suite::kAes128Gcm;
  bool seal_ = false;
  bool usable_ = false;  // made from a secret
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::array<std::uint8_t, kMaxSecretBytes> secret_{};
  std::size_t secret_size_ = 0;
  std::array<std::uint8_t, 12> iv_{};
  std::uint64_t seq_ = 0;
};

// What the handshake messages in one record after the handshake ask for: a KeyUpdate
// (the last message of its record), or, to a client, NewSessionTickets (not kept: nobody
// resumes). Not ok for anything else, malformed or split messages included.
struct PostHandshake {
  bool ok = false;
  bool key_update = false;        // the peer's next records are under its next key
  bool update_requested = false;  // and it asks for ours to move on too
};
PostHandshake ParsePostHandshake(const std::uint8_t* data, std::size_t size, bool client);

// The traffic secrets of one connection's handshake, as OpenSSL reports them.
struct Secrets {
  std::array<std::uint8_t, kMaxSecretBytes> client{};
  std::array<std::uint8_t, kMaxSecretBytes> server{};
  std::size_t client_size = 0;
  std::size_t server_size = 0;
  ~Secrets();
};

// Has OpenSSL report the application traffic secrets of the connections made from `ctx`
// to the Secrets that AttachSecrets gives each one. Once per context, before use.
void CaptureSecrets(SSL_CTX* ctx);
// Where `ssl`'s secrets go (nullptr: nowhere). `secrets` must outlive the handshake or
// be detached first.
void AttachSecrets(SSL* ssl, Secrets* secrets);
// Whether `ctx` reports secrets (CaptureSecrets was called).
bool CapturesSecrets(SSL_CTX* ctx);

}  // namespace tovix::tunnel::tls13
