/*
 * Runs one SSH connection's transport: version lines, then a key exchange, then protected packets
 * in both directions. Handshake sends our KEXINIT and reads until the peer's arrives; RunKex then
 * negotiates, does the ECDH step for its side and switches keys, and ReadPacket calls the same
 * RunKex for later rekeys. The reader owns the input buffer and its cipher, while writers share
 * the output side under wmu_. The two halves meet in kex_pending_: it is set when our KEXINIT goes
 * out, holds ordinary writes back, and is cleared once our NEWKEYS is written and the new output
 * cipher is in place.
 */
#include "ssh/transport.h"

#include <algorithm>
#include <cstring>

#include "base/scope_exit.h"
#include "crypto/x25519.h"
#include "ssh/kex.h"
#include "ssh/messages.h"
#include "ssh/packet.h"
#include "ssh/wire.h"

namespace tovix::ssh {
namespace {

// Version exchange limits: a line is at most 255 bytes with CR LF (RFC 4253 section 4.2);
// a client tolerates up to this many lines before the server's version line.
constexpr std::size_t kMaxVersionLine = 255;
constexpr int kMaxBannerLines = 64;
// Bytes asked of the stream per read beyond what is needed: on a busy connection one read
// takes several packets.
constexpr std::size_t kReadChunk = 256 * 1024;

std::uint64_t DefaultRekeyBytes(CipherId cipher) {
  // chacha20-poly1305 and the none cipher: 1 GiB; AES (16-byte blocks): 64 GiB.
  if (cipher == CipherId::kAes256Gcm || cipher == CipherId::kAes256CtrEtm) {
    // 64 GiB is 2^36 bytes, which at 16 bytes a block makes 2^32 AES blocks under one key.
    return std::uint64_t{64} << 30;
  }
  return std::uint64_t{1} << 30;
}

// ReadPacket handles KEXINIT before it asks this, so there it catches NEWKEYS and ECDH messages
// that arrive with no exchange running.
bool IsKexMessage(std::uint8_t n) {
  return n >= kMsgKexInit && n <= 49;
}

}  // namespace

Transport::Transport(std::shared_ptr<Stream> stream, TransportConfig config)
    : stream_(std::move(stream)), config_(std::move(config)) {
  if (config_.ciphers.empty()) config_.ciphers = DefaultCiphers();
  // A limit of zero would make a rekey due after every packet, since the counters are compared
  // with >=.
  if (config_.rekey_packets == 0) config_.rekey_packets = std::uint64_t{1} << 31;
  in_cipher_ = MakeNoneCipher();
  out_cipher_ = MakeNoneCipher();
  // The room beyond one full packet lets Fill, after moving the unread bytes to the front, still
  // ask the stream for a large chunk.
  in_buf_.resize(kMaxEncodedPacket + kReadChunk);
  out_buf_.resize(kMaxEncodedPacket);
  // Provisional limit for the first exchange; SendNewKeys sets the one that fits the negotiated
  // cipher.
  rekey_bytes_limit_ = config_.rekey_bytes != 0 ? config_.rekey_bytes : std::uint64_t{1} << 30;
}

Transport::~Transport() = default;

Error Transport::Fail(std::uint32_t reason, Error error) {
  // After a failed stream read there is no point in telling the peer. The error itself is handed
  // back unchanged, so callers can write return Fail(...).
  if (!read_io_error_) SendDisconnect(reason, error.text());
  return error;
}

void Transport::Close() {
  // The stream is closed before wmu_ is taken: a writer may hold that lock while blocked in a
  // stream write, and only closing the stream makes it let go. The other order could wait forever.
  stream_->Close();
  {
    std::lock_guard<std::mutex> lock(wmu_);
    // Set under the lock although it is atomic. Otherwise a writer in WritePacketIf could test its
    // wait condition, miss the change and then sleep through the notify.
    closed_.store(true);
  }
  wcv_.notify_all();
}

// ---- Reading ----

Result<void> Transport::Fill(std::size_t need) {
  if (in_end_ - in_start_ >= need) return Ok();
  // The unread bytes move to the front only when the wanted range would run past the end of the
  // buffer. This move is what invalidates payload views returned earlier, so nobody may keep one
  // across a read.
  if (in_start_ + need > in_buf_.size()) {
    std::memmove(in_buf_.data(), in_buf_.data() + in_start_, in_end_ - in_start_);
    in_end_ -= in_start_;
    in_start_ = 0;
  }
  while (in_end_ - in_start_ < need) {
    if (before_wait_ != nullptr && *before_wait_) (*before_wait_)();
    auto n =
        stream_->Read(crypto::MutableByteView(in_buf_.data() + in_end_, in_buf_.size() - in_end_));
    if (!n) {
      // Makes Fail skip the DISCONNECT from here on.
      read_io_error_ = true;
      return n.error();
    }
    in_end_ += *n;
  }
  return Ok();
}

Result<std::string> Transport::ReadVersionLine() {
  std::string line;
  for (;;) {
    if (auto r = Fill(1); !r) return r.error();
    // Takes bytes from the shared input buffer, so whatever arrived behind the newline stays there
    // as the start of the first packet.
    char c = static_cast<char>(in_buf_[in_start_++]);
    if (c == '\n') break;
    line.push_back(c);
    // Bounds the memory a peer can use up by never sending a newline.
    if (line.size() > kMaxVersionLine) return Error("ssh: version line too long");
  }
  // The line is kept without its CR LF because that is the form the exchange hash covers. A line
  // ended by LF alone is accepted too.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<void> Transport::ExchangeVersions() {
  std::string ours = config_.version + "\r\n";
  {
    std::lock_guard<std::mutex> lock(wmu_);
    // Our line goes out before we read anything, so two peers that both start this way never wait
    // for each other.
    if (auto r = stream_->Write(crypto::AsBytes(ours)); !r) return r.error();
  }
  // The count starts at 0, so a client skips 64 other lines (0 to 63) and still accepts a version
  // line as the 65th; any other 65th line fails.
  for (int lines = 0;; ++lines) {
    auto line = ReadVersionLine();
    if (!line) return line.error();
    if (line->rfind("SSH-", 0) == 0) {
      // A server announcing 1.99 speaks protocol 2.0 and also supports older clients.
      if (line->rfind("SSH-2.0-", 0) != 0 && line->rfind("SSH-1.99-", 0) != 0) {
        return Errorf("ssh: unsupported protocol version %q", *line);
      }
      for (char c : *line) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
          return Error("ssh: invalid characters in version line");
        }
      }
      peer_version_ = std::move(*line);
      return Ok();
    }
    // Only a server may send lines before its version line.
    if (config_.is_server || lines >= kMaxBannerLines) {
      return Error("ssh: peer did not send a valid version line");
    }
  }
}

