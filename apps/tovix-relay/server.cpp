// The relay server on Boost.Beast (and OpenSSL for TLS). This is the only file of the relay
// that includes Beast or OpenSSL headers (with the tunnel's TLS layer, tunnel/tls_stream.h,
// which moves many TLS records per socket write and read and holds no buffer while idle).
//
// Threads and locks: one io_context run by several threads. Every connection (Session) has
// its own strand: its fields are touched only by handlers on that strand. Sessions meet only
// by posting to each other's strand. A session lives while one of its operations is pending
// or while its partner still queues a piece it lent (the piece keeps its lender); partners
// otherwise hold each other by weak pointers, and an ending session drops its queue, so a
// pair never keeps itself alive. The Relay's
// tables (registrations, per-address counts, limiters) are guarded by its `mu_`, taken
// for short bookkeeping only, never across I/O.
//
// Forwarding: the reading side of each direction lends the writing side at most two
// chunks, so reading the next piece overlaps writing the last one, and a partner that stops
// reading holds at most those chunks. A chunk takes in as much of one message as has
// arrived (up to its size) before it is lent, so a message usually leaves in one write.
// When one side ends, the other still writes every piece it accepted, in order, then
// closes with a closing handshake (bounded in time).
#include <openssl/ssl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/time.h"
#include "crypto/random.h"
#include "limiter.h"
#include "protocol/device_id.h"
#include "protocol/identity.h"
#include "relay.h"
#include "tunnel/tls_stream.h"

namespace tovix::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChallengeSize = protocol::kRelayChallengeSize;
constexpr std::size_t kControlMessageLimit = 1024;
// One forwarding chunk, and how many the reading side of a direction may lend at once.
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kChunksPerDirection = 2;
// Room left in a chunk worth reading more of the same message into before forwarding it.
constexpr std::size_t kMinReadRoom = 4 * 1024;
constexpr std::size_t kEarlyBufferBytes = 16;
constexpr std::size_t kMaxTrackedKeys = 100000;
// TCP connections beyond the admitted limit that may be in their handshake at once.
constexpr std::size_t kHandshakeHeadroom = 256;
// Lines about refused or failed connections: at most one per kind and interval.
constexpr auto kLogInterval = std::chrono::seconds(1);

enum class Role { kHost, kDial };

// Under the WebSocket of a TLS relay.
using TlsStream = tunnel::TlsStream<beast::tcp_stream>;

// The device ID as logged: enough to tell devices apart, not the whole ID.
std::string ShortID(std::string_view id) {
  return std::string(id.substr(0, 11));
}

// What per-address limits count by: an IPv4 address, or the /64 of an IPv6 address.
std::string AddressKey(const asio::ip::address& address) {
  if (address.is_v6()) {
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    }
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return address.to_string();
}

struct Chunk {
  std::array<std::uint8_t, kChunkBytes> bytes;
};

// What the relay counts for one connection; guarded by the Relay's mutex.
struct Counted {
  bool connection = false;
  bool handshake = false;
  bool admitted = false;
  bool host = false;        // a registered host of its address
  bool in_session = false;  // a host paired with a controller
};

template <class NextLayer>
class Relay;

template <class NextLayer>
class Session : public std::enable_shared_from_this<Session<NextLayer>> {
 public:
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

  Session(Relay<NextLayer>& relay, tcp::socket socket, std::string address, std::string key)
      : relay_(relay),
        exec_(socket.get_executor()),
        ws_(MakeStream(relay, std::move(socket))),
        timer_(exec_),
        address_(std::move(address)),
        key_(std::move(key)) {}

  // A session that goes without End (its last operation finished) still gives back what
  // the relay counted for it.
  ~Session() {
    if (!ended_) relay_.Forget(*this, id_);
  }

  const std::string& key() const { return key_; }
  const std::string& id() const { return id_; }
  Counted counted;  // under the Relay's mutex

