// The relay server on Boost.Beast (and OpenSSL for TLS). Everything runs on one I/O
// thread, so the registry needs no locks. This is the only file of the relay that
// includes Beast or OpenSSL headers.
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/time.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "limiter.h"
#include "protocol/device_id.h"
#include "protocol/identity.h"
#include "relay.h"

namespace tovix::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr std::size_t kChallengeSize = protocol::kRelayChallengeSize;
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kRegistrationProofSize = kPublicKeySize + kSignatureSize;
constexpr std::size_t kControlMessageLimit = 1024;
constexpr std::size_t kForwardBufferBytes = 64 * 1024;
constexpr std::size_t kEarlyBufferBytes = 16;
constexpr std::size_t kMaxTrackedKeys = 100000;
// TCP connections beyond the admitted limit that may be in their handshake at once.
constexpr std::size_t kHandshakeHeadroom = 256;

enum class Role { kHost, kDial };

// The device ID as logged: enough to tell devices apart, not the whole ID.
std::string ShortID(std::string_view id) {
  return std::string(id.substr(0, 11));
}

crypto::Bytes SignedMessage(std::string_view domain, std::string_view target,
                            crypto::ByteView challenge) {
  crypto::Bytes message(domain.begin(), domain.end());
  message.push_back(0);
  if (!target.empty()) {
    message.insert(message.end(), target.begin(), target.end());
    message.push_back(0);
  }
  message.insert(message.end(), challenge.begin(), challenge.end());
  return message;
}

template <class NextLayer>
class Relay;

template <class NextLayer>
class Session : public std::enable_shared_from_this<Session<NextLayer>> {
 public:
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

  Session(Relay<NextLayer>& relay, tcp::socket socket, std::string address)
      : relay_(relay),
        ws_(MakeStream(relay, std::move(socket))),
        timer_(relay.io()),
        address_(std::move(address)) {}