// Alternates between decoding and filling: DecodePacket either says how many bytes it needs in the
// buffer, and Fill waits for them, or delivers a packet. The returned payload is a view that the
// next read may invalidate.
Result<crypto::ByteView> Transport::ReadRaw() {
  for (;;) {
    auto step =
        DecodePacket(*in_cipher_, in_seq_,
                     crypto::MutableByteView(in_buf_.data() + in_start_, in_end_ - in_start_));
    if (!step) {
      const std::uint32_t reason =
          Is(step.error(), kMacFailureTag) ? kDisconnectMacError : kDisconnectProtocolError;
      return Fail(reason, step.error());
    }
    if (step->need > 0) {
      if (auto r = Fill(step->need); !r) return r.error();
      continue;
    }
    in_start_ += step->consumed;
    // The number is 32 bits wide, so 4294967295 is followed by 0. The flag is never cleared; the
    // strict checks of the first exchange rely on it to notice a wrap.
    if (++in_seq_ == 0) in_seq_wrapped_ = true;
    in_bytes_.fetch_add(step->consumed, std::memory_order_relaxed);
    in_packets_.fetch_add(1, std::memory_order_relaxed);
    return step->payload;
  }
}

Result<crypto::ByteView> Transport::ReadKexPacket(std::uint8_t expected) {
  // kex_count_ goes up only when the peer's NEWKEYS has been taken, so this covers the whole first
  // exchange. Later exchanges tolerate IGNORE, DEBUG and UNIMPLEMENTED again, even with strict_
  // set.
  const bool initial_strict = strict_ && kex_count_.load() == 0;
  for (;;) {
    auto payload = ReadRaw();
    if (!payload) return payload;
    std::uint8_t n = (*payload)[0];
    if (n == expected) return payload;
    if (n == kMsgDisconnect) {
      auto d = ParseDisconnect(*payload);
      if (!d) return d.error();
      return Errorf("ssh: disconnect, reason %d: %s", d->reason, d->description);
    }
    if (!initial_strict && (n == kMsgIgnore || n == kMsgDebug || n == kMsgUnimplemented)) {
      continue;
    }
    // Ordinary traffic ends up here as well: the peer's KEXINIT has already been read, and after
    // it the peer may send only key exchange and transport messages until its NEWKEYS.
    return Fail(
        kDisconnectProtocolError,
        Errorf("ssh: unexpected message %d during key exchange (expected %d)", n, expected));
  }
}