  // Runs `fn` on this session's strand.
  template <class Fn>
  void Post(Fn fn) {
    asio::post(exec_, [self = this->shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
  }

  void Start() {
    auto self = this->shared_from_this();
    timer_.expires_after(relay_.config().handshake_timeout);
    timer_.async_wait([self](ErrorCode ec) {
      if (!ec && !self->settled_) self->End("handshake timed out");
    });
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(NextLayer::Side::kServer, [self](ErrorCode ec) {
        if (ec) return self->End("tls handshake failed");
        self->ReadRequest();
      });
    } else {
      ReadRequest();
    }
  }

  // Ends this connection at once; the partner still delivers what it holds, then closes.
  // Idempotent.
  void End(std::string_view reason) {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    ErrorCode ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    relay_.Forget(*this, id_);
    if (!id_.empty()) {
      relay_.Log(Sprintf("close addr=%s role=%s id=%s reason=%q", address_, RoleName(),
                         ShortID(id_), reason));
    } else if (!reason.empty()) {
      relay_.LogLimited(Relay<NextLayer>::kGateFailed,
                        Sprintf("close addr=%s reason=%q", address_, reason));
    }
    // The write in flight (if any) still refers to the front item until it completes.
    while (queue_.size() > (writing_ ? 1u : 0u)) queue_.pop_back();
    // What a read took in before this end still goes to the partner, ahead of the end
    // (the pending read writes only after those bytes).
    if (filling_) {
      if (auto partner = partner_.lock()) {
        partner->Post([chunk = std::move(filling_), n = filled_,
                       from = this->shared_from_this()](Session& p) mutable {
          p.Deliver(std::move(chunk), n, false, std::move(from));
        });
      }
      filling_.reset();
    }
    NotifyPartner();
  }

  // A host's partner: set on the host's strand once the relay paired it.
  void PairWith(const std::shared_ptr<Session>& dialler) {
    if (ended_) {
      // Ended while being paired: the controller gets its "start" and then a clean close.
      dialler->Post([](Session& d) { d.OnPartnerDone(); });
      return;
    }
    partner_ = dialler;
    paired_ = true;
    SendStartAndForward();
  }

  // A controller's partner: set on the controller's strand.
  void AttachHost(const std::shared_ptr<Session>& host) {
    partner_ = host;
    paired_ = true;
    settled_ = true;
    timer_.cancel();
    SendStartAndForward();
  }

  // The partner's input ended: deliver what is queued, then close cleanly.
  void OnPartnerDone() {
    if (ended_ || partner_done_) return;
    partner_done_ = true;
    partner_.reset();
    auto self = this->shared_from_this();
    timer_.expires_after(relay_.config().drain_timeout);
    timer_.async_wait([self](ErrorCode ec) {
      if (!ec) self->End("partner closed; delivery timed out");
    });
    CloseWhenDrained();
  }

  // A piece of the partner's stream, to be written in order.
  void Deliver(std::shared_ptr<Chunk> chunk, std::size_t size, bool fin,
               std::shared_ptr<Session> from) {
    if (ended_ || closing_ || partner_done_) {
      from->Post([chunk = std::move(chunk)](Session& f) mutable { f.Release(std::move(chunk)); });
      return;
    }
    Pending out;
    out.chunk = std::move(chunk);
    out.data = crypto::ByteView(out.chunk->bytes.data(), size);
    out.fin = fin;
    out.from = std::move(from);
    Enqueue(std::move(out));
  }

  // A chunk lent to the partner comes back.
  void Release(std::shared_ptr<Chunk> chunk) {
    free_.push_back(std::move(chunk));
    ReadLoop();
  }

 private:
  // A write waiting its turn: owned text, a status word that ends the connection, or a
  // piece of data (the challenge, or a chunk lent by the partner).
  struct Pending {
    std::string text;
    bool is_text = false;
    bool finish = false;
    crypto::ByteView data;
    bool fin = true;
    std::shared_ptr<Chunk> chunk;
    std::shared_ptr<Session> from;  // the lender, which gets the chunk back
  };

  static websocket::stream<NextLayer> MakeStream(Relay<NextLayer>& relay, tcp::socket socket) {
    if constexpr (kTls) {
      return websocket::stream<NextLayer>(relay.tls().native_handle(),
                                          beast::tcp_stream(std::move(socket)));
    } else {
      return websocket::stream<NextLayer>(beast::tcp_stream(std::move(socket)));
    }
  }

  const char* RoleName() const {
    if (id_.empty()) return "-";
    return role_ == Role::kHost ? "host" : "dial";
  }

  void NotifyPartner() {
    if (auto partner = partner_.lock()) partner->Post([](Session& p) { p.OnPartnerDone(); });
    partner_.reset();
  }

  void ReadRequest() {
    auto self = this->shared_from_this();
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(0);
    http::async_read(ws_.next_layer(), buffer_, *parser_, [self](ErrorCode ec, std::size_t) {
      if (self->ended_) return;
      if (ec) return self->End("");
      self->OnRequest();
    });
  }

  void OnRequest() {
    http::request<http::empty_body> request = parser_->release();
    parser_.reset();
    if (!websocket::is_upgrade(request)) {
      return Respond(http::status::bad_request, "websocket upgrade expected\n", {});
    }
    std::string_view target(request.target().data(), request.target().size());
    target = target.substr(0, target.find('?'));
    const std::string& prefix = relay_.config().path_prefix;
    if (target.substr(0, prefix.size()) != prefix) {
      return Respond(http::status::not_found, "not found\n", {});
    }
    target.remove_prefix(prefix.size());
    std::string_view id;
    if (target.starts_with("/v2/host/")) {
      role_ = Role::kHost;
      id = target.substr(9);
    } else if (target.starts_with("/v2/dial/")) {
      role_ = Role::kDial;
      id = target.substr(9);
    } else {
      return Respond(http::status::not_found, "not found\n", {});
    }
    auto parsed = protocol::ParseID(id);
    if (!parsed || *parsed != id) return Respond(http::status::not_found, "not found\n", {});

    if (auto wait = relay_.TakeUpgrade(key_); wait.count() > 0) {
      relay_.LogLimited(Relay<NextLayer>::kGateUpgrade,
                        Sprintf("rate-limited addr=%s retry-after=%d", address_,
                                static_cast<std::int64_t>(wait.count())));
      return Respond(http::status::too_many_requests, "too many requests\n",
                     std::to_string(wait.count()));
    }
    id_ = std::string(id);
    Accept(request);
  }

  void Accept(const http::request<http::empty_body>& request) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = relay_.config().handshake_timeout;
    timeouts.idle_timeout = relay_.config().idle_timeout;
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(kControlMessageLimit);
    ws_.auto_fragment(false);
    auto self = this->shared_from_this();
    ws_.async_accept(request, [self](ErrorCode ec) {
      if (self->ended_) return;
      if (ec) return self->End("websocket handshake failed");
      self->relay_.Log(Sprintf("open addr=%s role=%s id=%s", self->address_, self->RoleName(),
                               ShortID(self->id_)));
      if (self->role_ == Role::kHost) {
        self->SendChallenge();
        self->ReadControl([self](crypto::ByteView m) { self->OnHostProof(m); });
      } else {
        self->ReadControl([self](crypto::ByteView m) { self->OnDialKey(m); });
      }
    });
  }

