// A TLS stream layer under the relay's and the client's WebSocket, on OpenSSL with a BIO of
// our own instead of Asio's TLS stream. Why not asio::ssl::stream: it keeps two fixed 17 KiB
// buffers and a 2 × 17 KiB BIO pair per connection (most of an idle registered host's
// memory at the relay), and it moves at most one TLS record per socket read or write.
// Here:
//  - a write encrypts the whole buffer sequence it is given into records in one buffer and
//    sends them with one socket write; a short first buffer (a frame header) shares a
//    record with the start of the payload when that saves a record;
//  - a read takes as many received bytes as fit in the read buffer (up to kLargeInput),
//    and decrypts as many records as fit in the caller's buffer;
//  - an idle connection holds no I/O buffer: a read waits for the socket to be readable
//    before it allocates one, the buffers are released when a transfer goes quiet, and
//    OpenSSL releases its record buffers (SSL_MODE_RELEASE_BUFFERS).
// TLS output that a read produces (a key update's answer) leaves with the next write or
// the closing, as TLS allows.
// When the SSL_CTX reports its traffic secrets (tls13::CaptureSecrets), a TLS 1.3
// connection protects its records itself once OpenSSL has made the handshake
// (tunnel/tls13_records.h): records are opened from the received bytes straight into the
// caller's buffer and sealed from the caller's buffers straight into the bytes to send,
// saving the copies into and out of OpenSSL's record buffers. It answers KeyUpdates and
// makes its own well before the sequence limits.
//
// Threads: like any Asio stream, the caller serialises its calls (one strand or one
// thread); at most one read, one write and one handshake (or closing) may be pending.
// Not movable (OpenSSL's BIO refers to the stream).
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/errc.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "tunnel/tls13_records.h"