Result<void> Transport::Handshake() {
  if (auto r = ExchangeVersions(); !r) return r;
  {
    std::lock_guard<std::mutex> lock(wmu_);
    // Sent without waiting for the peer's KEXINIT. RunKex later finds kex_pending_ set and does
    // not send a second one.
    if (auto r = SendKexInitLocked(); !r) return r;
  }
  for (;;) {
    auto payload = ReadRaw();
    if (!payload) return payload.error();
    std::uint8_t n = (*payload)[0];
    if (n == kMsgKexInit) return RunKex(*payload);
    if (n == kMsgDisconnect) {
      auto d = ParseDisconnect(*payload);
      if (!d) return d.error();
      return Errorf("ssh: disconnect, reason %d: %s", d->reason, d->description);
    }
    if (n != kMsgIgnore && n != kMsgDebug && n != kMsgUnimplemented) {
      return Fail(kDisconnectProtocolError,
                  Errorf("ssh: unexpected message %d before key exchange", n));
    }
    // Tolerated only without strict kex, which the KEXINIT will tell.
    ++packets_before_kexinit_;
  }
}

Result<crypto::ByteView> Transport::ReadPacket(const std::function<void()>& before_wait) {
  before_wait_ = &before_wait;
  // Clears the pointer on every return path; it refers to the caller's function object, which may
  // be gone by the next Fill.
  const ScopeExit unset([this] { before_wait_ = nullptr; });
  for (;;) {
    auto payload = ReadRaw();
    if (!payload) return payload;
    std::uint8_t n = (*payload)[0];
    // The counters run since the last NEWKEYS. They stay over the limit until the exchange
    // completes, so this is true for each packet in between, and RequestKeyExchange does nothing
    // while ours is pending. The packet that crosses the limit is still handled as usual.
    const bool rekey = in_bytes_.load(std::memory_order_relaxed) >= rekey_bytes_limit_ ||
                       in_packets_.load(std::memory_order_relaxed) >= config_.rekey_packets;
    // A key exchange writes, and a write may wait for the peer.
    if ((rekey || n == kMsgKexInit) && before_wait) before_wait();
    if (rekey) {
      if (auto r = RequestKeyExchange(); !r) return r.error();
    }
    switch (n) {
      case kMsgDisconnect: {
        auto d = ParseDisconnect(*payload);
        if (!d) return d.error();
        return Errorf("ssh: disconnect, reason %d: %s", d->reason, d->description);
      }
      case kMsgIgnore:
      case kMsgDebug:
      case kMsgUnimplemented:
      case kMsgExtInfo:
        continue;
      case kMsgKexInit:
        // The exchange runs to its end here, on the reader thread, and reuses the input buffer, so
        // payload must not be touched afterwards.
        if (auto r = RunKex(*payload); !r) return r.error();
        continue;
      default:
        if (IsKexMessage(n)) {
          return Fail(kDisconnectProtocolError,
                      Errorf("ssh: unexpected key exchange message %d", n));
        }
        return payload;
    }
  }
}

// ---- Writing ----

Result<void> Transport::WriteLocked(crypto::ByteView head, crypto::ByteView body) {
  // The first write error is kept and returned for all later packets. A failed write may have left
  // part of a packet on the stream, and nothing sent after that could be decoded.
  if (write_error_) return *write_error_;
  if (closed_.load()) return ClosedStreamError();
  std::size_t n =
      EncodePacket(*out_cipher_, out_seq_, head, body, out_buf_, padding_.Take(kPaddingRandom));
  // Advances before the write and whatever its result, since the cipher has already used this
  // number.
  if (++out_seq_ == 0) out_seq_wrapped_ = true;
  out_bytes_ += n;
  ++out_packets_;
  auto r = stream_->Write(crypto::ByteView(out_buf_.data(), n));
  if (!r) write_error_ = r.error();
  return r;
}