  void Start() {
    auto self = this->shared_from_this();
    timer_.expires_after(relay_.config().handshake_timeout);
    timer_.async_wait([self](ErrorCode ec) {
      if (!ec && !self->settled_) self->End("handshake timed out");
    });
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self](ErrorCode ec) {
        if (ec) return self->End("tls handshake failed");
        self->ReadRequest();
      });
    } else {
      ReadRequest();
    }
  }

  // Ends this connection and its partner's at once. Idempotent.
  void End(std::string_view reason) {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    beast::get_lowest_layer(ws_).close();
    relay_.Forget(this, role_, id_, admitted_, paired_);
    if (!id_.empty() || !reason.empty()) {
      relay_.Log(Sprintf("close addr=%s role=%s id=%s reason=%q", address_, RoleName(),
                         ShortID(id_), reason));
    }
    if (auto partner = std::move(partner_)) partner->End("partner closed");
  }

  const std::string& id() const { return id_; }
  bool ended() const { return ended_; }

  // Pairs this host with `dialler`: both get "start", then bytes flow both ways.
  void PairWith(const std::shared_ptr<Session>& dialler) {
    partner_ = dialler;
    paired_ = true;
  }

  void AttachHost(const std::shared_ptr<Session>& host) {
    partner_ = host;
    paired_ = true;
    admitted_ = true;
    settled_ = true;
    timer_.cancel();
  }

  void SendStartAndForward() {
    ws_.read_message_max(relay_.config().max_message_bytes);
    SendText("start");
    if (role_ == Role::kDial) ReadLoop();
  }

 private:
  // A write waiting its turn: owned text, or a piece of the partner's buffer that stays
  // untouched until `done` runs.
  struct Pending {
    std::string text;
    bool is_text = false;
    crypto::ByteView data;
    bool fin = true;
    std::function<void()> done;
  };

  static websocket::stream<NextLayer> MakeStream(Relay<NextLayer>& relay, tcp::socket socket) {
    if constexpr (kTls) {
      return websocket::stream<NextLayer>(beast::tcp_stream(std::move(socket)), relay.tls());
    } else {
      return websocket::stream<NextLayer>(beast::tcp_stream(std::move(socket)));
    }
  }

  const char* RoleName() const {
    if (id_.empty()) return "-";
    return role_ == Role::kHost ? "host" : "dial";
  }

  void ReadRequest() {
    auto self = this->shared_from_this();
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(0);
    http::async_read(ws_.next_layer(), buffer_, *parser_, [self](ErrorCode ec, std::size_t) {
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

    if (auto wait = relay_.TakeUpgrade(address_); wait.count() > 0) {
      relay_.Log(Sprintf("rate-limited addr=%s retry-after=%d", address_,
                         static_cast<std::int64_t>(wait.count())));
      return Respond(http::status::too_many_requests, "too many requests\n",
                     std::to_string(wait.count()));
    }
    id_ = std::string(id);

    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = relay_.config().handshake_timeout;
    timeouts.idle_timeout = relay_.config().idle_timeout;
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(kControlMessageLimit);
    ws_.write_buffer_bytes(kForwardBufferBytes);
    auto self = this->shared_from_this();
    ws_.async_accept(request, [self](ErrorCode ec) {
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

  void OnHostProof(crypto::ByteView proof) {
    if (proof.size() != kRegistrationProofSize) return End("malformed registration proof");
    crypto::Ed25519PublicKey key{};
    std::copy_n(proof.begin(), kPublicKeySize, key.begin());
    const auto message = SignedMessage(protocol::kRegistrationDomain, {}, challenge_);
    if (protocol::DeviceID(key) != id_ ||
        !crypto::Ed25519Verify(key, message, proof.subspan(kPublicKeySize))) {
      return End("registration proof refused");
    }
    buffer_ = beast::flat_buffer();  // no longer needed: keep idle hosts small
    if (!relay_.Admit()) return Finish("full");
    admitted_ = true;
    settled_ = true;
    timer_.cancel();
    relay_.Register(this->shared_from_this());
    SendText("ready");
    relay_.Log(Sprintf("registered addr=%s id=%s", address_, ShortID(id_)));
    ws_.read_message_max(relay_.config().max_message_bytes);
    ReadLoop();
  }

  void OnDialKey(crypto::ByteView key) {
    if (key.size() != kPublicKeySize) return End("malformed dialler key");
    std::copy_n(key.begin(), kPublicKeySize, dialler_key_.begin());
    SendChallenge();
    auto self = this->shared_from_this();
    ReadControl([self](crypto::ByteView m) { self->OnDialProof(m); });
  }

  void OnDialProof(crypto::ByteView proof) {
    if (proof.size() != kSignatureSize) return End("malformed dial proof");
    const auto message = SignedMessage(protocol::kDialDomain, id_, challenge_);
    if (!crypto::Ed25519Verify(dialler_key_, message, proof)) return End("dial proof refused");
    buffer_ = beast::flat_buffer();
    if (auto wait = relay_.TakeDial(id_); wait.count() > 0) {
      return Finish(Sprintf("rate_limited %d", static_cast<std::int64_t>(wait.count())));
    }
    auto host = relay_.Waiting(id_);
    if (!host) return Finish(relay_.InSession(id_) ? "busy" : "offline");
    if (!relay_.Admit()) return Finish("full");
    relay_.Pair(host, this->shared_from_this());
    relay_.Log(Sprintf("paired addr=%s id=%s", address_, ShortID(id_)));
  }

  // Sends a final status word, then ends the connection.
  void Finish(std::string word) {
    settled_ = true;
    relay_.Log(Sprintf("refused addr=%s role=%s id=%s status=%q", address_, RoleName(),
                       ShortID(id_), word));
    auto self = this->shared_from_this();
    Pending out;
    out.text = std::move(word);
    out.is_text = true;
    out.done = [self] { self->End(""); };
    Enqueue(std::move(out));
  }

  void SendText(std::string word) {
    Pending out;
    out.text = std::move(word);
    out.is_text = true;
    Enqueue(std::move(out));
  }

  void Enqueue(Pending out) {
    if (ended_) return;
    queue_.push_back(std::move(out));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (ended_ || queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto self = this->shared_from_this();
    Pending& out = queue_.front();
    auto on_written = [self](ErrorCode ec, std::size_t) {
      if (self->ended_) return;
      if (ec) return self->End("write failed");
      Pending done = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (done.done) done.done();
      self->WriteNext();
    };
    if (out.is_text) {
      ws_.text(true);
      ws_.async_write(asio::buffer(out.text), on_written);
    } else {
      ws_.binary(true);
      ws_.async_write_some(out.fin, asio::buffer(out.data.data(), out.data.size()), on_written);
    }
  }

  // Reads the next piece of a stream message and hands it to the partner. A registered
  // host has this read pending from registration on (it notices a closed connection and
  // lets pings be answered), with a tiny buffer until it is paired.
  void ReadLoop() {
    if (ended_) return;
    if (paired_ && forward_.size() < kForwardBufferBytes) forward_.resize(kForwardBufferBytes);
    const asio::mutable_buffer into =
        paired_ ? asio::buffer(forward_) : asio::buffer(early_.data(), early_.size());
    read_base_ = static_cast<const std::uint8_t*>(into.data());
    auto self = this->shared_from_this();
    ws_.async_read_some(into, [self](ErrorCode ec, std::size_t n) { self->OnStreamRead(ec, n); });
  }

  void OnStreamRead(ErrorCode ec, std::size_t n) {
    if (ended_) return;
    if (ec == websocket::error::closed) return End("closed by peer");
    if (ec == beast::error::timeout) return End("idle");
    if (ec) return End("connection lost");
    auto partner = partner_;
    if (!partner) return End("data before start");
    if (ws_.got_text()) return End("text message in the stream");
    Pending out;
    out.data = crypto::ByteView(read_base_, n);
    out.fin = ws_.is_message_done();
    auto self = this->shared_from_this();
    out.done = [self] { self->ReadLoop(); };
    partner->Enqueue(std::move(out));
  }

  Relay<NextLayer>& relay_;
  websocket::stream<NextLayer> ws_;
  asio::steady_timer timer_;
  std::string address_;
  Role role_ = Role::kHost;
  std::string id_;
  bool settled_ = false;   // the handshake phase is over (timer no longer applies)
  bool admitted_ = false;  // counted against the connection limit
  bool paired_ = false;
  bool ended_ = false;
  bool writing_ = false;
  const std::uint8_t* read_base_ = nullptr;  // the buffer of the pending stream read
  std::shared_ptr<Session> partner_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  beast::flat_buffer buffer_;
  std::array<std::uint8_t, kChallengeSize> challenge_{};
  crypto::Ed25519PublicKey dialler_key_{};
  std::array<std::uint8_t, kEarlyBufferBytes> early_{};
  std::vector<std::uint8_t> forward_;
  std::deque<Pending> queue_;
};

template <class NextLayer>
class Relay final : public Server {
 public:
  using SessionT = Session<NextLayer>;

  Relay(const Config& config, LogFunc log)
      : config_(config),
        log_(std::move(log)),
        upgrades_(config.upgrades_per_minute, kMaxTrackedKeys),
        dials_(config.dials_per_minute, kMaxTrackedKeys) {}

  Result<void> Init() {
    if constexpr (SessionT::kTls) {
      ErrorCode ec;
      tls_.use_certificate_chain_file(config_.cert_file, ec);
      if (ec) return Errorf("cannot load certificate %s: %s", config_.cert_file, ec.message());
      tls_.use_private_key_file(config_.key_file, ssl::context::pem, ec);
      if (ec) return Errorf("cannot load key %s: %s", config_.key_file, ec.message());
      SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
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
    Accept();
    io_.run();
  }

  void Stop() override {
    asio::post(io_, [this] {
      if (stopping_) return;
      stopping_ = true;
      ErrorCode ignored;
      acceptor_.close(ignored);
      auto sessions = sessions_;
      for (auto& [raw, weak] : sessions) {
        if (auto session = weak.lock()) session->End("shutdown");
      }
      Log("stopped");
    });
  }

  asio::io_context& io() { return io_; }
  ssl::context& tls() { return tls_; }
  const Config& config() const { return config_; }
  void Log(const std::string& line) {
    if (log_) log_(FormatRfc3339(std::chrono::system_clock::now()) + " " + line);
  }

  std::chrono::seconds TakeUpgrade(const std::string& address) {
    return upgrades_.Take(address, KeyedLimiter::Clock::now());
  }
  std::chrono::seconds TakeDial(const std::string& id) {
    return dials_.Take(id, KeyedLimiter::Clock::now());
  }

  bool Admit() {
    if (admitted_ >= config_.max_connections) return false;
    ++admitted_;
    return true;
  }

  // A newer proven registration replaces the older one.
  void Register(const std::shared_ptr<SessionT>& host) {
    auto& slot = waiting_[host->id()];
    auto older = slot.lock();
    slot = host;
    if (older && older.get() != host.get()) older->End("replaced by a newer registration");
  }

  std::shared_ptr<SessionT> Waiting(const std::string& id) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return nullptr;
    auto host = it->second.lock();
    if (!host || host->ended()) {
      waiting_.erase(it);
      return nullptr;
    }
    return host;
  }

  bool InSession(const std::string& id) const { return in_session_.count(id) > 0; }

  void Pair(const std::shared_ptr<SessionT>& host, const std::shared_ptr<SessionT>& dialler) {
    waiting_.erase(host->id());
    ++in_session_[host->id()];
    host->PairWith(dialler);
    dialler->AttachHost(host);
    host->SendStartAndForward();
    dialler->SendStartAndForward();
  }

  // Called once by each ending session.
  void Forget(SessionT* session, Role role, const std::string& id, bool admitted, bool paired) {
    sessions_.erase(session);
    if (admitted && admitted_ > 0) --admitted_;
    if (role == Role::kHost && !id.empty()) {
      auto it = waiting_.find(id);
      if (it != waiting_.end()) {
        auto current = it->second.lock();
        if (!current || current.get() == session) waiting_.erase(it);
      }
      if (paired) {
        auto count = in_session_.find(id);
        if (count != in_session_.end() && --count->second == 0) in_session_.erase(count);
      }
    }
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](ErrorCode ec, tcp::socket socket) {
      if (stopping_ || !acceptor_.is_open()) return;
      if (!ec) {
        ErrorCode endpoint_error;
        const auto remote = socket.remote_endpoint(endpoint_error);
        if (endpoint_error || sessions_.size() >= config_.max_connections + kHandshakeHeadroom) {
          ErrorCode ignored;
          socket.close(ignored);
          Log("refused connection: too many connections");
        } else {
          socket.set_option(tcp::no_delay(true), endpoint_error);
          auto session =
              std::make_shared<SessionT>(*this, std::move(socket), remote.address().to_string());
          sessions_[session.get()] = session;
          session->Start();
        }
      }
      Accept();
    });
  }

  Config config_;
  LogFunc log_;
  asio::io_context io_{1};
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  bool stopping_ = false;
  std::size_t admitted_ = 0;
  KeyedLimiter upgrades_;
  KeyedLimiter dials_;
  std::unordered_map<SessionT*, std::weak_ptr<SessionT>> sessions_;
  std::unordered_map<std::string, std::weak_ptr<SessionT>> waiting_;
  std::unordered_map<std::string, int> in_session_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Create(const Config& config, LogFunc log) {
  if (config.tls) {
    auto relay = std::make_unique<Relay<ssl::stream<beast::tcp_stream>>>(config, std::move(log));
    if (auto ok = relay->Init(); !ok) return ok.error();
    return std::unique_ptr<Server>(std::move(relay));
  }
  auto relay = std::make_unique<Relay<beast::tcp_stream>>(config, std::move(log));
  if (auto ok = relay->Init(); !ok) return ok.error();
  return std::unique_ptr<Server>(std::move(relay));
}

}  // namespace tovix::relay