namespace tovix::tunnel {

namespace tls_detail {

using ErrorCode = boost::system::error_code;

// The error of a failed OpenSSL call.
inline ErrorCode SslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return boost::asio::ssl::error::unexpected_result;
  return ErrorCode(static_cast<int>(code), boost::asio::error::get_ssl_category());
}

// A byte buffer that can be given back entirely (std::vector keeps its capacity on clear).
class Bytes {
 public:
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t capacity() const { return capacity_; }
  void Reserve(std::size_t n, std::size_t keep) {
    if (n <= capacity_) return;
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
    data_ = std::move(bigger);
    capacity_ = n;
  }
  void Release() {
    data_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

// A byte vector whose growth leaves the new bytes uninitialised (they are written at once
// by whoever grows it).
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using OutputBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// A completion condition for asio::async_write that lets every write take all that is left.
// Asio's own (transfer_all) hands a stream at most 64 KiB per write: a larger batch then
// leaves in more socket writes, and through this layer its tail becomes a record and a
// send of its own.
struct WholeWrites {
  std::size_t operator()(const ErrorCode& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

}  // namespace tls_detail

template <class Next>
class TlsStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  using ErrorCode = tls_detail::ErrorCode;
  using OutputBytes = tls_detail::OutputBytes;
  enum class Side { kClient, kServer };

  // The first read buffer after an idle time; a read that fills it grows it to the large
  // size, which one socket read then fills during bulk transfers.
  static constexpr std::size_t kSmallInput = 4 * 1024;
  static constexpr std::size_t kLargeInput = 128 * 1024;
  // Plaintext encrypted per write at most (the rest is left to the caller's next write).
  static constexpr std::size_t kWriteBatch = 256 * 1024;
  // Held output is sent once it reaches this size.
  static constexpr std::size_t kHeldBytes = 256 * 1024;
  // A first buffer shorter than this (a frame header, a small message) is copied into one
  // record with what follows.
  static constexpr std::size_t kShortBuffer = 256;
  static constexpr std::size_t kRecordBytes = 16 * 1024;
  static constexpr std::size_t kRecordOverhead = 64;  // header, type and tag, with room
  static constexpr std::size_t kRecordHeader = 5;

  template <class... Args>
  explicit TlsStream(SSL_CTX* ctx, Args&&... args)
      : next_(std::forward<Args>(args)...), ssl_(SSL_new(ctx)) {
    if (ssl_ == nullptr) return;
    BIO* bio = BIO_new(Method());
    if (bio == nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return;
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
    if (tls13::CapturesSecrets(ctx)) {
      secrets_ = std::make_unique<tls13::Secrets>();
      tls13::AttachSecrets(ssl_, secrets_.get());
    }
  }
  ~TlsStream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  Next& next_layer() { return next_; }
  // Makes a new next layer from `args` in place of the old one, keeping the TLS state and
  // the buffered bytes: for a connection that moves to another I/O context (its socket
  // re-made there around the same descriptor). No operation may be pending.
  template <class... Args>
  void remake_next_layer(Args&&... args) {
    std::destroy_at(&next_);
    std::construct_at(&next_, std::forward<Args>(args)...);
  }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }
  // Null when OpenSSL could not make the connection's objects (every operation fails).
  SSL* native_handle() { return ssl_; }
  // Whether the records are protected here rather than by OpenSSL (from the handshake's end).
  bool own_records() const { return own_ != nullptr; }

  template <class Handler>
  auto async_handshake(Side side, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(ErrorCode)>(HandshakeOp{*this, side},
                                                                handler, *this);
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(ErrorCode, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, handler, *this);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(ErrorCode, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers}, handler, *this);
  }

  // While held, a write only encrypts what it is given and completes, until the held
  // records reach kHeldBytes; they leave with the next write that is not held (an empty
  // one flushes them). A caller that has more writes queued holds the ones before the
  // last, so that several messages share one socket write; it must not leave bytes held.
  // A write's error shows on the write that sends.
  void hold_output(bool hold) { hold_output_ = hold; }

  // Called on the caller's strand whenever a read or handshake is about to wait for the
  // socket (nothing decryptable is left), so a caller that delays news of what it read
  // can give it out before waiting.
  void on_input_wait(std::function<void()> hook) { on_input_wait_ = std::move(hook); }

  // What a read can take without waiting for the socket, at most: the decrypted bytes
  // pending, else the length of the next record when it has been received whole (its
  // plaintext is shorter); 0 when a read would wait.
  std::size_t input_ready() const {
    if (const std::size_t pending = PendingPlaintext(); pending > 0) return pending;
    const std::size_t next = NextRecordLength();
    return next > 0 && in_end_ - in_begin_ >= kRecordHeader + next ? next : 0;
  }

  // Queues TLS's close_notify and sends it with what else is waiting; then `handler`.
  template <class Handler>
  auto async_send_close(Handler&& handler) {
    return boost::asio::async_compose<Handler, void(ErrorCode)>(CloseOp{*this}, handler, *this);
  }

 private:
  using tcp = boost::asio::ip::tcp;
  enum class Step { kStart, kWait, kRead, kWrite, kDone };

  auto& Socket() {
    if constexpr (requires(Next& n) { n.socket(); }) {
      return next_.socket();
    } else {
      return next_;
    }
  }

  // ---- The BIO: OpenSSL reads received bytes from in_ and appends its output to out_ ----

  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovix-tls");
      BIO_meth_set_write(m, [](BIO* b, const char* data, int n) {
        return static_cast<TlsStream*>(BIO_get_data(b))->BioWrite(data, n);
      });
      BIO_meth_set_read(m, [](BIO* b, char* data, int n) {
        return static_cast<TlsStream*>(BIO_get_data(b))->BioRead(b, data, n);
      });
      BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long {
        return cmd == BIO_CTRL_FLUSH ? 1 : 0;
      });
      return m;
    }();
    return method;
  }

  int BioWrite(const char* data, int n) {
    // While a socket write sends out_, output goes to later_ (out_ must not move).
    OutputBytes& to = Output();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    to.insert(to.end(), bytes, bytes + n);  // same element type: one memmove
    return n;
  }

  int BioRead(BIO* b, char* data, int n) {
    BIO_clear_retry_flags(b);
    const std::size_t have = in_end_ - in_begin_;
    if (have == 0) {
      BIO_set_retry_read(b);
      return -1;
    }
    const std::size_t take = std::min(have, static_cast<std::size_t>(n));
    std::memcpy(data, in_.data() + in_begin_, take);
    in_begin_ += take;
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
    return static_cast<int>(take);
  }

  // ---- Input ----

  // Gives the read buffer back once its bytes are all consumed and the last socket read was
  // small (an idle connection then holds none).
  void ReleaseInputIfQuiet() {
    if (in_end_ == 0 && last_read_ < kSmallInput && in_.capacity() > 0) {
      in_.Release();
      SetBulk(bulk_output_, false);
      if (own_) own_->in.Release();
    }
  }

  // During a bulk transfer OpenSSL keeps its record buffers (releasing them costs an
  // allocation per record); once both directions are quiet again it gives them back.
  void SetBulk(bool output, bool input) {
    const bool was = bulk_output_ || bulk_input_;
    bulk_output_ = output;
    bulk_input_ = input;
    const bool now = output || input;
    if (ssl_ == nullptr || was == now) return;
    if (now) {
      SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    } else {
      SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    }
  }

  // Makes room for a socket read: the free bytes after what is buffered, or 0 when the
  // buffer was given back (the read then waits until the socket is readable).
  std::size_t InputRoom() {
    if (in_.capacity() == 0) return 0;
    if (in_begin_ > 0) {
      std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
      in_end_ -= in_begin_;
      in_begin_ = 0;
    }
    if (in_end_ == in_.capacity()) in_.Reserve(std::max(kLargeInput, 2 * in_end_), in_end_);
    return in_.capacity() - in_end_;
  }

  // Starts waiting for input (`self` resumes with step kWait or kRead).
  template <class Self>
  void AwaitInput(Self& self, Step& step) {
    if (on_input_wait_) on_input_wait_();
    read_room_ = InputRoom();
    if (read_room_ == 0) {
      step = Step::kWait;
      Socket().async_wait(tcp::socket::wait_read, std::move(self));
      return;
    }
    step = Step::kRead;
    Socket().async_read_some(boost::asio::buffer(in_.data() + in_end_, read_room_),
                             std::move(self));
  }

  // After the wait or read that AwaitInput started: the error to fail with, or none.
  ErrorCode OnInput(Step step, ErrorCode ec, std::size_t n) {
    if (ec == boost::asio::error::eof) {
      input_ended_ = true;
      return {};
    }
    if (ec) return ec;
    if (step == Step::kWait) {
      // Readable: the next AwaitInput reads into a small buffer.
      in_.Reserve(kSmallInput, 0);
      return {};
    }
    in_end_ += n;
    last_read_ = n;
    // A read that filled the buffer: more is coming, take it in larger pieces.
    if (n == read_room_ && in_.capacity() < kLargeInput) {
      in_.Reserve(kLargeInput, in_end_);
      SetBulk(bulk_output_, true);
    }
    return {};
  }

  // The length of the next record (0 while its header has not all arrived). Between
  // reads, in_ starts at a record's header: OpenSSL reads a record's bytes only as it
  // decrypts it, and takes all of in_ whenever it waits for the rest of one.
  std::size_t NextRecordLength() const {
    if (in_end_ - in_begin_ < kRecordHeader) return 0;
    const std::uint8_t* header = in_.data() + in_begin_;
    return (std::size_t{header[3]} << 8) | header[4];
  }

  // The end of input as reported to a reader.
  ErrorCode EndOfInput() const {
    if (own_) {
      if (own_->peer_closed) return boost::asio::error::eof;
      return boost::asio::ssl::error::stream_truncated;
    }
    if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) return boost::asio::error::eof;
    return boost::asio::ssl::error::stream_truncated;
  }

  // Decrypts into `buffers` as much as is available. want_input: more bytes are needed.
  // Once it has decrypted something, a read stops before a record that would not fit
  // whole, so that it is not split between this read and the next (a caller that forwards
  // what each read gives would otherwise send a record's tail on its own).
  template <class MutableBuffers>
  std::size_t Decrypt(const MutableBuffers& buffers, ErrorCode& ec, bool& want_input) {
    std::size_t total = 0;
    bool stop = false;
    ErrorCode failure;
    ERR_clear_error();
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         !stop && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer piece(*it);
      auto* into = static_cast<std::uint8_t*>(piece.data());
      std::size_t used = 0;
      while (!stop && used < piece.size()) {
        if (total + used > 0 && input_ready() > piece.size() - used) return total + used;
        const std::size_t room = piece.size() - used;
        used += own_ ? OpenInto(into + used, room, stop)
                     : SslReadInto(into + used, room, stop, failure);
      }
      total += used;
    }
    ec = total > 0 ? ErrorCode{} : own_ ? OwnFailure() : failure;
    want_input = total == 0 && stop && !ec;
    return total;
  }

  // What OpenSSL decrypts into `to` (room bytes); on nothing, `stop`, with `failure` the
  // reason (none: more input is needed).
  std::size_t SslReadInto(std::uint8_t* to, std::size_t room, bool& stop, ErrorCode& failure) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, to, room, &got) == 1) return got;
    stop = true;
    const int error = SSL_get_error(ssl_, 0);
    if (error == SSL_ERROR_WANT_READ) {
      failure = input_ended_ ? EndOfInput() : ErrorCode{};
    } else if (error == SSL_ERROR_ZERO_RETURN) {
      failure = boost::asio::error::eof;
    } else {
      failure = tls_detail::SslError();
    }
    return 0;
  }

  // ---- Own record protection (TLS 1.3, after the handshake) ----

  // Where output goes: out_, or later_ while out_ is being sent (it must not move).
  OutputBytes& Output() { return sending_ ? later_ : out_; }

  std::size_t PendingPlaintext() const {
    if (own_) return own_->plain_end - own_->plain_begin;
    const int pending = ssl_ != nullptr ? SSL_pending(ssl_) : 0;
    return pending > 0 ? static_cast<std::size_t>(pending) : 0;
  }

  // At the handshake's end: protects the records itself from here on when this is TLS 1.3
  // with a suite it knows, both secrets came, and OpenSSL holds nothing of the traffic
  // (so both sequence numbers are 0). Otherwise OpenSSL goes on doing it.
  void TakeOverRecords() {
    const std::unique_ptr<tls13::Secrets> secrets = std::move(secrets_);
    if (!secrets) return;
    tls13::AttachSecrets(ssl_, nullptr);
    const bool server = SSL_is_server(ssl_) == 1;
    if (SSL_version(ssl_) != TLS1_3_VERSION || SSL_pending(ssl_) > 0 ||
        SSL_has_pending(ssl_) == 1 || !out_.empty() || !later_.empty() ||
        (server && SSL_get_num_tickets(ssl_) != 0)) {
      return;
    }
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    const auto suite =
        cipher != nullptr ? tls13::SuiteOf(SSL_CIPHER_get_protocol_id(cipher)) : std::nullopt;
    if (!suite || secrets->client_size == 0 || secrets->server_size == 0) return;
    // Input is under the peer's secret, output under ours.
    const auto init = [&](tls13::Direction& direction, bool client_secret, bool seal) {
      return client_secret
                 ? direction.Init(*suite, secrets->client.data(), secrets->client_size, seal)
                 : direction.Init(*suite, secrets->server.data(), secrets->server_size, seal);
    };
    auto own = std::make_unique<OwnRecords>();
    if (init(own->in, server, false) && init(own->out, !server, true)) own_ = std::move(own);
  }

  // Why a read with own record protection that stopped gives nothing: the record that
  // failed, the peer's close_notify or the end of input (none: more input is needed).
  ErrorCode OwnFailure() const {
    if (own_->failed) return own_->failed;
    if (own_->peer_closed || input_ended_) return EndOfInput();
    return {};
  }

  // The application data that the next record (or one opened before) gives into `to`,
  // which has `room` bytes; `stop` when no record can be opened now (more input is
  // needed, or the input has failed or ended).
  std::size_t OpenInto(std::uint8_t* to, std::size_t room, bool& stop) {
    OwnRecords& own = *own_;
    if (own.plain_begin < own.plain_end) {
      const std::size_t n = std::min(room, own.plain_end - own.plain_begin);
      std::memcpy(to, own.plain.get() + own.plain_begin, n);
      own.plain_begin += n;
      if (own.plain_begin == own.plain_end) {
        own.plain_begin = own.plain_end = 0;
        own.plain.reset();
      }
      return n;
    }
    const std::size_t have = in_end_ - in_begin_;
    stop = own.failed || own.peer_closed || have < tls13::kHeaderBytes;
    if (stop) return 0;
    const std::uint8_t* record = in_.data() + in_begin_;
    const std::size_t length = tls13::RecordLength(record);
    if (length == 0) return FailOwn(stop);
    if (have < tls13::kHeaderBytes + length) {
      stop = true;
      return 0;
    }
    const bool direct = length - tls13::kTagBytes <= room;
    if (!direct && !own.plain) {
      own.plain = std::make_unique_for_overwrite<std::uint8_t[]>(tls13::kMaxInnerPlaintext);
    }
    std::uint8_t* into = direct ? to : own.plain.get();
    const tls13::Direction::Opened opened = own.in.Open(record, into);
    in_begin_ += tls13::kHeaderBytes + length;
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
    if (!opened.ok) return FailOwn(stop);
    if (opened.type == tls13::ContentType::kApplicationData) {
      if (direct) return opened.size;
      own.plain_end = opened.size;
      return 0;
    }
    if (opened.type == tls13::ContentType::kHandshake) {
      if (!OnPostHandshake(into, opened.size)) return FailOwn(stop);
    } else if (const tls13::Alert alert = tls13::ReadAlert(into, opened.size);
               alert == tls13::Alert::kFatal) {
      return FailOwn(stop);
    } else if (alert == tls13::Alert::kCloseNotify) {
      own.peer_closed = true;
      stop = true;
    }
    if (!direct) own.plain.reset();
    return 0;
  }

  std::size_t FailOwn(bool& stop) {
    own_->failed = boost::system::errc::make_error_code(boost::system::errc::bad_message);
    stop = true;
    return 0;
  }

  // Handshake messages after the handshake: the peer's KeyUpdate moves its key on. When it
  // asks for ours to move too, one KeyUpdate of ours goes before our next application data
  // however many requests came meanwhile (so a peer cannot make us queue output).
  bool OnPostHandshake(const std::uint8_t* data, std::size_t size) {
    const tls13::PostHandshake message =
        tls13::ParsePostHandshake(data, size, SSL_is_server(ssl_) == 0);
    if (!message.ok) return false;
    if (message.key_update && !own_->in.Update()) return false;
    own_->update_owed = own_->update_owed || message.update_requested;
    return true;
  }

  // A KeyUpdate (update not requested) under the current key, then the next key.
  bool SendKeyUpdate() {
    return SealInto(tls13::ContentType::kHandshake, tls13::kKeyUpdateMessage,
                    sizeof tls13::kKeyUpdateMessage) &&
           own_->out.Update();
  }

  bool SealInto(tls13::ContentType type, const std::uint8_t* data, std::size_t n) {
    OutputBytes& to = Output();
    const std::size_t at = to.size();
    to.resize(at + n + tls13::kSealOverhead);
    const std::size_t sealed = own_->out.Seal(type, data, n, to.data() + at);
    to.resize(at + sealed);
    return sealed > 0;
  }

  bool SealAll(const std::uint8_t* data, std::size_t n, ErrorCode& ec) {
    OutputBytes& to = Output();
    to.reserve(to.size() + n + (n / tls13::kMaxPlaintext + 2) * tls13::kSealOverhead);
    for (std::size_t at = 0; at < n;) {
      const std::size_t piece = std::min(n - at, tls13::kMaxPlaintext);
      const bool update = own_->update_owed || own_->out.seq() >= tls13::kRecordsPerKey;
      own_->update_owed = false;
      if ((update && !SendKeyUpdate()) ||
          !SealInto(tls13::ContentType::kApplicationData, data + at, piece)) {
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_message);
        return false;
      }
      at += piece;
    }
    return true;
  }

  void SealCloseNotify() {
    SealInto(tls13::ContentType::kAlert, tls13::kCloseNotifyAlert, sizeof tls13::kCloseNotifyAlert);
  }

  // ---- Output ----

  // Encrypts up to kWriteBatch bytes of `buffers` into out_; the count taken.
  template <class ConstBuffers>
  std::size_t Encrypt(const ConstBuffers& buffers, ErrorCode& ec) {
    namespace asio = boost::asio;
    std::size_t taken = 0;
    ERR_clear_error();
    auto it = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    std::size_t skip = 0;  // bytes of *it already taken
    // A short first buffer (a frame header) shares its record with as much of what follows
    // as leaves the rest in whole records: no record more than the bytes need, and little
    // to copy (a header alone when the rest is whole records, or too long to join).
    if (it != end && asio::const_buffer(*it).size() < kShortBuffer && std::next(it) != end) {
      const std::size_t head = asio::const_buffer(*it).size();
      std::size_t rest = 0;
      for (auto r = std::next(it); r != end && rest < kWriteBatch; ++r) {
        rest += asio::const_buffer(*r).size();
      }
      rest = std::min(rest, kWriteBatch - head);
      std::size_t limit = head + rest % kRecordBytes;
      if (limit > kRecordBytes) limit = head;
      std::uint8_t joined[kRecordBytes];
      std::size_t used = 0;
      for (; it != end && used < limit; ++it) {
        const asio::const_buffer piece(*it);
        const std::size_t n = std::min(piece.size(), limit - used);
        std::memcpy(joined + used, piece.data(), n);
        used += n;
        if (n < piece.size()) {
          skip = n;
          break;
        }
      }
      if (!WriteAll(joined, used, ec)) return 0;
      taken = used;
    }
    for (; it != end && taken < kWriteBatch; ++it, skip = 0) {
      const asio::const_buffer piece(*it);
      const std::size_t n = std::min(piece.size() - skip, kWriteBatch - taken);
      if (!WriteAll(static_cast<const std::uint8_t*>(piece.data()) + skip, n, ec)) return 0;
      taken += n;
      if (skip + n < piece.size()) break;
    }
    return taken;
  }

  bool WriteAll(const std::uint8_t* data, std::size_t n, ErrorCode& ec) {
    if (n == 0) return true;
    if (own_) return SealAll(data, n, ec);
    out_.reserve(out_.size() + n + (n / kRecordBytes + 1) * kRecordOverhead);
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, data, n, &written) != 1 || written != n) {
      ec = tls_detail::SslError();
      return false;
    }
    return true;
  }

  // Starts sending out_ (`self` resumes with step kWrite).
  template <class Self>
  void SendOutput(Self& self, Step& step) {
    step = Step::kWrite;
    sending_ = true;
    boost::asio::async_write(Socket(), boost::asio::buffer(out_.data(), out_.size()),
                             tls_detail::WholeWrites{}, std::move(self));
  }

  // After a send: out_ is free again; what came meanwhile is next. A quiet connection does
  // not keep a bulk transfer's buffer.
  void Sent() {
    sending_ = false;
    const bool quiet = out_.size() < kSmallInput;
    SetBulk(!quiet, bulk_input_);
    out_.clear();
    if (quiet && out_.capacity() > kSmallInput) OutputBytes().swap(out_);
    if (quiet && own_) own_->out.Release();
    if (!later_.empty()) {
      out_.swap(later_);
      OutputBytes().swap(later_);
    }
  }

  // Completes a composed operation: at once when it already waited for something, else
  // through the executor (a handler never runs inside the call that started it).
  template <class Self, class... Args>
  static void Complete(Self& self, bool waited, Args... args) {
    if (waited) return self.complete(args...);
    auto exec = self.get_io_executor();
    boost::asio::post(exec, boost::beast::bind_front_handler(std::move(self), Step::kDone,
                                                             std::move(args)...));
  }

  // ---- Operations ----

  template <class MutableBuffers>
  struct ReadOp {
    TlsStream& s;
    MutableBuffers buffers;
    Step step = Step::kStart;
    bool waited = false;

    template <class Self>
    void operator()(Self& self, Step done, ErrorCode ec, std::size_t n) {
      (void)done;
      self.complete(ec, n);
    }
    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}, std::size_t n = 0) {
      if (s.ssl_ == nullptr) return Complete(self, waited, ErrorCode(boost::asio::error::no_memory), std::size_t{0});
      if (step != Step::kStart) {
        waited = true;
        if (ec = s.OnInput(step, ec, n); ec) return self.complete(ec, std::size_t{0});
      }
      if (boost::asio::buffer_size(buffers) == 0) return Complete(self, waited, ErrorCode{}, std::size_t{0});
      bool want_input = false;
      const std::size_t got = s.Decrypt(buffers, ec, want_input);
      if (want_input) return s.AwaitInput(self, step);
      s.ReleaseInputIfQuiet();
      Complete(self, waited, ec, got);
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    TlsStream& s;
    ConstBuffers buffers;
    Step step = Step::kStart;
    std::size_t taken = 0;

    template <class Self>
    void operator()(Self& self, Step done, ErrorCode ec, std::size_t n) {
      (void)done;
      self.complete(ec, n);
    }
    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}, std::size_t = 0) {
      if (s.ssl_ == nullptr) return Complete(self, false, ErrorCode(boost::asio::error::no_memory), std::size_t{0});
      if (step == Step::kStart) {
        taken = s.Encrypt(buffers, ec);
        if (ec || s.out_.empty() || (s.hold_output_ && s.out_.size() < kHeldBytes)) {
          return Complete(self, false, ec, taken);
        }
        return s.SendOutput(self, step);
      }
      s.Sent();
      if (ec) return self.complete(ec, std::size_t{0});
      // What a read produced while this write was sending leaves now too.
      if (!s.out_.empty()) return s.SendOutput(self, step);
      self.complete(ErrorCode{}, taken);
    }
  };

  struct HandshakeOp {
    TlsStream& s;
    Side side;
    Step step = Step::kStart;
    bool waited = false;
    bool finished = false;

    template <class Self>
    void operator()(Self& self, Step done, ErrorCode ec) {
      (void)done;
      self.complete(ec);
    }
    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}, std::size_t n = 0) {
      if (s.ssl_ == nullptr) return Complete(self, false, ErrorCode(boost::asio::error::no_memory));
      switch (step) {
        case Step::kStart:
          if (side == Side::kServer) {
            SSL_set_accept_state(s.ssl_);
          } else {
            SSL_set_connect_state(s.ssl_);
          }
          break;
        case Step::kWrite:
          s.Sent();
          if (ec) return self.complete(ec);
          break;
        default:
          if (ec = s.OnInput(step, ec, n); ec) return self.complete(ec);
          if (s.input_ended_) return self.complete(ErrorCode(boost::asio::error::eof));
          break;
      }
      waited = waited || step != Step::kStart;
      if (!finished) {
        ERR_clear_error();
        const int result = SSL_do_handshake(s.ssl_);
        if (result == 1) {
          finished = true;
        } else if (SSL_get_error(s.ssl_, result) != SSL_ERROR_WANT_READ) {
          return Complete(self, waited, tls_detail::SslError());
        }
      }
      if (!s.out_.empty()) return s.SendOutput(self, step);
      if (!finished) return s.AwaitInput(self, step);
      s.TakeOverRecords();
      s.ReleaseInputIfQuiet();
      Complete(self, waited, ErrorCode{});
    }
  };

  struct CloseOp {
    TlsStream& s;
    Step step = Step::kStart;

    template <class Self>
    void operator()(Self& self, Step done, ErrorCode ec) {
      (void)done;
      self.complete(ec);
    }
    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}, std::size_t = 0) {
      if (step == Step::kStart) {
        if (s.own_) {
          s.SealCloseNotify();
        } else if (s.ssl_ != nullptr) {
          ERR_clear_error();
          SSL_shutdown(s.ssl_);  // queues close_notify; the peer's is not awaited
        }
        if (s.out_.empty()) return Complete(self, false, ErrorCode{});
        return s.SendOutput(self, step);
      }
      s.Sent();
      if (!ec && !s.out_.empty()) return s.SendOutput(self, step);
      self.complete(ec);
    }
  };

  Next next_;
  SSL* ssl_ = nullptr;
  tls_detail::Bytes in_;  // received, not yet decrypted: [in_begin_, in_end_)
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::size_t last_read_ = 0;
  std::size_t read_room_ = 0;
  bool input_ended_ = false;
  OutputBytes out_;    // encrypted, to send (or being sent)
  OutputBytes later_;  // encrypted while out_ is being sent
  bool sending_ = false;
  bool hold_output_ = false;
  std::function<void()> on_input_wait_;
  bool bulk_output_ = false;  // the last send was large
  bool bulk_input_ = false;   // in_ has its large size
  // Until the handshake ends: where OpenSSL reports the traffic secrets (when asked).
  std::unique_ptr<tls13::Secrets> secrets_;
  // After it, for a TLS 1.3 connection whose secrets came: its own record protection.
  struct OwnRecords {
    tls13::Direction in;
    tls13::Direction out;
    std::unique_ptr<std::uint8_t[]> plain;  // a record opened for a read too small for it
    std::size_t plain_begin = 0;
    std::size_t plain_end = 0;
    bool peer_closed = false;  // close_notify came: nothing after it is read
    bool update_owed = false;  // the peer asked for our KeyUpdate
    ErrorCode failed;          // a record was bad: every later read fails with this
  };
  std::unique_ptr<OwnRecords> own_;
};

}  // namespace tovix::tunnel