bool Transport::RekeyDueLocked() const {
  return out_bytes_ >= rekey_bytes_limit_ || out_packets_ >= config_.rekey_packets;
}

Result<void> Transport::SendKexInitLocked() {
  // The session id is empty only until the first exchange has produced its hash, so it tells
  // BuildKexInit whether this is the first one.
  KexInitMsg m = BuildKexInit(config_.is_server, session_id_.empty(), config_.ciphers);
  // The exact bytes are kept because the exchange hash covers them, and NegotiateKex parses them
  // again.
  my_kexinit_ = MarshalKexInit(m);
  kex_pending_ = true;
  return WriteLocked(my_kexinit_, {});
}

// Control messages the reader thread may queue during a key exchange.
constexpr std::size_t kMaxDeferredBytes = 1 << 20;

Result<void> Transport::WritePacket(crypto::ByteView head, crypto::ByteView body, bool may_defer) {
  // With an empty allow the answer is never false, so only the error matters.
  auto r = WritePacketIf({}, head, body, may_defer);
  if (!r) return r.error();
  return Ok();
}

Result<bool> Transport::WritePacketIf(const std::function<bool()>& allow, crypto::ByteView head,
                                      crypto::ByteView body, bool may_defer) {
  std::unique_lock<std::mutex> lock(wmu_);
  // After a write error or Close nothing is queued; the call falls through to WriteLocked, which
  // returns the error.
  if (may_defer && kex_pending_ && !write_error_ && !closed_.load()) {
    // Asked when the message is queued and not again when it is sent. The order still holds,
    // because SendNewKeys writes the queue before any waiting writer gets the lock.
    if (allow && !allow()) return false;
    deferred_bytes_ += head.size() + body.size();
    if (deferred_bytes_ > kMaxDeferredBytes) {
      // Stored as the write error, so all later writes fail too and the connection cannot go on
      // with a control message missing.
      write_error_ = Error("ssh: too much traffic held back during key exchange");
      return *write_error_;
    }
    // Copied because the message outlives this call, while head and body are only views of the
    // caller's memory.
    crypto::Bytes msg(head.begin(), head.end());
    msg.insert(msg.end(), body.begin(), body.end());
    deferred_.push_back(std::move(msg));
    return true;
  }
  wcv_.wait(lock, [&] { return !kex_pending_ || write_error_ || closed_.load(); });
  // Asked after the wait, so a change made while the writer was held back counts. It is skipped
  // after an error or Close, so that the caller gets the error and not a plain false.
  if (allow && !write_error_ && !closed_.load() && !allow()) return false;
  if (auto r = WriteLocked(head, body); !r) return r.error();
  // The packet that reaches the limit leaves under the old keys and our KEXINIT follows it
  // directly, with no other writer in between.
  if (!kex_pending_ && RekeyDueLocked()) {
    if (auto r = SendKexInitLocked(); !r) return r.error();
  }
  return true;
}

Result<void> Transport::RequestKeyExchange() {
  std::lock_guard<std::mutex> lock(wmu_);
  if (kex_pending_) return Ok();
  return SendKexInitLocked();
}

// Writes without looking at kex_pending_. WritePacket would wait here for the very exchange that
// this message has to complete.
Result<void> Transport::WriteKex(crypto::ByteView payload) {
  std::lock_guard<std::mutex> lock(wmu_);
  return WriteLocked(payload, {});
}

void Transport::SendDisconnect(std::uint32_t reason, std::string_view text) {
  // Only tries the lock: its holder may be blocked in a stream write, and a failing reader must
  // not wait for that. It must not be called by a thread that already holds wmu_.
  std::unique_lock<std::mutex> lock(wmu_, std::try_to_lock);
  if (!lock.owns_lock() || write_error_ || closed_.load()) return;
  crypto::Bytes msg = MarshalDisconnect(reason, text);
  [[maybe_unused]] auto r = WriteLocked(msg, {});
}

// ---- Key exchange ----

