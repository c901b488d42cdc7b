// The relay server on Asio, with Beast's HTTP parser for the opening handshake, OpenSSL for
// TLS (through the tunnel's TLS layer, tunnel/tls_stream.h, which moves many TLS records
// per socket write and read and holds no buffer while idle) and the tunnel's WebSocket
// framing (tunnel/ws_frame.h). This is the only file of the relay that includes Beast or
// OpenSSL headers.
//
// Threads and locks: one io_context per thread. A connection starts on the next context in
// turn and moves, once its upgrade request names the device, to the one that device's ID
// hashes to: a host and its controllers then share a thread and forward to each other
// without hand-offs between threads, while different devices spread over the threads. Each
// context is run by its one thread, which serialises the handlers of the connections on it
// (no strands): a connection's (Session's) fields are touched only by handlers on its
// context, except its mailbox (under its `mail_mu_`), where the partner leaves the chunks
// it lends and gives back, and its executor (under `exec_mu_`, changed by the move);
// otherwise sessions meet by posting to each other's context. A session lives while
// one of its operations is pending or while its partner still holds a piece it lent (the
// piece keeps its lender); partners otherwise hold each other by weak pointers, and an
// ending session drops its queue and its mailbox, so a pair never keeps itself alive. The
// Relay's tables (registrations, per-address counts, limiters) are guarded by its `mu_`,
// taken for short bookkeeping only, never across I/O. No two of these locks are ever held
// together.
//
// Forwarding: the reading side of each direction reads into a chunk, frames what arrived
// anew for the partner in place (unmasked, at the front of the chunk) and lends the chunk
// to the writing side, which sends it with one write. It lends at most two chunks, so
// reading the next one overlaps writing the last, and a partner that stops reading holds
// at most those. A chunk takes in as much as has arrived (up to its size) before it is
// lent, so several messages usually leave in one write. When one side ends, the other
// still writes every piece it accepted, in order, then closes with a closing frame, TLS's
// close_notify and a half-close, reading on to the end (bounded in time).
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <cassert>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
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
#include "tunnel/ws_frame.h"

namespace tovix::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace ws = tunnel::ws;
using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChallengeSize = protocol::kRelayChallengeSize;
constexpr std::size_t kControlMessageLimit = 1024;
// One forwarding chunk, and how many the reading side of a direction may lend at once. A
// chunk takes four whole TLS records of 16 KiB after its headroom (what a read checks
// against the room is a record's length, a little more than its plaintext).
constexpr std::size_t kChunkBytes = 64 * 1024 + 256;
constexpr std::size_t kChunksPerDirection = 2;
// Room kept in front of a chunk for the header of a frame continued from the last one.
constexpr std::size_t kHeadroom = 10;
// Room left in a chunk worth reading more into before lending it.
constexpr std::size_t kMinReadRoom = 4 * 1024;
// The read buffer during the proof exchange, and a registered host's while it waits (room
// for any control frame).
constexpr std::size_t kControlBuffer = 2 * 1024;
constexpr std::size_t kIdleBuffer = 256;
static_assert(kIdleBuffer > ws::kMaxControlFrame);
constexpr std::size_t kMaxTrackedKeys = 100000;
// TCP connections beyond the admitted limit that may be in their handshake at once.
constexpr std::size_t kHandshakeHeadroom = 256;
// Lines about refused or failed connections: at most one per kind and interval.
constexpr auto kLogInterval = std::chrono::seconds(1);

enum class Role { kHost, kDial };