  void Respond(http::status status, std::string body, std::string retry_after) {
    auto self = this->shared_from_this();
    response_.emplace(status, 11);
    response_->set(http::field::content_type, "text/plain; charset=utf-8");
    response_->set(http::field::connection, "close");
    if (!retry_after.empty()) response_->set(http::field::retry_after, retry_after);
    response_->body() = std::move(body);
    response_->prepare_payload();
    http::async_write(ws_.next_layer(), *response_,
                      [self](ErrorCode, std::size_t) { self->End(""); });
  }

  void SendChallenge() {
    crypto::RandomFill(challenge_);
    Pending out;
    out.data = challenge_;
    Enqueue(std::move(out));
  }

  // Reads one control message; it must be binary (anything else ends the connection).
  void ReadControl(std::function<void(crypto::ByteView)> next) {
    auto self = this->shared_from_this();
    buffer_.clear();
    ws_.async_read(buffer_, [self, next = std::move(next)](ErrorCode ec, std::size_t) {
      if (self->ended_) return;
      if (ec) return self->End("connection lost during handshake");
      if (self->ws_.got_text()) return self->End("unexpected text message");
      const auto data = self->buffer_.cdata();
      next(crypto::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
    });
  }

  void Settle() {
    settled_ = true;
    timer_.cancel();
    relay_.Settle(*this);
  }

  void OnHostProof(crypto::ByteView proof) {
    if (proof.size() != protocol::kRegistrationProofSize) {
      return End("malformed registration proof");
    }
    const std::optional<std::string> device = protocol::VerifyRegistrationProof(proof, challenge_);
    if (!device || *device != id_) return End("registration proof refused");
    buffer_ = beast::flat_buffer();  // no longer needed: keep idle hosts small
    Settle();
    if (!relay_.Register(this->shared_from_this())) return Finish("full");
    SendText("ready");
    relay_.Log(Sprintf("registered addr=%s id=%s", address_, ShortID(id_)));
    ws_.read_message_max(relay_.config().max_message_bytes);
    ReadLoop();
  }

  void OnDialKey(crypto::ByteView key) {
    if (key.size() != protocol::kDialKeySize) return End("malformed dialler key");
    std::copy_n(key.begin(), protocol::kDialKeySize, dialler_key_.begin());
    SendChallenge();
    auto self = this->shared_from_this();
    ReadControl([self](crypto::ByteView m) { self->OnDialProof(m); });
  }

  void OnDialProof(crypto::ByteView proof) {
    if (proof.size() != protocol::kDialProofSize) return End("malformed dial proof");
    if (!protocol::VerifyDialProof(dialler_key_, id_, challenge_, proof)) {
      return End("dial proof refused");
    }
    buffer_ = beast::flat_buffer();
    Settle();
    if (auto wait = relay_.TakeDial(key_, id_); wait.count() > 0) {
      return Finish(Sprintf("rate_limited %d", static_cast<std::int64_t>(wait.count())));
    }
    auto self = this->shared_from_this();
    std::string refusal;
    auto host = relay_.Pair(self, refusal);
    if (!host) return Finish(refusal);
    relay_.Log(Sprintf("paired addr=%s id=%s", address_, ShortID(id_)));
    AttachHost(host);
    host->Post([self](Session& h) { h.PairWith(self); });
  }

  // Sends a final status word, then ends the connection.
  void Finish(std::string word) {
    relay_.Log(Sprintf("refused addr=%s role=%s id=%s status=%q", address_, RoleName(),
                       ShortID(id_), word));
    Pending out;
    out.text = std::move(word);
    out.is_text = true;
    out.finish = true;
    Enqueue(std::move(out));
  }

  void SendText(std::string word) {
    Pending out;
    out.text = std::move(word);
    out.is_text = true;
    Enqueue(std::move(out));
  }

  void SendStartAndForward() {
    ws_.read_message_max(relay_.config().max_message_bytes);
    SendText("start");
    ReadLoop();
  }

  void Enqueue(Pending out) {
    if (ended_) return;
    queue_.push_back(std::move(out));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (ended_ || queue_.empty()) {
      writing_ = false;
      CloseWhenDrained();
      return;
    }
    writing_ = true;
    auto self = this->shared_from_this();
    Pending& out = queue_.front();
    auto on_written = [self](ErrorCode ec, std::size_t) {
      if constexpr (kTls) self->ws_.next_layer().hold_output(false);
      if (self->ended_ || ec) {
        // The write no longer refers to the front piece: drop the queue with its lenders,
        // so two ended partners never hold each other through their queues.
        self->queue_.clear();
        self->writing_ = false;
        return self->End("write failed");
      }
      Pending done = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (done.finish) return self->End("");
      if (done.chunk) {
        done.from->Post([chunk = std::move(done.chunk)](Session& f) mutable {
          f.Release(std::move(chunk));
        });
      }
      self->WriteNext();
    };
    // With more pieces queued behind this one, its records wait for theirs: one socket
    // write for several messages.
    if constexpr (kTls) ws_.next_layer().hold_output(queue_.size() > 1 && !out.finish);
    if (out.is_text) {
      ws_.text(true);
      ws_.async_write(asio::buffer(out.text), std::move(on_written));
    } else {
      ws_.binary(true);
      ws_.async_write_some(out.fin, asio::buffer(out.data.data(), out.data.size()),
                           std::move(on_written));
    }
  }

  // Once the partner is done and everything it sent is written: the closing handshake.
  void CloseWhenDrained() {
    if (ended_ || closing_ || !partner_done_ || writing_ || !queue_.empty()) return;
    closing_ = true;
    auto self = this->shared_from_this();
    ws_.async_close(websocket::close_code::normal,
                    [self](ErrorCode) { self->End("partner closed"); });
  }

  // Reads the next piece of a stream message and lends it to the partner. A registered
  // host has this read pending from registration on (it notices a closed connection and
  // lets pings be answered), with a tiny buffer until it is paired.
  void ReadLoop() {
    if (ended_ || closing_ || reading_) return;
    if (!paired_) {
      reading_ = true;
      auto self = this->shared_from_this();
      ws_.async_read_some(asio::buffer(early_), [self](ErrorCode ec, std::size_t n) {
        self->OnStreamRead(ec, nullptr, 0, n);
      });
      return;
    }
    auto chunk = TakeChunk();
    if (!chunk) return;  // both chunks lent: resumes on Release
    ReadInto(std::move(chunk), 0);
  }

  // Reads into `chunk` after its first `filled` bytes.
  void ReadInto(std::shared_ptr<Chunk> chunk, std::size_t filled) {
    reading_ = true;
    if (filled > 0) filling_ = chunk;
    filled_ = filled;
    auto self = this->shared_from_this();
    const asio::mutable_buffer into(chunk->bytes.data() + filled, kChunkBytes - filled);
    ws_.async_read_some(into, [self, chunk = std::move(chunk), filled](ErrorCode ec,
                                                                      std::size_t n) mutable {
      self->OnStreamRead(ec, std::move(chunk), filled, n);
    });
  }

  // Whether more of the stream has arrived already, so a read would not wait for it.
  bool InputReady() {
    if constexpr (kTls) {
      return ws_.next_layer().input_ready();
    } else {
      ErrorCode ec;
      return beast::get_lowest_layer(ws_).socket().available(ec) > 0 && !ec;
    }
  }

  std::shared_ptr<Chunk> TakeChunk() {
    if (!free_.empty()) {
      auto chunk = std::move(free_.back());
      free_.pop_back();
      return chunk;
    }
    if (chunks_made_ >= kChunksPerDirection) return nullptr;
    ++chunks_made_;
    return std::make_shared<Chunk>();
  }

  // A read of `n` bytes into `chunk` after `filled` bytes (no chunk: into the early buffer).
  // A message whose next bytes have arrived already is read on into the same chunk, so
  // that it is forwarded in as few pieces as the chunk allows.
  void OnStreamRead(ErrorCode ec, std::shared_ptr<Chunk> chunk, std::size_t filled,
                    std::size_t n) {
    reading_ = false;
    if (closing_) filling_.reset();
    if (ended_ || closing_) return;
    if (ec == websocket::error::closed) return End("closed by peer");
    if (ec == beast::error::timeout) return End("idle");
    if (ec) return End("connection lost");
    if (ws_.got_text()) return End("text message in the stream");
    if (!paired_) return End("data before start");
    filling_.reset();  // an error above forwards it in End
    if (!chunk) {
      // Read into the early buffer just before the pairing: move it into a chunk.
      chunk = TakeChunk();
      std::copy_n(early_.begin(), n, chunk->bytes.begin());
    }
    n += filled;
    if (!ws_.is_message_done() && kChunkBytes - n >= kMinReadRoom && InputReady()) {
      return ReadInto(std::move(chunk), n);
    }
    auto partner = partner_.lock();
    if (!partner) {
      // Nobody left to deliver to: drop the piece and keep draining until our close. A
      // partner that is gone before its end reached us (the end is still on its way) has
      // ended all the same: what it sent is delivered first, then a clean close.
      free_.push_back(std::move(chunk));
      OnPartnerDone();
      return ReadLoop();
    }
    partner->Post([chunk = std::move(chunk), n, fin = ws_.is_message_done(),
                   from = this->shared_from_this()](Session& p) mutable {
      p.Deliver(std::move(chunk), n, fin, std::move(from));
    });
    ReadLoop();
  }

  Relay<NextLayer>& relay_;
  asio::any_io_executor exec_;
  websocket::stream<NextLayer> ws_;
  asio::steady_timer timer_;
  std::string address_;
  std::string key_;
  Role role_ = Role::kHost;
  std::string id_;
  bool settled_ = false;  // the handshake phase is over (timer no longer applies)
  bool paired_ = false;
  bool partner_done_ = false;
  bool closing_ = false;
  bool ended_ = false;
  bool writing_ = false;
  bool reading_ = false;
  std::weak_ptr<Session> partner_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  beast::flat_buffer buffer_;
  std::array<std::uint8_t, kChallengeSize> challenge_{};
  std::array<std::uint8_t, protocol::kDialKeySize> dialler_key_{};
  std::array<std::uint8_t, kEarlyBufferBytes> early_{};
  std::vector<std::shared_ptr<Chunk>> free_;
  std::size_t chunks_made_ = 0;
  // The chunk a read is filling on after its first filled_ bytes of a message, if any.
  std::shared_ptr<Chunk> filling_;
  std::size_t filled_ = 0;
  std::deque<Pending> queue_;
};

template <class NextLayer>
class Relay final : public Server {
 public:
  using SessionT = Session<NextLayer>;
  // Kinds of rate-limited log lines.
  static constexpr int kGateRefused = 0;
  static constexpr int kGateFailed = 1;
  static constexpr int kGateUpgrade = 2;