// What the exchange hash covers besides the key material: both KEXINITs and both version
// lines, in client-then-server order.
struct Transport::KexHashInput {
  // These are views of RunKex's local copies and of the transport's version strings, valid only
  // while RunKex is running.
  crypto::ByteView client_kexinit;
  crypto::ByteView server_kexinit;
  std::string_view client_version;
  std::string_view server_version;
};

// The ECDH step's outcome: the shared secret and the exchange hash H.
struct Transport::KexSecret {
  // Wiped by SwitchKeys once the keys are derived, or by RunKex when the ECDH step fails.
  std::array<std::uint8_t, 32> shared{};
  crypto::Sha256Digest h{};
};

Result<void> Transport::RunKex(crypto::ByteView peer_kexinit_view) {
  // The view points into the input buffer, which the next read reuses.
  const crypto::Bytes peer_kexinit(peer_kexinit_view.begin(), peer_kexinit_view.end());
  crypto::Bytes my_kexinit;
  {
    std::lock_guard<std::mutex> lock(wmu_);
    // False when we started the exchange and our KEXINIT is already out; true when the peer
    // started it and still needs our answer.
    if (!kex_pending_) {
      if (auto r = SendKexInitLocked(); !r) return r;
    }
    my_kexinit = my_kexinit_;
  }
  const bool first = session_id_.empty();
  Result<Negotiated> neg = NegotiateKex(peer_kexinit, my_kexinit, first);
  if (!neg) return neg.error();

  const bool server = config_.is_server;
  const KexHashInput input{
      .client_kexinit = server ? crypto::ByteView(peer_kexinit) : crypto::ByteView(my_kexinit),
      .server_kexinit = server ? crypto::ByteView(my_kexinit) : crypto::ByteView(peer_kexinit),
      .client_version = server ? peer_version_ : config_.version,
      .server_version = server ? config_.version : peer_version_,
  };
  crypto::X25519KeyPair ephemeral = crypto::X25519Generate();
  KexSecret secret;
  const Result<void> exchanged =
      server ? ServerEcdh(input, ephemeral, secret) : ClientEcdh(input, ephemeral, first, secret);
  // Wiped on success and failure alike; from here on only the shared secret is needed.
  crypto::Wipe(ephemeral.private_key);
  if (!exchanged) {
    crypto::Wipe(secret.shared);
    return exchanged;
  }
  // The hash of the first exchange stays the session id for the whole connection. It must be set
  // before SwitchKeys, which derives the keys from it.
  if (first) session_id_.assign(secret.h.begin(), secret.h.end());
  return SwitchKeys(*neg, secret, first);
}

Result<Negotiated> Transport::NegotiateKex(crypto::ByteView peer_kexinit,
                                           crypto::ByteView my_kexinit, bool first) {
  auto peer = ParseKexInit(peer_kexinit);
  if (!peer) return Fail(kDisconnectProtocolError, peer.error());
  auto mine = ParseKexInit(my_kexinit);
  // A failure to parse our own message is not the peer's fault, so no DISCONNECT is sent.
  if (!mine) return mine.error();
  const KexInitMsg& client = config_.is_server ? *peer : *mine;
  const KexInitMsg& server = config_.is_server ? *mine : *peer;
  auto neg = Negotiate(client, server);
  if (!neg) return Fail(kDisconnectKeyExchangeFailed, neg.error());
  if (first) {
    // Decided once, in the first exchange, and kept for all rekeys. If the peer sent, say, one
    // IGNORE before its KEXINIT, packets_before_kexinit_ is 1, and the check below fails as soon
    // as strict mode turns out to apply.
    strict_ = neg->strict;
    if (strict_ && (packets_before_kexinit_ > 0 || in_seq_wrapped_)) {
      return Fail(kDisconnectProtocolError,
                  Error("ssh: strict key exchange violated: KEXINIT was not the first packet"));
    }
  }
  if (neg->ignore_guess) {
    // The peer sent a guessed key exchange packet that does not fit the negotiated method. Exactly
    // one packet is dropped; left in place, it would be taken for the real ECDH message.
    auto skipped = ReadRaw();
    if (!skipped) return skipped.error();
  }
  return neg;
}

