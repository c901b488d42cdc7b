// The SSH transport layer (RFC 4253): version exchange, key exchange and rekeying, and
// protected packets over a Stream. Internal to the ssh module; the client and server
// build on it.
//
// Threads: one reader calls ReadPacket (it also runs every key exchange); any number of
// writers call WritePacket, serialised on the write lock. While a key exchange runs,
// WritePacket holds ordinary traffic back until our NEWKEYS is out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "ssh/kex.h"
#include "ssh/keys.h"
#include "ssh/packet_cipher.h"
#include "ssh/stream.h"

namespace tovix::ssh {

// Decides whether the server's host key is acceptable; an error fails the handshake and
// its text is part of the handshake error.
using HostKeyCallback = std::function<Result<void>(const PublicKey& host_key)>;

// The version we announce. It names this library and never claims another implementation.
inline constexpr std::string_view kDefaultVersion = "SSH-2.0-tovix_1.0";

struct TransportConfig {
  bool is_server = false;
  std::string version = std::string(kDefaultVersion);
  // Server: the host key. Client: unused.
  crypto::Ed25519PrivateKey host_key{};
  // Client: the host key check (required). Server: unused.
  HostKeyCallback host_key_callback;
  // Ciphers offered, in order of preference.
  std::vector<CipherId> ciphers;
  // Rekey after this many bytes in either direction; 0 picks the cipher's limit
  // (1 GiB for chacha20-poly1305, 64 GiB for AES).
  std::uint64_t rekey_bytes = 0;
  // Rekey after this many packets in either direction.
  std::uint64_t rekey_packets = std::uint64_t{1} << 31;
};

class Transport;

// Creates a transport over `stream` and runs the version exchange and first key exchange.
// On failure the transport (and so the stream) is closed and the error says the handshake
// failed.
Result<std::unique_ptr<Transport>> HandshakeTransport(std::shared_ptr<Stream> stream,
                                                      TransportConfig config);

class Transport {
 public:
  Transport(std::shared_ptr<Stream> stream, TransportConfig config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Version exchange and the first key exchange; runs on the reader thread before any
  // other call.
  Result<void> Handshake();

  // The next packet for the layers above (transport messages are handled here). The view
  // stays valid until the next call. Reader thread only. `before_wait` (may be empty) runs
  // each time the call may block: before every read from the stream and before a key
  // exchange step; the reader wakes there the consumers of what it has delivered so far.
  Result<crypto::ByteView> ReadPacket(const std::function<void()>& before_wait = {});

  // Sends one packet whose payload is `head` followed by `body`. Any thread.
  // While a key exchange is in progress, ordinary traffic waits; with `may_defer` a small
  // control message is instead queued and sent right after our NEWKEYS (the reader thread
  // uses this, since it runs the exchange itself and must never wait for it). Deferred
  // bytes are bounded; a peer that makes us exceed the bound is disconnected.
  Result<void> WritePacket(crypto::ByteView head, crypto::ByteView body = {},
                           bool may_defer = false);
  // The same, sent (or deferred) only if `allow()` returns true; `allow` runs under the write
  // lock, so its answer holds in the order packets leave. Returns whether the packet went
  // out. The connection uses it so that nothing for a channel follows that channel's CLOSE.
  // `allow` must not call back into the transport.
  Result<bool> WritePacketIf(const std::function<bool()>& allow, crypto::ByteView head,
                             crypto::ByteView body = {}, bool may_defer = false);
  // Sequence number of the packet ReadPacket returned last (for UNIMPLEMENTED).
  std::uint32_t last_read_seq() const { return in_seq_ - 1; }

  // Starts a key exchange (no effect when one is running). Any thread.
  Result<void> RequestKeyExchange();

  // Sends DISCONNECT if the write lock is free, without waiting. Any thread.
  void SendDisconnect(std::uint32_t reason, std::string_view text);

  // Closes the stream; pending reads and writes fail. Any thread, idempotent.
  void Close();

  crypto::ByteView session_id() const { return session_id_; }
  const std::string& peer_version() const { return peer_version_; }
  const std::string& local_version() const { return config_.version; }
  // Client: the server's host key from the first key exchange.
  const PublicKey& host_key() const { return host_key_; }
  // Completed key exchanges (1 after the handshake).
  std::uint64_t key_exchanges() const { return kex_count_.load(); }
  // Cipher of our outgoing packets.
  CipherId cipher_out() const { return cipher_out_.load(); }
  bool strict_kex() const { return strict_; }

 private:
  Result<void> ExchangeVersions();
  Result<std::string> ReadVersionLine();
  Result<void> Fill(std::size_t need);
  Result<crypto::ByteView> ReadRaw();
  Result<crypto::ByteView> ReadKexPacket(std::uint8_t expected);
  // One key exchange, in steps: negotiate, ECDH (server or client side), switch keys.
  struct KexHashInput;
  struct KexSecret;
  Result<void> RunKex(crypto::ByteView peer_kexinit);
  Result<Negotiated> NegotiateKex(crypto::ByteView peer_kexinit, crypto::ByteView my_kexinit,
                                  bool first);
  Result<void> ServerEcdh(const KexHashInput& input, const crypto::X25519KeyPair& ephemeral,
                          KexSecret& out);
  Result<void> ClientEcdh(const KexHashInput& input, const crypto::X25519KeyPair& ephemeral,
                          bool first, KexSecret& out);
  // Client: accepts the server's host key (first exchange) or checks it is unchanged.
  Result<void> CheckHostKey(PublicKey key, bool first);
  Result<void> SwitchKeys(const Negotiated& neg, KexSecret& secret, bool first);
  Result<void> SendNewKeys(std::unique_ptr<PacketCipher> cipher, CipherId id, bool first);
  Result<void> ReceiveNewKeys(std::unique_ptr<PacketCipher> cipher, bool first);
  Result<void> WriteLocked(crypto::ByteView head, crypto::ByteView body);
  Result<void> SendKexInitLocked();
  Result<void> WriteKex(crypto::ByteView payload);
  bool RekeyDueLocked() const;
  // Sends a DISCONNECT for a protocol error (not for I/O errors) and returns `error`.
  Error Fail(std::uint32_t reason, Error error);

  std::shared_ptr<Stream> stream_;
  TransportConfig config_;
  std::string peer_version_;
  crypto::Bytes session_id_;
  PublicKey host_key_;
  bool strict_ = false;
  std::atomic<std::uint64_t> kex_count_{0};
  std::atomic<CipherId> cipher_out_{CipherId::kNone};

  // Reader side (reader thread only).
  std::unique_ptr<PacketCipher> in_cipher_;
  std::uint32_t in_seq_ = 0;
  bool in_seq_wrapped_ = false;
  std::atomic<std::uint64_t> in_bytes_{0};
  std::atomic<std::uint64_t> in_packets_{0};
  crypto::Bytes in_buf_;
  std::size_t in_start_ = 0;
  std::size_t in_end_ = 0;
  bool read_io_error_ = false;
  const std::function<void()>* before_wait_ = nullptr;  // set during ReadPacket
  std::uint64_t packets_before_kexinit_ = 0;

  // Writer side, guarded by wmu_.
  mutable std::mutex wmu_;
  std::condition_variable wcv_;
  std::unique_ptr<PacketCipher> out_cipher_;
  std::uint32_t out_seq_ = 0;
  bool out_seq_wrapped_ = false;
  std::uint64_t out_bytes_ = 0;
  std::uint64_t out_packets_ = 0;
  std::atomic<std::uint64_t> rekey_bytes_limit_{0};
  std::vector<crypto::Bytes> deferred_;
  std::size_t deferred_bytes_ = 0;
  bool kex_pending_ = false;  // our KEXINIT is out and our NEWKEYS is not
  crypto::Bytes my_kexinit_;
  crypto::Bytes out_buf_;
  // Random bytes for padding, drawn for about a hundred packets at a time.
  crypto::RandomPool padding_{4096};
  std::optional<Error> write_error_;
  std::atomic<bool> closed_{false};
};

}  // namespace tovix::ssh