  Relay(const Config& config, LogFunc log)
      : config_(config),
        log_(std::move(log)),
        upgrades_(config.upgrades_per_minute, kMaxTrackedKeys),
        dials_(config.dials_per_minute, kMaxTrackedKeys),
        address_dials_(config.dials_per_address_per_minute, kMaxTrackedKeys) {}

  Result<void> Init() {
    if constexpr (SessionT::kTls) {
      ErrorCode ec;
      tls_.use_certificate_chain_file(config_.cert_file, ec);
      if (ec) return Errorf("cannot load certificate %s: %s", config_.cert_file, ec.message());
      tls_.use_private_key_file(config_.key_file, ssl::context::pem, ec);
      if (ec) return Errorf("cannot load key %s: %s", config_.key_file, ec.message());
      SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
      // Idle connections give their record buffers back until the next record.
      SSL_CTX_set_mode(tls_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
      // Nobody resumes a relay session: no tickets to make and send.
      SSL_CTX_set_num_tickets(tls_.native_handle(), 0);
      // Every byte is decrypted and encrypted again here, twice per pair: prefer the cheaper
      // AES-128-GCM of the TLS 1.3 suites (all three are strong; clients order them
      // differently).
      SSL_CTX_set_ciphersuites(tls_.native_handle(),
                               "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
                               "TLS_AES_256_GCM_SHA384");
      SSL_CTX_set_options(tls_.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    }
    ErrorCode ec;
    asio::ip::address address = asio::ip::make_address(config_.host, ec);
    if (ec) {
      tcp::resolver resolver(io_);
      auto hits = resolver.resolve(config_.host, "", ec);
      if (ec || hits.empty()) return Errorf("cannot resolve %s", config_.host);
      address = hits.begin()->endpoint().address();
    }
    const tcp::endpoint endpoint(address, config_.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("cannot listen on %s:%d: %s", config_.host, config_.port, ec.message());
    port_ = acceptor_.local_endpoint().port();
    return Ok();
  }

  std::uint16_t port() const override { return port_; }

  void Run() override {
    asio::dispatch(accept_strand_, [this] { Accept(); });
    unsigned threads = config_.threads;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([this] { io_.run(); });
    io_.run();
  }

  void Stop() override {
    asio::post(accept_strand_, [this] {
      if (stopping_) return;
      stopping_ = true;
      ErrorCode ignored;
      acceptor_.close(ignored);
      std::vector<std::shared_ptr<SessionT>> live;
      {
        std::lock_guard lock(mu_);
        for (auto& [raw, weak] : sessions_) {
          if (auto session = weak.lock()) live.push_back(std::move(session));
        }
      }
      for (auto& session : live) session->Post([](SessionT& s) { s.End("shutdown"); });
      Log("stopped");
    });
  }

  ssl::context& tls() { return tls_; }
  const Config& config() const { return config_; }

  void Log(const std::string& line) {
    if (log_) log_(FormatRfc3339(std::chrono::system_clock::now()) + " " + line);
  }

  // Logs at most one line of a kind per interval; the next one says how many were left out.
  void LogLimited(int gate, const std::string& line) {
    std::string out;
    {
      std::lock_guard lock(log_mu_);
      Gate& g = gates_[gate];
      const auto now = Clock::now();
      if (now < g.next) {
        ++g.skipped;
        return;
      }
      out = line;
      if (g.skipped > 0) out += Sprintf(" (%d similar lines left out)", g.skipped);
      g.skipped = 0;
      g.next = now + kLogInterval;
    }
    Log(out);
  }

  std::chrono::seconds TakeUpgrade(const std::string& key) {
    std::lock_guard lock(mu_);
    return upgrades_.Take(key, KeyedLimiter::Clock::now());
  }

  // A dial from `key` to device `id`: the address's own budget, then the budget of that
  // address for that device, so that a stranger cannot spend a device's dials.
  std::chrono::seconds TakeDial(const std::string& key, const std::string& id) {
    std::lock_guard lock(mu_);
    const auto now = KeyedLimiter::Clock::now();
    if (auto wait = address_dials_.Take(key, now); wait.count() > 0) return wait;
    return dials_.Take(key + " " + id, now);
  }

  // The connection left its handshake phase.
  void Settle(SessionT& session) {
    std::lock_guard lock(mu_);
    if (!session.counted.handshake) return;
    session.counted.handshake = false;
    auto it = uses_.find(session.key());
    if (it != uses_.end()) --it->second.handshakes;
  }

  // Admits a proven host; a newer registration of a device replaces the older one. False
  // when the relay or the host's address has no room.
  bool Register(const std::shared_ptr<SessionT>& host) {
    std::shared_ptr<SessionT> older;
    {
      std::lock_guard lock(mu_);
      auto slot = waiting_.find(host->id());
      if (slot != waiting_.end()) older = slot->second.lock();
      const bool replaces_own = older && older->key() == host->key();
      Use& use = uses_[host->key()];
      if (admitted_ >= config_.max_connections ||
          (!replaces_own && use.hosts >= config_.max_hosts_per_address)) {
        return false;
      }
      ++admitted_;
      ++use.hosts;
      host->counted.admitted = true;
      host->counted.host = true;
      waiting_[host->id()] = host;
    }
    if (older && older.get() != host.get()) {
      older->Post([](SessionT& s) { s.End("replaced by a newer registration"); });
    }
    return true;
  }

  // Takes the registered host of the dialler's device for it; else sets the status word.
  std::shared_ptr<SessionT> Pair(const std::shared_ptr<SessionT>& dialler, std::string& refusal) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(dialler->id());
    std::shared_ptr<SessionT> host = it == waiting_.end() ? nullptr : it->second.lock();
    if (!host) {
      if (it != waiting_.end()) waiting_.erase(it);
      refusal = in_session_.count(dialler->id()) > 0 ? "busy" : "offline";
      return nullptr;
    }
    if (admitted_ >= config_.max_connections) {
      refusal = "full";
      return nullptr;
    }
    waiting_.erase(it);
    ++in_session_[dialler->id()];
    host->counted.in_session = true;
    ++admitted_;
    dialler->counted.admitted = true;
    return host;
  }

  // Called once by each ending session.
  void Forget(SessionT& session, const std::string& id) {
    std::lock_guard lock(mu_);
    sessions_.erase(&session);
    Counted& c = session.counted;
    auto use = uses_.find(session.key());
    if (use != uses_.end()) {
      if (c.connection) --use->second.connections;
      if (c.handshake) --use->second.handshakes;
      if (c.host) --use->second.hosts;
      if (use->second.connections == 0 && use->second.hosts == 0) uses_.erase(use);
    }
    if (c.admitted && admitted_ > 0) --admitted_;
    if (!id.empty()) {
      auto it = waiting_.find(id);
      if (it != waiting_.end()) {
        auto current = it->second.lock();
        if (!current || current.get() == &session) waiting_.erase(it);
      }
    }
    if (c.in_session) {
      auto count = in_session_.find(id);
      if (count != in_session_.end() && --count->second == 0) in_session_.erase(count);
    }
    c = Counted{};
  }

 private:
  struct Use {
    std::size_t connections = 0;
    std::size_t handshakes = 0;
    std::size_t hosts = 0;
  };
  struct Gate {
    Clock::time_point next{};
    std::uint64_t skipped = 0;
  };

  // Why a new connection is refused, or empty. Counts it when admitted. Under mu_.
  std::string AdmitConnectionLocked(const std::string& key) {
    if (sessions_.size() >= config_.max_connections + kHandshakeHeadroom) {
      return "too many connections";
    }
    Use& use = uses_[key];
    if (use.connections >= config_.max_connections_per_address) {
      return "too many connections from the address";
    }
    if (use.handshakes >= config_.max_handshakes_per_address) {
      return "too many handshakes from the address";
    }
    ++use.connections;
    ++use.handshakes;
    return {};
  }

  void Accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](ErrorCode ec, tcp::socket socket) {
      if (stopping_ || !acceptor_.is_open()) return;
      if (!ec) OnAccepted(std::move(socket));
      Accept();
    });
  }