Result<void> Transport::ServerEcdh(const KexHashInput& input,
                                   const crypto::X25519KeyPair& ephemeral, KexSecret& out) {
  auto init = ReadKexPacket(kMsgKexEcdhInit);
  if (!init) return init.error();
  auto q_c_view = ParseKexEcdhInit(*init);
  if (!q_c_view) return Fail(kDisconnectKeyExchangeFailed, q_c_view.error());
  if (q_c_view->size() != 32) {
    return Fail(kDisconnectKeyExchangeFailed, Error("ssh: invalid client public value"));
  }
  const crypto::Bytes q_c(q_c_view->begin(), q_c_view->end());
  auto secret = crypto::X25519(ephemeral.private_key, q_c);
  if (!secret) return Fail(kDisconnectKeyExchangeFailed, secret.error());
  out.shared = *secret;
  const crypto::Bytes host_blob = MarshalPublicKey(crypto::Ed25519PublicOf(config_.host_key));
  // The client's public value comes before the server's, here and in ClientEcdh. Both sides must
  // hash the same fields in the same order, or the signature check fails.
  out.h = ExchangeHash(input.client_version, input.server_version, input.client_kexinit,
                       input.server_kexinit, host_blob, q_c, ephemeral.public_key, out.shared);
  auto sig = SignBlob(config_.host_key, out.h);
  if (!sig) return sig.error();
  crypto::Bytes reply;
  WireWriter w(reply);
  w.Byte(kMsgKexEcdhReply);
  w.String(host_blob);
  w.String(crypto::ByteView(ephemeral.public_key));
  w.String(*sig);
  return WriteKex(reply);
}

Result<void> Transport::ClientEcdh(const KexHashInput& input,
                                   const crypto::X25519KeyPair& ephemeral, bool first,
                                   KexSecret& out) {
  crypto::Bytes init;
  WireWriter w(init);
  w.Byte(kMsgKexEcdhInit);
  w.String(crypto::ByteView(ephemeral.public_key));
  // The client speaks first in the ECDH step; the server waits for this value before it can
  // compute the secret and sign.
  if (auto r = WriteKex(init); !r) return r;
  auto reply_view = ReadKexPacket(kMsgKexEcdhReply);
  if (!reply_view) return reply_view.error();
  auto reply = ParseKexEcdhReply(*reply_view);
  if (!reply) return Fail(kDisconnectKeyExchangeFailed, reply.error());
  auto key = ParsePublicKey(reply->host_key);
  if (!key) return Fail(kDisconnectKeyExchangeFailed, key.error());
  if (reply->server_public.size() != 32) {
    return Fail(kDisconnectKeyExchangeFailed, Error("ssh: invalid server public value"));
  }
  auto secret = crypto::X25519(ephemeral.private_key, reply->server_public);
  if (!secret) return Fail(kDisconnectKeyExchangeFailed, secret.error());
  out.shared = *secret;
  out.h = ExchangeHash(input.client_version, input.server_version, input.client_kexinit,
                       input.server_kexinit, reply->host_key, ephemeral.public_key,
                       reply->server_public, out.shared);
  // Checked before the key is judged, so the callback only sees keys whose owner has just signed
  // this exchange.
  if (!VerifyBlob(key->key, out.h, reply->signature)) {
    return Fail(kDisconnectKeyExchangeFailed, Error("ssh: host key signature is invalid"));
  }
  return CheckHostKey(std::move(*key), first);
}

Result<void> Transport::CheckHostKey(PublicKey key, bool first) {
  if (!first) {
    // A rekey does not ask the callback again; the key must equal, byte for byte, the one accepted
    // in the first exchange.
    if (key.blob == host_key_.blob) return Ok();
    return Fail(kDisconnectHostKeyNotVerifiable,
                Error("ssh: host key changed during key re-exchange"));
  }
  if (!config_.host_key_callback) {
    return Fail(kDisconnectHostKeyNotVerifiable, Error("ssh: no host key check configured"));
  }
  if (auto r = config_.host_key_callback(key); !r) {
    // The peer gets a fixed text, while the callback's own error goes only to our caller.
    SendDisconnect(kDisconnectHostKeyNotVerifiable, "host key not accepted");
    return r.error();
  }
  host_key_ = std::move(key);
  return Ok();
}