// A connection's I/O objects run on its thread's io_context, named by its concrete executor
// type (a type-erased executor costs a type check on each use).
using IoExecutor = asio::io_context::executor_type;
using TcpSocket = asio::basic_stream_socket<tcp, IoExecutor>;
using TcpStream = beast::basic_stream<tcp, IoExecutor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, IoExecutor>;
// Under a TLS relay's WebSocket.
using TlsStream = tunnel::TlsStream<TcpStream>;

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
  static constexpr bool kTls = !std::is_same_v<NextLayer, TcpStream>;

  Session(Relay<NextLayer>& relay, TcpSocket socket, std::string address, std::string key)
      : relay_(relay),
        exec_(socket.get_executor()),
        stream_(MakeStream(relay, std::move(socket))),
        timer_(exec_),
        idle_timer_(exec_),
        address_(std::move(address)),
        key_(std::move(key)) {
    reader_.masked = true;
    reader_.max_message = kControlMessageLimit;
  }

  // A session that goes without End (its last operation finished) still gives back what
  // the relay counted for it.
  ~Session() {
    if (!ended_) relay_.Forget(*this, id_);
  }

  const std::string& key() const { return key_; }
  const std::string& id() const { return id_; }
  Counted counted;  // under the Relay's mutex

  // Runs `fn` on this session's thread (the one it has then, should it move meanwhile).
  template <class Fn>
  void Post(Fn fn) {
    IoExecutor exec = Executor();
    asio::post(exec, [self = this->shared_from_this(), exec, fn = std::move(fn)]() mutable {
      if (self->Executor() != exec) return self->Post(std::move(fn));
      fn(*self);
    });
  }

  void Start() {
    ArmHandshakeTimer(Clock::now() + relay_.config().handshake_timeout);
    auto self = this->shared_from_this();
    if constexpr (kTls) {
      stream_.async_handshake(NextLayer::Side::kServer, [self](ErrorCode ec) {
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
    idle_timer_.cancel();
    ErrorCode ignored;
    Socket().close(ignored);
    relay_.Forget(*this, id_);
    if (!id_.empty()) {
      relay_.Log(Sprintf("close addr=%s role=%s id=%s reason=%q", address_, RoleName(),
                         ShortID(id_), reason));
    } else if (!reason.empty()) {
      relay_.LogLimited(Relay<NextLayer>::kGateFailed,
                        Sprintf("close addr=%s reason=%q", address_, reason));
    }
    // The write in flight (if any) still refers to the front item until it completes. The
    // partner's pieces, queued or mailed, are dropped with their lenders, so two ended
    // partners never hold each other.
    while (queue_.size() > (writing_ ? 1u : 0u)) queue_.pop_back();
    {
      std::lock_guard lock(mail_mu_);
      mail_closed_ = true;
      mail_delivered_.clear();
      mail_returned_.clear();
    }
    // What this side read before its end still goes to the partner, ahead of the end.
    if (current_ && !closing_) {
      CloseOpenSegment();
      if (out_end_ > 0) Forward(std::move(current_), out_end_);
    }
    current_.reset();
    NotifyPartner();
  }

  // A host's partner: set on the host's thread once the relay paired it.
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

  // A controller's partner: set on the controller's thread.
  void AttachHost(const std::shared_ptr<Session>& host) {
    partner_ = host;
    paired_ = true;
    SendStartAndForward();
  }

  // The partner's input ended: deliver what is queued, then close cleanly.
  void OnPartnerDone() {
    if (ended_ || partner_done_) return;
    TakeMail();  // what the partner sent before its end is written before the close
    partner_done_ = true;
    partner_.reset();
    auto self = this->shared_from_this();
    timer_.expires_after(relay_.config().drain_timeout);
    timer_.async_wait([self](ErrorCode ec) {
      if (!ec) self->End("partner closed; delivery timed out");
    });
    CloseWhenDrained();
  }

  // From the partner's thread: frames of its stream (a chunk's first `size` bytes), to be
  // written in order. False when this session has ended (the chunk stays with the lender).
  bool MailDelivery(std::shared_ptr<Chunk> chunk, std::size_t size, std::shared_ptr<Session> from) {
    bool post = false;
    {
      std::lock_guard lock(mail_mu_);
      if (mail_closed_) return false;
      Pending out;
      out.chunk = std::move(chunk);
      out.size = size;
      out.from = std::move(from);
      mail_delivered_.push_back(std::move(out));
      post = mail_writer_idle_ && !mail_posted_;
      mail_posted_ = mail_posted_ || post;
    }
    if (post) Post([](Session& s) { s.TakeMail(); });
    return true;
  }

  // From the partner's thread: a chunk lent to it comes back.
  void MailReturn(std::shared_ptr<Chunk> chunk) {
    bool post = false;
    {
      std::lock_guard lock(mail_mu_);
      if (mail_closed_) return;
      mail_returned_.push_back(std::move(chunk));
      post = mail_reader_stalled_ && !mail_posted_;
      mail_posted_ = mail_posted_ || post;
    }
    if (post) Post([](Session& s) { s.TakeMail(); });
  }

 private:
  // What reads are for: the proof exchange's messages, a registered host's wait for its
  // partner (pings only), the stream, or nothing more (a refusal on its way out).
  enum class Phase { kControl, kWaiting, kStream, kDone };
  enum class Parsed { kOk, kEnded, kPeerClosed };

  // A write waiting its turn: a frame made here (a status word, the challenge, a pong, the
  // closing frame), or frames lent by the partner.
  struct Pending {
    std::vector<std::uint8_t> own;
    std::shared_ptr<Chunk> chunk;  // the partner's frames: its first `size` bytes
    std::size_t size = 0;
    std::shared_ptr<Session> from;  // the lender, which gets the chunk back
    bool finish = false;            // a status word that ends the connection
    bool close = false;             // the closing frame; the teardown follows
  };

  // Queues the partner's frames mailed so far and takes back the chunks it returned;
  // reading resumes when it waited for one.
  void TakeMail() {
    bool resume = false;
    {
      std::lock_guard lock(mail_mu_);
      mail_posted_ = false;
      resume = mail_reader_stalled_ && !mail_returned_.empty();
      if (resume) {
        mail_reader_stalled_ = false;
        for (auto& chunk : mail_returned_) free_.push_back(std::move(chunk));
        mail_returned_.clear();
      }
    }
    QueueMail(false);
    if (!writing_ && !queue_.empty()) WriteNext();
    if (resume) StartReading();
  }

  // The partner's frames mailed so far join the queue; once this side no longer writes
  // them, their chunks go back to the lender. With `settle_writer`, also records under the
  // same lock whether the writer goes idle (nothing queued or mailed): the next mail then
  // posts a wake.
  void QueueMail(bool settle_writer) {
    std::vector<Pending> delivered;
    {
      std::lock_guard lock(mail_mu_);
      delivered.swap(mail_delivered_);
      if (settle_writer) mail_writer_idle_ = delivered.empty() && queue_.empty();
    }
    for (Pending& out : delivered) {
      if (ended_ || closing_ || partner_done_) {
        out.from->MailReturn(std::move(out.chunk));
      } else {
        queue_.push_back(std::move(out));
      }
    }
  }

  // The payload of the data frame last read in the current chunk, not yet framed for the
  // partner: [begin, end); `last` ends its message.
  struct Segment {
    bool open = false;
    bool last = false;
    std::size_t begin = 0;
    std::size_t end = 0;
    ws::Mask mask{};  // still masked: from key byte mask_offset % 4 at begin
    std::uint64_t mask_offset = 0;
  };

  static NextLayer MakeStream(Relay<NextLayer>& relay, TcpSocket socket) {
    if constexpr (kTls) {
      return NextLayer(relay.tls().native_handle(), TcpStream(std::move(socket)));
    } else {
      return NextLayer(std::move(socket));
    }
  }

  TcpSocket& Socket() {
    if constexpr (kTls) {
      return stream_.next_layer().socket();
    } else {
      return stream_.socket();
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

  // ---- The opening handshake ----

  // The handshake's time limit. Its end is checked through Post, so that a wait that ended
  // just before the connection moved is still judged on the connection's thread.
  void ArmHandshakeTimer(Clock::time_point deadline) {
    auto self = this->shared_from_this();
    timer_.expires_at(deadline);
    timer_.async_wait([self](ErrorCode ec) {
      if (ec) return;
      self->Post([](Session& s) {
        if (!s.settled_) s.End("handshake timed out");
      });
    });
  }

  IoExecutor Executor() {
    std::lock_guard lock(exec_mu_);
    return exec_;
  }

  // Moves this connection to `context`, then runs `next` there. Called on its thread while
  // nothing of its own is pending but the handshake timer, which is armed again there for
  // the time left.
  template <class Fn>
  void MoveTo(asio::io_context& context, Fn next) {
    ErrorCode ec;
    const tcp::endpoint local = Socket().local_endpoint(ec);
    const int fd = ec ? -1 : Socket().release(ec);
    if (ec) return End("cannot move the connection");
    const IoExecutor exec = context.get_executor();
    TcpSocket socket(exec);
    socket.assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return End("cannot move the connection");
    }
    if constexpr (kTls) {
      stream_.remake_next_layer(std::move(socket));
    } else {
      std::destroy_at(&stream_);
      std::construct_at(&stream_, std::move(socket));
    }
    const Clock::time_point deadline = timer_.expiry();
    timer_.cancel();
    timer_ = Timer(exec);
    idle_timer_ = Timer(exec);
    {
      std::lock_guard lock(exec_mu_);
      exec_ = exec;
    }
    ArmHandshakeTimer(deadline);
    Post(std::move(next));
  }

  void ReadRequest() {
    auto self = this->shared_from_this();
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(0);
    http::async_read(stream_, buffer_, *parser_, [self](ErrorCode ec, std::size_t) {
      if (self->ended_) return;
      if (ec) return self->End("");
      self->OnRequest();
    });
  }

  void OnRequest() {
    http::request<http::empty_body> request = parser_->release();
    parser_.reset();
    if (!IsUpgrade(request)) {
      return Respond(http::status::bad_request, "websocket upgrade expected\n");
    }
    std::string_view target(request.target().data(), request.target().size());
    target = target.substr(0, target.find('?'));
    const std::string& prefix = relay_.config().path_prefix;
    if (target.substr(0, prefix.size()) != prefix) {
      return Respond(http::status::not_found, "not found\n");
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
      return Respond(http::status::not_found, "not found\n");
    }
    auto parsed = protocol::ParseID(id);
    if (!parsed || *parsed != id) return Respond(http::status::not_found, "not found\n");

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

  static bool IsUpgrade(const http::request<http::empty_body>& request) {
    return request.method() == http::verb::get && request.version() >= 11 &&
           http::token_list(request[http::field::connection]).exists("upgrade") &&
           http::token_list(request[http::field::upgrade]).exists("websocket");
  }

  // Answers the upgrade with 101 and starts the proof exchange.
  void Accept(const http::request<http::empty_body>& request) {
    const std::string_view key = request[http::field::sec_websocket_key];
    if (request[http::field::sec_websocket_version] != "13") {
      return Respond(http::status::upgrade_required, "websocket version 13 expected\n", {}, true);
    }
    if (!ws::ValidKey(key)) return Respond(http::status::bad_request, "bad websocket key\n");
    response_.emplace(http::status::switching_protocols, 11);
    response_->set(http::field::upgrade, "websocket");
    response_->set(http::field::connection, "Upgrade");
    response_->set(http::field::sec_websocket_accept, ws::AcceptKey(key));
    auto self = this->shared_from_this();
    http::async_write(stream_, *response_, [self](ErrorCode ec, std::size_t) {
      if (self->ended_) return;
      self->response_.reset();
      if (ec) return self->End("websocket handshake failed");
      self->OnOpen();
    });
  }

  // The connection goes to its device's thread before the proof exchange.
  void OnOpen() {
    asio::io_context& home = relay_.ContextFor(id_);
    if (&exec_.context() == &home) return Open();
    MoveTo(home, [](Session& s) {
      if (!s.ended_) s.Open();
    });
  }

  void Open() {
    relay_.Log(Sprintf("open addr=%s role=%s id=%s", address_, RoleName(), ShortID(id_)));
    // Bytes that came after the request are the first frames.
    const auto early = buffer_.cdata();
    const auto* bytes = static_cast<const std::uint8_t*>(early.data());
    small_.assign(bytes, bytes + early.size());
    small_end_ = small_.size();
    small_.resize(std::max(small_end_ * 2, kControlBuffer));
    buffer_ = beast::flat_buffer();
    auto self = this->shared_from_this();
    if (role_ == Role::kHost) {
      SendChallenge();
      ExpectMessage([self](crypto::ByteView m) { self->OnHostProof(m); });
    } else {
      ExpectMessage([self](crypto::ByteView m) { self->OnDialKey(m); });
    }
    ParseSmall();
  }

  void Respond(http::status status, std::string body, std::string retry_after = {},
               bool ask_version = false) {
    auto self = this->shared_from_this();
    response_.emplace(status, 11);
    response_->set(http::field::content_type, "text/plain; charset=utf-8");
    response_->set(http::field::connection, "close");
    if (!retry_after.empty()) response_->set(http::field::retry_after, retry_after);
    if (ask_version) response_->set(http::field::sec_websocket_version, "13");
    response_->body() = std::move(body);
    response_->prepare_payload();
    http::async_write(stream_, *response_, [self](ErrorCode, std::size_t) { self->End(""); });
  }

  // ---- The proof exchange ----

  void ExpectMessage(std::function<void(crypto::ByteView)> next) {
    phase_ = Phase::kControl;
    on_message_ = std::move(next);
  }

  void SendChallenge() {
    crypto::RandomFill(challenge_);
    Pending out;
    out.own = MakeFrame(ws::Opcode::kBinary, challenge_);
    Enqueue(std::move(out));
  }

  void Settle() {
    settled_ = true;
    timer_.cancel();
    relay_.Settle(*this);
    ArmIdleTimer();
  }

  void OnHostProof(crypto::ByteView proof) {
    if (proof.size() != protocol::kRegistrationProofSize) {
      return End("malformed registration proof");
    }
    const std::optional<std::string> device = protocol::VerifyRegistrationProof(proof, challenge_);
    if (!device || *device != id_) return End("registration proof refused");
    Settle();
    if (!relay_.Register(this->shared_from_this())) return Finish("full");
    SendText("ready");
    relay_.Log(Sprintf("registered addr=%s id=%s", address_, ShortID(id_)));
    phase_ = Phase::kWaiting;
  }

  void OnDialKey(crypto::ByteView key) {
    if (key.size() != protocol::kDialKeySize) return End("malformed dialler key");
    std::copy_n(key.begin(), protocol::kDialKeySize, dialler_key_.begin());
    SendChallenge();
    auto self = this->shared_from_this();
    ExpectMessage([self](crypto::ByteView m) { self->OnDialProof(m); });
  }

  void OnDialProof(crypto::ByteView proof) {
    if (proof.size() != protocol::kDialProofSize) return End("malformed dial proof");
    if (!protocol::VerifyDialProof(dialler_key_, id_, challenge_, proof)) {
      return End("dial proof refused");
    }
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
    phase_ = Phase::kDone;
    Pending out;
    out.own = MakeFrame(ws::Opcode::kText, AsBytes(word));
    out.finish = true;
    Enqueue(std::move(out));
  }

  void SendText(std::string_view word) {
    Pending out;
    out.own = MakeFrame(ws::Opcode::kText, AsBytes(word));
    Enqueue(std::move(out));
  }

  static crypto::ByteView AsBytes(std::string_view text) {
    return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }

  // A whole unmasked frame (the relay speaks as a WebSocket server).
  static std::vector<std::uint8_t> MakeFrame(ws::Opcode opcode, crypto::ByteView payload) {
    std::vector<std::uint8_t> frame(ws::kMaxHeaderBytes + payload.size());
    const std::size_t n = ws::EncodeHeader(true, opcode, payload.size(), nullptr, frame.data());
    std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    frame.resize(n + payload.size());
    return frame;
  }

  void SendStartAndForward() {
    reader_.max_message = relay_.config().max_message_bytes;
    reader_.keep_data_masked = true;  // unmasked as it is framed anew (CloseOpenSegment)
    phase_ = Phase::kStream;
    SendText("start");
    StartReading();
  }

  // ---- Writing ----

  void Enqueue(Pending out) {
    if (ended_) return;
    queue_.push_back(std::move(out));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    // The partner's frames mailed meanwhile join the queue (several may then leave in one
    // socket write).
    if (!ended_) QueueMail(true);
    if (ended_ || queue_.empty()) {
      writing_ = false;
      CloseWhenDrained();
      return;
    }
    writing_ = true;
    auto self = this->shared_from_this();
    const Pending& out = queue_.front();
    auto on_written = [self](ErrorCode ec, std::size_t) {
      if constexpr (kTls) self->stream_.hold_output(false);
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
      if (done.close) {
        self->writing_ = false;
        return self->Teardown();
      }
      if (done.chunk) done.from->MailReturn(std::move(done.chunk));
      self->WriteNext();
    };
    // With more pieces queued behind this one, its records wait for theirs: one socket
    // write for several pieces.
    if constexpr (kTls) stream_.hold_output(queue_.size() > 1 && !out.finish && !out.close);
    const std::uint8_t* data = out.chunk ? out.chunk->bytes.data() : out.own.data();
    const std::size_t size = out.chunk ? out.size : out.own.size();
    asio::async_write(stream_, asio::buffer(data, size), tunnel::tls_detail::WholeWrites{},
                      std::move(on_written));
  }

  void SendControl(ws::Opcode opcode, crypto::ByteView payload) {
    Pending out;
    out.own = MakeFrame(opcode, payload);
    Enqueue(std::move(out));
  }

  // Once the partner is done and everything it sent is written: the closing frame, then
  // the teardown.
  void CloseWhenDrained() {
    if (ended_ || closing_ || !partner_done_ || writing_ || !queue_.empty()) return;
    closing_ = true;
    const std::uint8_t code[2] = {ws::kCloseNormal >> 8, ws::kCloseNormal & 0xff};
    Pending out;
    out.own = MakeFrame(ws::Opcode::kClose, code);
    out.close = true;
    queue_.push_back(std::move(out));
    WriteNext();
  }

  // After the closing frame: TLS's close_notify, a half-close, and reading on to the end
  // of the peer's input, so that nothing it has not read yet is reset away.
  void Teardown() {
    auto self = this->shared_from_this();
    if constexpr (kTls) {
      stream_.async_send_close([self](ErrorCode) { self->HalfCloseAndDrain(); });
    } else {
      HalfCloseAndDrain();
    }
  }

  void HalfCloseAndDrain() {
    if (ended_) return;
    ErrorCode ignored;
    Socket().shutdown(tcp::socket::shutdown_send, ignored);
    StartReading();
  }

  // ---- Reading ----

  void ArmIdleTimer() {
    const auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(
                          relay_.config().idle_timeout) / 2;
    auto self = this->shared_from_this();
    idle_timer_.expires_after(tick);
    idle_timer_.async_wait([self](ErrorCode ec) {
      if (ec || self->ended_) return;
      // Two ticks without input: nothing came for at least the idle timeout.
      if (self->heard_) {
        self->heard_ = false;
        self->quiet_ticks_ = 0;
      } else if (++self->quiet_ticks_ >= 2) {
        return self->End("idle");
      }
      self->ArmIdleTimer();
    });
  }

  // Starts the next read unless one is pending: into the small buffer before the stream
  // (and while closing, where input is discarded), into a chunk once streaming.
  void StartReading() {
    if (ended_ || reading_ || parsing_ || phase_ == Phase::kDone) return;
    if (peer_closed_ && !closing_) return;  // nothing may follow its closing frame
    if (phase_ == Phase::kStream && !closing_) return ReadChunk();
    if (closing_) small_end_ = 0;
    if (small_.size() < kIdleBuffer) small_.resize(kIdleBuffer);
    reading_ = true;
    auto self = this->shared_from_this();
    stream_.async_read_some(asio::buffer(small_.data() + small_end_, small_.size() - small_end_),
                            [self](ErrorCode ec, std::size_t n) { self->OnSmallRead(ec, n); });
  }

  void OnReadError() {
    if (closing_) return End(close_reason_);
    if (!settled_) return End("connection lost during handshake");
    End("connection lost");
  }

  // The common start of a read's completion: false when its bytes are not to be used.
  bool Arrived(ErrorCode ec) {
    reading_ = false;
    if (ended_) return false;
    if (ec) {
      OnReadError();
      return false;
    }
    heard_ = true;
    if (closing_) {
      StartReading();  // what came is discarded
      return false;
    }
    return true;
  }

  void OnSmallRead(ErrorCode ec, std::size_t n) {
    if (!Arrived(ec)) return;
    small_end_ += n;
    ParseSmall();
  }

  // Handles the frames in the small buffer until the stream starts; keeps what is left.
  void ParseSmall() {
    parsing_ = true;
    std::size_t pos = 0;
    while (!ended_ && !closing_ && (phase_ == Phase::kControl || phase_ == Phase::kWaiting)) {
      const ws::FrameItem item = ws::NextItem(reader_, small_.data(), small_end_, pos);
      using Kind = ws::FrameItem::Kind;
      if (item.kind == Kind::kNeedMore) break;
      if (item.kind == Kind::kBad) {
        End(Sprintf("protocol error: %s", item.why));
        break;
      }
      pos = item.next;
      const crypto::ByteView payload(small_.data() + item.begin, item.end - item.begin);
      if (item.kind == Kind::kControl) {
        if (item.opcode == ws::Opcode::kClose) {
          OnPeerClose();
          break;
        }
        OnControl(item.opcode, payload);
        continue;
      }
      if (phase_ == Phase::kWaiting) {
        End("data before start");
        break;
      }
      if (item.opcode != ws::Opcode::kBinary) {
        End("unexpected text message");
        break;
      }
      message_.insert(message_.end(), payload.begin(), payload.end());
      if (!item.last) continue;
      std::vector<std::uint8_t> message = std::move(message_);
      message_.clear();
      phase_ = Phase::kDone;  // until the handler says what comes next
      std::exchange(on_message_, nullptr)(message);
    }
    parsing_ = false;
    if (ended_) return;
    KeepSmallRest(pos);
    StartReading();
  }

  // The unparsed bytes from `pos` on: the start of the stream's first chunk, or kept at
  // the front of the small buffer (a registered host waits with a small one).
  void KeepSmallRest(std::size_t pos) {
    const auto rest = small_.begin() + static_cast<std::ptrdiff_t>(pos);
    const auto end = small_.begin() + static_cast<std::ptrdiff_t>(small_end_);
    if (phase_ == Phase::kStream) {
      carry_.insert(carry_.end(), rest, end);
      std::vector<std::uint8_t>().swap(small_);
      small_end_ = 0;
      return;
    }
    std::vector<std::uint8_t> kept(rest, end);
    small_end_ = kept.size();
    if (phase_ == Phase::kWaiting && small_.size() > kIdleBuffer && kept.size() <= kIdleBuffer / 2) {
      kept.resize(kIdleBuffer);
      small_.swap(kept);
      small_.shrink_to_fit();
    } else {
      std::copy(kept.begin(), kept.end(), small_.begin());
    }
  }

  void OnControl(ws::Opcode opcode, crypto::ByteView payload) {
    if (opcode == ws::Opcode::kPing) SendControl(ws::Opcode::kPong, payload);
  }

  // The peer's closing frame: its input has ended. Before pairing that ends the session;
  // in a pair the partner is told, and what is queued for the peer still goes, then our
  // closing frame.
  void OnPeerClose() {
    if (!paired_) return End("closed by peer");
    close_reason_ = "closed by peer";
    peer_closed_ = true;
    NotifyPartner();
    OnPartnerDone();
  }

  // ---- Forwarding ----

  void ReadChunk() {
    if (!current_) {
      current_ = TakeChunk();
      if (!current_) return;  // both chunks lent: resumes when one comes back
      out_end_ = 0;
      open_ = Segment{};
      in_pos_ = kHeadroom;
      std::copy(carry_.begin(), carry_.end(), current_->bytes.begin() + kHeadroom);
      in_end_ = kHeadroom + carry_.size();
      carry_.clear();
      if (in_end_ > in_pos_) return AfterInput();
    }
    reading_ = true;
    auto self = this->shared_from_this();
    const asio::mutable_buffer into(current_->bytes.data() + in_end_, kChunkBytes - in_end_);
    stream_.async_read_some(into, [self](ErrorCode ec, std::size_t n) { self->OnChunkRead(ec, n); });
  }

  void OnChunkRead(ErrorCode ec, std::size_t n) {
    if (!Arrived(ec)) return;
    in_end_ += n;
    AfterInput();
  }

  // Frames what arrived; reads on into the same chunk while more has arrived already and
  // there is room, else lends the chunk to the partner and reads on.
  void AfterInput() {
    const Parsed parsed = ParseChunk();
    if (parsed == Parsed::kEnded) return;
    if (parsed == Parsed::kOk && ReadyInputFits(kChunkBytes - in_end_)) {
      return ReadChunk();
    }
    LendCurrent();
    if (parsed == Parsed::kPeerClosed) return OnPeerClose();
    StartReading();
  }

  // Walks the frames between in_pos_ and in_end_: data is framed anew for the partner in
  // front of the chunk (out_end_), control frames are answered.
  Parsed ParseChunk() {
    std::uint8_t* bytes = current_->bytes.data();
    for (;;) {
      const ws::FrameItem item = ws::NextItem(reader_, bytes, in_end_, in_pos_);
      using Kind = ws::FrameItem::Kind;
      if (item.kind == Kind::kNeedMore) return Parsed::kOk;
      if (item.kind == Kind::kBad) {
        End(Sprintf("protocol error: %s", item.why));
        return Parsed::kEnded;
      }
      in_pos_ = item.next;
      if (item.kind == Kind::kControl) {
        CloseOpenSegment();
        if (item.opcode == ws::Opcode::kClose) return Parsed::kPeerClosed;
        OnControl(item.opcode, crypto::ByteView(bytes + item.begin, item.end - item.begin));
        continue;
      }
      if (item.opcode != ws::Opcode::kBinary) {
        End("text message in the stream");
        return Parsed::kEnded;
      }
      if (open_.open && item.begin == open_.end) {
        open_.end = item.end;  // the same frame, read on into the chunk
        open_.last = item.last;
      } else {
        CloseOpenSegment();
        open_ = Segment{true, item.last, item.begin, item.end, item.mask, item.mask_offset};
      }
      if (item.last) CloseOpenSegment();
    }
  }

  // Frames the open segment for the partner at out_end_, unmasking it as it moves. Its
  // header is never longer than the input frame's own header less the mask (or, for a
  // frame continued from the last chunk, the headroom), so the output never overtakes the
  // input it is made from.
  void CloseOpenSegment() {
    if (!open_.open) return;
    open_.open = false;
    const std::size_t size = open_.end - open_.begin;
    if (size == 0 && !open_.last) return;
    std::uint8_t header[ws::kMaxHeaderBytes];
    const ws::Opcode opcode = out_in_message_ ? ws::Opcode::kContinuation : ws::Opcode::kBinary;
    const std::size_t n = ws::EncodeHeader(open_.last, opcode, size, nullptr, header);
    assert(out_end_ + n <= open_.begin);
    std::uint8_t* bytes = current_->bytes.data();
    ws::MoveMasked(bytes + open_.begin, bytes + out_end_ + n, size, open_.mask, open_.mask_offset);
    std::memcpy(bytes + out_end_, header, n);
    out_end_ += n + size;
    out_in_message_ = !open_.last;
  }

  // Lends the framed part of the current chunk to the partner (the unparsed rest, a
  // partial header or control frame, starts the next chunk); a chunk with nothing for the
  // partner is kept.
  void LendCurrent() {
    CloseOpenSegment();
    std::uint8_t* bytes = current_->bytes.data();
    if (out_end_ == 0) {
      std::memmove(bytes + kHeadroom, bytes + in_pos_, in_end_ - in_pos_);
      in_end_ = kHeadroom + (in_end_ - in_pos_);
      in_pos_ = kHeadroom;
      return;
    }
    carry_.assign(bytes + in_pos_, bytes + in_end_);
    Forward(std::move(current_), out_end_);
    current_.reset();
  }

  void Forward(std::shared_ptr<Chunk> chunk, std::size_t size) {
    auto partner = partner_.lock();
    if (!partner) {
      // Nobody left to deliver to: drop the piece and keep draining until our close. A
      // partner that is gone before its end reached us (the end is still on its way) has
      // ended all the same: what it sent is delivered first, then a clean close.
      free_.push_back(std::move(chunk));
      OnPartnerDone();
      return;
    }
    if (!partner->MailDelivery(chunk, size, this->shared_from_this())) {
      free_.push_back(std::move(chunk));
      OnPartnerDone();
    }
  }

  // Whether more of the stream has arrived already, so a read would not wait for it, and
  // fits in `room` (for TLS: a whole record, so none is split between two chunks).
  bool ReadyInputFits(std::size_t room) {
    if constexpr (kTls) {
      const std::size_t ready = stream_.input_ready();
      return ready > 0 && ready <= room;
    } else {
      ErrorCode ec;
      return room >= kMinReadRoom && Socket().available(ec) > 0 && !ec;
    }
  }

  std::shared_ptr<Chunk> TakeChunk() {
    if (free_.empty() && chunks_made_ >= kChunksPerDirection) {
      // Both chunks are lent: take back what came, or wait for the mail to come.
      std::lock_guard lock(mail_mu_);
      for (auto& chunk : mail_returned_) free_.push_back(std::move(chunk));
      mail_returned_.clear();
      mail_reader_stalled_ = free_.empty();
    }
    if (!free_.empty()) {
      auto chunk = std::move(free_.back());
      free_.pop_back();
      return chunk;
    }
    if (chunks_made_ >= kChunksPerDirection) return nullptr;
    ++chunks_made_;
    return std::make_shared<Chunk>();
  }

  Relay<NextLayer>& relay_;
  std::mutex exec_mu_;
  IoExecutor exec_;  // its thread's context; under exec_mu_ (Post reads it from any thread)
  NextLayer stream_;
  Timer timer_;       // the handshake, then the drain after the partner's end
  Timer idle_timer_;  // from the end of the handshake on
  std::string address_;
  std::string key_;
  Role role_ = Role::kHost;
  std::string id_;
  Phase phase_ = Phase::kControl;
  bool settled_ = false;  // the handshake phase is over (timer no longer applies)
  bool paired_ = false;
  bool partner_done_ = false;
  bool closing_ = false;  // the closing frame is queued or sent: input is discarded
  bool peer_closed_ = false;  // the peer's closing frame came: reads wait for the teardown
  bool ended_ = false;
  bool writing_ = false;
  bool reading_ = false;
  bool parsing_ = false;  // in ParseSmall: it starts the next read itself
  bool heard_ = false;    // input came since the idle timer's last tick
  int quiet_ticks_ = 0;
  std::string_view close_reason_ = "partner closed";
  std::weak_ptr<Session> partner_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  beast::flat_buffer buffer_;  // the upgrade request
  std::array<std::uint8_t, kChallengeSize> challenge_{};
  std::array<std::uint8_t, protocol::kDialKeySize> dialler_key_{};
  // Input before the stream: small_end_ bytes in small_, not yet parsed.
  ws::FrameReader reader_;
  std::vector<std::uint8_t> small_;
  std::size_t small_end_ = 0;
  std::vector<std::uint8_t> message_;  // the proof exchange's message being read
  std::function<void(crypto::ByteView)> on_message_;
  // The stream: the chunk being read into holds the partner's frames in [0, out_end_),
  // unparsed input in [in_pos_, in_end_), and the open segment in between.
  std::vector<std::shared_ptr<Chunk>> free_;
  std::size_t chunks_made_ = 0;
  std::shared_ptr<Chunk> current_;
  std::size_t out_end_ = 0;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  Segment open_;
  bool out_in_message_ = false;       // the partner's stream is inside a message
  std::vector<std::uint8_t> carry_;   // unparsed input for the next chunk
  std::deque<Pending> queue_;
  // Mail between the partners, under mail_mu_ (the rest of a session is its thread's): a
  // busy side takes it when its write completes or it needs a chunk; a post only wakes an
  // idle one.
  std::mutex mail_mu_;
  std::vector<Pending> mail_delivered_;  // the partner's frames, not yet queued
  std::vector<std::shared_ptr<Chunk>> mail_returned_;
  bool mail_writer_idle_ = true;      // no write in flight or queued
  bool mail_reader_stalled_ = false;  // reading waits for a chunk to come back
  bool mail_posted_ = false;          // a TakeMail is on its way
  bool mail_closed_ = false;          // ended: nothing more is taken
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
        contexts_(MakeContexts(config.threads)),
        salt_(RandomSalt()),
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
      // TLS 1.3 connections protect their records themselves after the handshake.
      tunnel::tls13::CaptureSecrets(tls_.native_handle());
    }
    ErrorCode ec;
    asio::ip::address address = asio::ip::make_address(config_.host, ec);
    if (ec) {
      tcp::resolver resolver(*contexts_[0]);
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
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < contexts_.size(); ++i) {
      helpers.emplace_back([this, i] { contexts_[i]->run(); });
    }
    contexts_[0]->run();
  }

  // The context that serves device `id`: keyed with a random salt, so that nobody can pick
  // IDs that all land on one thread.
  asio::io_context& ContextFor(const std::string& id) {
    return *contexts_[std::hash<std::string>{}(salt_ + id) % contexts_.size()];
  }

  void Stop() override {
    asio::post(accept_strand_, [this] {
      if (stopping_) return;
      stopping_ = true;
      ErrorCode ignored;
      acceptor_.close(ignored);
      // Each context's thread ends once its connections have.
      guards_.clear();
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

  // Connections are taken on the contexts in turn (the TLS handshakes spread over the
  // threads), until the upgrade request says where each belongs.
  void Accept() {
    asio::io_context& next = *contexts_[accept_turn_++ % contexts_.size()];
    acceptor_.async_accept(next.get_executor(), [this](ErrorCode ec, TcpSocket socket) {
      if (stopping_ || !acceptor_.is_open()) return;
      if (!ec) OnAccepted(std::move(socket));
      Accept();
    });
  }

  void OnAccepted(TcpSocket socket) {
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

  using WorkGuard = asio::executor_work_guard<IoExecutor>;

  // One io_context per I/O thread (`threads`, or one per processor).
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (unsigned i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    return contexts;
  }

  static std::string RandomSalt() {
    std::array<std::uint8_t, 16> salt{};
    crypto::RandomFill(salt);
    return std::string(salt.begin(), salt.end());
  }

  std::vector<WorkGuard> MakeGuards() {
    std::vector<WorkGuard> guards;
    for (auto& context : contexts_) guards.push_back(asio::make_work_guard(*context));
    return guards;
  }

  Config config_;
  LogFunc log_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  const std::string salt_;
  std::vector<WorkGuard> guards_ = MakeGuards();  // until Stop: idle contexts keep running
  asio::strand<asio::io_context::executor_type> accept_strand_{asio::make_strand(*contexts_[0])};
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{accept_strand_};
  std::uint16_t port_ = 0;
  bool stopping_ = false;          // on accept_strand_
  std::size_t accept_turn_ = 0;    // on accept_strand_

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
  auto relay = std::make_unique<Relay<TcpStream>>(config, std::move(log));
  if (auto ok = relay->Init(); !ok) return ok.error();
  return std::unique_ptr<Server>(std::move(relay));
}

}  // namespace tovix::relay