  void OnAccepted(tcp::socket socket) {
    ErrorCode endpoint_error;
    const auto remote = socket.remote_endpoint(endpoint_error);
    if (endpoint_error) return;
    const std::string key = AddressKey(remote.address());
    std::shared_ptr<SessionT> session;
    std::string refusal;
    {
      std::lock_guard lock(mu_);
      refusal = AdmitConnectionLocked(key);
      if (refusal.empty()) {
        socket.set_option(tcp::no_delay(true), endpoint_error);
        session =
            std::make_shared<SessionT>(*this, std::move(socket), remote.address().to_string(), key);
        session->counted.connection = true;
        session->counted.handshake = true;
        sessions_[session.get()] = session;
      } else if (uses_[key].connections == 0 && uses_[key].hosts == 0) {
        uses_.erase(key);
      }
    }
    if (!session) {
      ErrorCode ignored;
      socket.close(ignored);
      LogLimited(kGateRefused, Sprintf("refused connection addr=%s: %s", key, refusal));
      return;
    }
    session->Post([](SessionT& s) { s.Start(); });
  }

  Config config_;
  LogFunc log_;
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> accept_strand_{asio::make_strand(io_)};
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{accept_strand_};
  std::uint16_t port_ = 0;
  bool stopping_ = false;  // on accept_strand_

  std::mutex log_mu_;
  std::array<Gate, 3> gates_{};

  std::mutex mu_;
  std::size_t admitted_ = 0;
  KeyedLimiter upgrades_;
  KeyedLimiter dials_;
  KeyedLimiter address_dials_;
  std::unordered_map<SessionT*, std::weak_ptr<SessionT>> sessions_;
  std::unordered_map<std::string, Use> uses_;
  std::unordered_map<std::string, std::weak_ptr<SessionT>> waiting_;
  std::unordered_map<std::string, int> in_session_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Create(const Config& config, LogFunc log) {
  if (config.tls) {
    auto relay = std::make_unique<Relay<TlsStream>>(config, std::move(log));
    if (auto ok = relay->Init(); !ok) return ok.error();
    return std::unique_ptr<Server>(std::move(relay));
  }
  auto relay = std::make_unique<Relay<beast::tcp_stream>>(config, std::move(log));
  if (auto ok = relay->Init(); !ok) return ok.error();
  return std::unique_ptr<Server>(std::move(relay));
}

}  // namespace tovix::relay