Result<void> Transport::SwitchKeys(const Negotiated& neg, KexSecret& secret, bool first) {
  // Each direction has its own cipher and keys. A client's output is client-to-server and its
  // input server-to-client; for a server it is the reverse.
  const bool out_is_c2s = !config_.is_server;
  const CipherId out_id = out_is_c2s ? neg.cipher_c2s : neg.cipher_s2c;
  const CipherId in_id = out_is_c2s ? neg.cipher_s2c : neg.cipher_c2s;
  DirectionKeys out_keys = DeriveKeys(secret.shared, secret.h, session_id_, out_id, out_is_c2s);
  DirectionKeys in_keys = DeriveKeys(secret.shared, secret.h, session_id_, in_id, !out_is_c2s);
  crypto::Wipe(secret.shared);
  auto out_cipher = MakePacketCipher(out_id, out_keys.key, out_keys.iv, out_keys.mac);
  if (!out_cipher) return out_cipher.error();
  // Both ciphers are built before NEWKEYS is sent, so a failure here leaves the old ones in use.
  auto in_cipher = MakePacketCipher(in_id, in_keys.key, in_keys.iv, in_keys.mac);
  if (!in_cipher) return in_cipher.error();
  crypto::Wipe(out_keys.key);
  crypto::Wipe(in_keys.key);
  // We send our NEWKEYS before waiting for the peer's; if both sides waited first, neither would
  // go on.
  if (auto sent = SendNewKeys(std::move(*out_cipher), out_id, first); !sent) return sent;
  return ReceiveNewKeys(std::move(*in_cipher), first);
}

Result<void> Transport::SendNewKeys(std::unique_ptr<PacketCipher> cipher, CipherId id,
                                    bool first) {
  {
    std::lock_guard<std::mutex> lock(wmu_);
    if (first && strict_ && out_seq_wrapped_) {
      // Returned directly and not through Fail, which would try to take wmu_ while this thread
      // holds it.
      return Error("ssh: sequence number wrapped during the initial key exchange");
    }
    const std::uint8_t newkeys = kMsgNewKeys;
    // NEWKEYS itself still goes out under the old cipher. The lock is held from here through the
    // switch, so no other packet can slip in between.
    if (auto r = WriteLocked(crypto::ByteView(&newkeys, 1), {}); !r) return r;
    out_cipher_ = std::move(cipher);
    // In strict mode the count restarts after every NEWKEYS, not just the first. The peer does the
    // same, so both sides must agree on strict_.
    if (strict_) out_seq_ = 0;
    out_bytes_ = 0;
    out_packets_ = 0;
    // Chosen by the output cipher, but ReadPacket compares incoming bytes with it as well.
    rekey_bytes_limit_ = config_.rekey_bytes != 0 ? config_.rekey_bytes : DefaultRekeyBytes(id);
    kex_pending_ = false;
    // Queued messages leave in their original order under the new cipher, ahead of the writers
    // still waiting for the lock.
    for (const crypto::Bytes& msg : deferred_) {
      if (auto r = WriteLocked(msg, {}); !r) return r;
    }
    deferred_.clear();
    deferred_bytes_ = 0;
    cipher_out_.store(id);
  }
  wcv_.notify_all();
  return Ok();
}

Result<void> Transport::ReceiveNewKeys(std::unique_ptr<PacketCipher> cipher, bool first) {
  auto newkeys = ReadKexPacket(kMsgNewKeys);
  if (!newkeys) return newkeys.error();
  if (first && strict_ && in_seq_wrapped_) {
    return Fail(kDisconnectProtocolError,
                Error("ssh: sequence number wrapped during the initial key exchange"));
  }
  // NEWKEYS was decoded with the old cipher. Bytes already buffered behind it are decoded only by
  // the next ReadRaw, and so with the new one.
  in_cipher_ = std::move(cipher);
  if (strict_) in_seq_ = 0;
  in_bytes_.store(0);
  in_packets_.store(0);
  // Comes last, because ReadKexPacket takes a count of 0 to mean that the first exchange is still
  // running.
  kex_count_.fetch_add(1);
  return Ok();
}

Result<std::unique_ptr<Transport>> HandshakeTransport(std::shared_ptr<Stream> stream,
                                                      TransportConfig config) {
  auto transport = std::make_unique<Transport>(std::move(stream), std::move(config));
  if (auto r = transport->Handshake(); !r) {
    // Destroying the transport only drops its share of the stream, so the stream is closed
    // explicitly in case the caller holds another.
    transport->Close();
    return Errorf("ssh: handshake failed: %w", r.error());
  }
  return transport;
}

}  // namespace tovix::ssh
