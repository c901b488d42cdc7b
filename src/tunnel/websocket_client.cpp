// The WebSocket client: RFC 6455 framing of our own (tunnel/ws_frame.h) over the TLS layer
// of tls_stream.h, with Beast's HTTP parser for the opening handshake's response only.
//
// Threads and locks: the connection runs on one I/O thread (io.run); every public call
// blocks its own thread. in_mu guards what the I/O thread hands to readers (the payload
// pieces in the ring, the end of input), out_mu what writers hand to the I/O thread (the
// frames queued, the send state), pong_mu the pong count. No two of them are ever held
// together. Ownership: the I/O thread alone touches the TLS stream, the frame reader and
// the frame being sent.
//
// Input: the I/O thread decrypts straight into a ring (frames as they came, headers
// included), walks the new bytes with ws::NextItem, answers control frames itself and
// queues the data frames' payload ranges for the reader, who copies them out. Output:
// the writer encodes each frame (header, then the masked payload) straight into the
// outbox; the I/O thread sends all that is queued with one TLS write (full records, one
// socket write) while writers fill a second buffer.
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/encoding.h"
#include "base/thread_name.h"
#include "crypto/random.h"
#include "crypto/tls_client.h"
#include "ssh/stream.h"
#include "tunnel/tls13_records.h"
#include "tunnel/tls_stream.h"
#include "tunnel/websocket.h"
#include "tunnel/ws_frame.h"

namespace tovix::tunnel {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using ws::FrameItem;
using ws::Opcode;

// The ring before stream mode (the proof exchange's small messages), and its least size.
constexpr std::size_t kSmallRing = 64 * 1024;
constexpr std::size_t kMinRing = 128 * 1024;
// Largest piece one read takes, and the least room worth a read.
constexpr std::size_t kReadPieceBytes = 256 * 1024;
constexpr std::size_t kMinReadRoom = 16 * 1024;
// The opening handshake's response header at most, and its read buffer (the first frames
// may come in the same read).
constexpr std::size_t kMaxResponseHead = 8 * 1024;
constexpr std::size_t kHandshakeBuffer = 16 * 1024;
// Random bytes drawn at once for the masks of a thousand frames.
constexpr std::size_t kMaskPool = 4096;
// A send buffer larger than this is given back once sent.
constexpr std::size_t kKeepOutput = 2 * 1024 * 1024;
constexpr std::string_view kReadLimitText = "websocket: read limit exceeded";

// Where a wss URL points.
struct Endpoint {
  std::string host;  // without brackets
  std::string port = "443";
  std::string host_header;  // host[:port] as the Host header carries it
  std::string target;       // path, at least "/"
};

Result<Endpoint> ParseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  const Error bad = Errorf("invalid relay address %q", url);
  if (url.substr(0, kScheme.size()) != kScheme) return bad;
  url.remove_prefix(kScheme.size());
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  Endpoint out;
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  out.host_header = authority;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad;
    out.host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return bad;
      out.port = authority.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) out.port = authority.substr(colon + 1);
  }
  if (out.host.empty() || out.port.empty() || out.port.size() > 5) return bad;
  for (char c : out.port) {
    if (c < '0' || c > '9') return bad;
  }
  for (char c : out.host_header + out.target) {
    if (c <= ' ' || c == 0x7f) return bad;  // nothing that could end a request line
  }
  return out;
}

// Why a direction ended: an I/O error, or a text of our own (a protocol breach).
struct Fault {
  ErrorCode ec;
  std::string why;
};

// A growable byte buffer whose new bytes are not zeroed (they are written at once).
class ByteBuffer {
 public:
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  // Appends `n` bytes left for the caller to write.
  std::uint8_t* Extend(std::size_t n) {
    if (size_ + n > capacity_) {
      const std::size_t bigger = std::max({2 * capacity_, size_ + n, std::size_t{64 * 1024}});
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(bigger);
      if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      capacity_ = bigger;
    }
    std::uint8_t* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  void Clear() { size_ = 0; }
  void Release() {
    data_.reset();
    size_ = capacity_ = 0;
  }
  void Swap(ByteBuffer& other) {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A received data frame's payload bytes in the ring, at absolute positions (a position's
// place in the ring is the position modulo the ring's size; a piece never wraps).
struct Piece {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool text = false;
  bool last = false;  // the message ends here
};

// One blocking call's completion, filled in on the I/O thread.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Fault fault;

  void Finish(Fault f) {
    std::lock_guard lock(mu);
    fault = std::move(f);
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

// The opening handshake's state, on the I/O thread.
struct Handshake {
  Endpoint endpoint;
  DialOptions options;
  std::string key;      // Sec-WebSocket-Key
  std::string request;  // the request as sent
  std::unique_ptr<std::uint8_t[]> buffer = std::make_unique<std::uint8_t[]>(kHandshakeBuffer);
  std::size_t used = 0;    // bytes given to the parser
  std::size_t filled = 0;  // bytes received
  http::response_parser<http::empty_body> parser;
  int status = 0;
  std::string retry_after;
};

// Whether the header's comma-separated tokens include `token` (case-insensitive).
bool HasToken(std::string_view header, std::string_view token) {
  return http::token_list(boost::beast::string_view(header.data(), header.size())).exists(
      boost::beast::string_view(token.data(), token.size()));
}

// A connection's TLS context: once the handshake is over, a TLS 1.3 connection protects
// its records itself (tls13_records.h).
ssl::context ClientTls() {
  ssl::context tls{ssl::context::tls_client};
  tls13::CaptureSecrets(tls.native_handle());
  return tls;
}

}  // namespace

struct WebSocket::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  ssl::context tls = ClientTls();
  TlsStream<tcp::socket> stream{tls.native_handle(), io};
  tcp::resolver resolver{io};
  asio::steady_timer deadline_timer{io};
  asio::steady_timer flush_timer{io};
  std::thread thread;

  std::atomic<bool> closed{false};
  std::atomic<bool> timed_out{false};

  std::mutex read_mu;   // one reader at a time
  std::mutex write_mu;  // one Write at a time
  std::mutex ping_mu;   // one ping at a time

  std::mutex pong_mu;
  std::condition_variable pong_cv;
  std::uint64_t pongs = 0;

  // ---- Input, under in_mu ----
  std::mutex in_mu;
  std::condition_variable in_cv;
  std::unique_ptr<std::uint8_t[]> ring;
  std::size_t ring_size = 0;
  std::deque<Piece> pieces;     // received payload, not yet taken
  std::size_t inbox_bytes = 0;  // the payload bytes in `pieces`
  bool streaming = false;       // stream mode asked for (StartStreaming)
  bool stream_ready = false;    // the I/O thread entered it (the ring has its size)
  std::size_t read_ahead = 0;
  bool io_reading = false;      // the I/O thread's read loop runs (else a post restarts it)
  bool reader_waiting = false;  // a non-stream read waits for input
  // Bytes came in that the reader was not woken for: it is woken once the I/O thread would
  // wait for the socket, or a quarter of the read-ahead is in (a bulk transfer wakes it per
  // batch, not per message).
  bool wake_owed = false;
  bool in_ended = false;  // nothing more comes after `pieces`: in_fault says why
  Fault in_fault;
  // The read limit, applied as messages are taken (the I/O thread may have parsed the
  // frames behind "start" before the limit is lifted), and what the reader has taken of
  // the current message.
  std::size_t read_limit = 0;
  std::uint64_t message_taken = 0;
  // Written by the I/O thread only, read by it without the lock:
  std::uint64_t parsed_to = 0;   // bytes before this are in `pieces` or were frame headers
  std::uint64_t written_to = 0;  // bytes received up to here
  // I/O thread only:
  ws::FrameReader frame_reader;
  bool fresh_input = false;  // bytes that came with the handshake's response, not yet parsed
  bool stream_io = false;    // stream mode: message boundaries no longer matter
  bool read_pending = false;
  bool input_done = false;  // the input ended: reads only discard
  std::vector<Piece> new_pieces;
  std::unique_ptr<std::uint8_t[]> discard;

  // ---- Output, under out_mu ----
  std::mutex out_mu;
  std::condition_variable out_cv;
  ByteBuffer outbox;               // whole frames, queued behind the one being sent
  std::uint64_t queued_total = 0;  // frame bytes ever queued
  std::uint64_t sent_total = 0;    // frame bytes ever sent
  std::size_t write_behind = 0;    // 0: no bound (before stream mode)
  bool sending = false;            // the I/O thread sends (else a post starts it)
  bool writer_waiting = false;     // WriteStream waits for room (woken at half the bound)
  bool write_failed = false;
  Fault out_fault;
  bool close_queued = false;     // our close frame is queued: no data frame may follow
  bool flush_then_drop = false;  // Close came in stream mode
  std::chrono::steady_clock::duration flush_limit{};
  crypto::RandomPool masks{kMaskPool};
  // I/O thread only:
  ByteBuffer in_flight;  // the frames being sent

  Impl() {
    stream.on_input_wait([this] { PayOwedWake(); });
    thread = std::thread([this] {
      NameThisThread("relay-io");
      io.run();
    });
  }

  ~Impl() {
    Close();
    work.reset();
    thread.join();
  }

  // ---- Errors ----

  Error Failure(const Fault& fault, std::string_view operation) const {
    if (timed_out.load()) return ssh::StreamTimeoutError();
    if (closed.load()) return ssh::ClosedStreamError();
    if (!fault.why.empty()) return Error(fault.why);
    const ErrorCode& ec = fault.ec;
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return EofError();
    if (ec.category() == boost::system::system_category() && ec.value() != 0) {
      return SystemError(ec.value(), operation);
    }
    return Error(Sprintf("%s: %s", operation, ec.message()));
  }

  // ---- Closing ----

  // In stream mode the queued frames still leave (bounded); otherwise the connection is
  // dropped at once. Pending and later calls fail at once either way.
  void Close() {
    if (closed.exchange(true)) {
      WakeAll();
      return;
    }
    bool flush = false;
    {
      std::lock_guard lock(in_mu);
      flush = streaming;
    }
    WakeAll();
    if (flush) {
      asio::post(io, [this] { FlushThenDrop(); });
    } else {
      asio::post(io, [this] { DropOnIoThread(); });
    }
  }

  void WakeAll() {
    {
      std::lock_guard lock(in_mu);
      in_cv.notify_all();
    }
    {
      std::lock_guard lock(out_mu);
      out_cv.notify_all();
    }
    std::lock_guard lock(pong_mu);
    pong_cv.notify_all();
  }

  void DropOnIoThread() {
    ErrorCode ignored;
    resolver.cancel();
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream.next_layer().close(ignored);
    deadline_timer.cancel();
    flush_timer.cancel();
    WakeAll();
  }

  // After Close in stream mode: send what is queued, half-close, and drop once the relay
  // closed its side or the flush limit passed.
  void FlushThenDrop() {
    flush_timer.expires_after(flush_limit);
    flush_timer.async_wait([this](ErrorCode ec) {
      if (!ec) DropOnIoThread();
    });
    bool idle = false;
    {
      std::lock_guard lock(out_mu);
      idle = !sending;
      flush_then_drop = true;
    }
    StartRead();  // reads on (and discards) until the relay closes its side
    if (idle) HalfClose();
  }

  void HalfClose() {
    ErrorCode ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // A breach of the protocol by the peer: both directions fail with `why` and the
  // connection is dropped.
  void Breach(std::string why) {
    {
      std::lock_guard lock(out_mu);
      if (!write_failed) {
        write_failed = true;
        out_fault = Fault{{}, why};
      }
    }
    EndInput(Fault{{}, std::move(why)});
    DropOnIoThread();
  }

  // ---- Input, the reader's side (under in_mu) ----

  // Takes `n` bytes of the message that `piece` belongs to; false when that passes the
  // read limit: the input then ends and the connection is dropped.
  bool TakeWithinLimit(const Piece& piece, std::size_t n) {
    message_taken += n;
    if (read_limit != 0 && message_taken > read_limit) {
      in_ended = true;
      in_fault = Fault{{}, std::string(kReadLimitText)};
      pieces.clear();
      inbox_bytes = 0;
      asio::post(io, [this] { Breach(std::string(kReadLimitText)); });
      return false;
    }
    if (piece.last && n == piece.end - piece.begin) message_taken = 0;
    return true;
  }

  // Stream mode: copies the payload queued (from the first piece on, up to a text
  // message) into `out`, unlocked: the pieces taken stay where they are until they are
  // given back, and the I/O thread only appends. Returns with `lock` released.
  std::size_t CopyOut(std::unique_lock<std::mutex>& lock, crypto::MutableByteView out) {
    struct Span {
      const std::uint8_t* from;
      std::size_t n;
    };
    std::array<Span, 16> spans{};
    std::size_t count = 0;
    std::size_t total = 0;
    std::size_t taken = 0;  // pieces
    for (const Piece& piece : pieces) {
      if (piece.text || count == spans.size() || total == out.size()) break;
      const std::size_t n = std::min<std::size_t>(piece.end - piece.begin, out.size() - total);
      if (n > 0) spans[count++] = Span{ring.get() + piece.begin % ring_size, n};
      total += n;
      ++taken;
    }
    lock.unlock();
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(out.data() + at, spans[i].from, spans[i].n);
      at += spans[i].n;
    }
    lock.lock();
    std::size_t left = total;
    for (std::size_t i = 0; i < taken; ++i) {
      Piece& piece = pieces.front();
      const std::size_t n = std::min<std::size_t>(piece.end - piece.begin, left);
      left -= n;
      piece.begin += n;
      if (piece.begin != piece.end) break;
      pieces.pop_front();
    }
    inbox_bytes -= total;
    // A paused read resumes once half the read-ahead is taken, not for every piece.
    const bool resume = !io_reading && !in_ended && inbox_bytes <= ring_size / 2;
    if (resume) io_reading = true;
    lock.unlock();
    if (resume) asio::post(io, [this] { StartRead(); });
    return total;
  }

  // Asks the I/O thread for input while a non-stream read waits.
  void WaitForInput(std::unique_lock<std::mutex>& lock) {
    reader_waiting = true;
    if (!io_reading) {
      io_reading = true;
      asio::post(io, [this] { StartRead(); });
    }
    in_cv.wait(lock);
    reader_waiting = false;
  }

  // ---- Input (I/O thread) ----

  // Wakes the reader for bytes it was not told of yet.
  void PayOwedWake() {
    {
      std::lock_guard lock(in_mu);
      if (!wake_owed) return;
      wake_owed = false;
    }
    in_cv.notify_all();
  }

  void EndInput(Fault fault) {
    input_done = true;
    {
      std::lock_guard lock(in_mu);
      if (!in_ended) {
        in_ended = true;
        in_fault = std::move(fault);
      }
      wake_owed = false;
    }
    in_cv.notify_all();
  }

  // Under in_mu: where the next read may go in the ring and how much; 0 when the reader
  // must take bytes first. Moves an unparsed remainder (part of a frame header or a
  // control frame) to the ring's start when the room at its end runs short.
  std::size_t ReadRoom(std::uint8_t*& into) {
    const std::uint64_t oldest = pieces.empty() ? parsed_to : pieces.front().begin;
    // The lap of the unparsed bytes: what is read next must follow them in the ring.
    const std::uint64_t lap = parsed_to - parsed_to % ring_size;
    std::size_t at = static_cast<std::size_t>(written_to - lap);
    std::size_t tail = ring_size - at;
    if (tail < kMinReadRoom) {
      const std::size_t rest = written_to - parsed_to;
      const std::uint64_t next_lap = lap + ring_size;
      const bool empty = pieces.empty();
      if (next_lap + rest + kMinReadRoom - (empty ? next_lap : oldest) > ring_size) return 0;
      std::memmove(ring.get(), ring.get() + parsed_to % ring_size, rest);
      parsed_to = next_lap;
      written_to = next_lap + rest;
      at = rest;
      tail = ring_size - rest;
    }
    const std::uint64_t from = pieces.empty() ? parsed_to : oldest;
    const std::size_t free = ring_size - static_cast<std::size_t>(written_to - from);
    const std::size_t room = std::min({free, tail, kReadPieceBytes});
    if (room < std::min(kMinReadRoom, tail)) return 0;
    into = ring.get() + at;
    return room;
  }

  // Starts the next read, if one is wanted: always in stream mode (while the ring has
  // room), before it only while a reader waits for input.
  void StartRead() {
    if (read_pending) return;
    if (fresh_input && !closed.load()) {
      fresh_input = false;
      return OnBytes(0);
    }
    std::uint8_t* into = nullptr;
    std::size_t room = 0;
    if (closed.load() || input_done) {
      if (!closed.load() || !flush_then_drop) return;
      // Closing: read on, discarding, until the relay closes its side.
      if (!discard) discard = std::make_unique_for_overwrite<std::uint8_t[]>(kMinReadRoom);
      into = discard.get();
      room = kMinReadRoom;
    } else {
      std::lock_guard lock(in_mu);
      const bool wanted = stream_ready || (reader_waiting && pieces.empty() && !in_ended);
      if (wanted) room = ReadRoom(into);
      if (room == 0) {
        io_reading = false;
        if (wanted) wake_owed = false;  // paused: the reader is woken below
      }
    }
    if (room == 0) {
      in_cv.notify_all();
      return;
    }
    read_pending = true;
    stream.async_read_some(asio::buffer(into, room),
                           [this](ErrorCode ec, std::size_t n) { OnRead(ec, n); });
  }

  void OnRead(ErrorCode ec, std::size_t n) {
    read_pending = false;
    if (closed.load() || input_done) {
      if (ec && flush_then_drop) return DropOnIoThread();
      if (!ec) StartRead();
      return;
    }
    if (ec) {
      EndInput(Fault{ec, {}});
      return;
    }
    OnBytes(n);
  }

  // The `n` bytes just received at written_to: parses all whole items, hands the payload
  // to the reader, and reads on when wanted.
  void OnBytes(std::size_t n) {
    written_to += n;
    new_pieces.clear();
    std::optional<Fault> end = Parse();
    std::size_t added = 0;
    bool wake = false;
    {
      std::lock_guard lock(in_mu);
      if (in_ended) new_pieces.clear();  // the reader ended the input (the read limit)
      for (const Piece& piece : new_pieces) {
        pieces.push_back(piece);
        added += piece.end - piece.begin;
      }
      inbox_bytes += added;
      if (end && !in_ended) {
        in_ended = true;
        in_fault = *end;
      }
      if (stream_ready && !end) {
        wake = inbox_bytes >= read_ahead / 4;
        if (added > 0) wake_owed = !wake;
      } else {
        wake = !new_pieces.empty() || end.has_value();
        wake_owed = false;
      }
    }
    // Woken after the unlock, so the reader does not block at once on the lock held here.
    if (wake) in_cv.notify_all();
    if (end) {
      input_done = true;
      if (!end->why.empty()) Breach(end->why);
      return;
    }
    StartRead();
  }

  // Walks the received bytes after parsed_to; fills new_pieces. Returns why the input
  // ends, when it does.
  std::optional<Fault> Parse() {
    const std::uint64_t lap = parsed_to - parsed_to % ring_size;
    std::uint8_t* base = ring.get();
    const std::size_t size = static_cast<std::size_t>(written_to - lap);
    std::size_t pos = static_cast<std::size_t>(parsed_to - lap);
    std::optional<Fault> end;
    while (!end) {
      const FrameItem item = ws::NextItem(frame_reader, base, size, pos);
      if (item.kind == FrameItem::Kind::kNeedMore) break;
      if (item.kind == FrameItem::Kind::kBad) {
        end = Fault{{}, Sprintf("websocket: %s", item.why)};
        break;
      }
      pos = item.next;
      if (item.kind == FrameItem::Kind::kData) {
        // In stream mode an empty message carries nothing (and would hold the ring).
        if (item.begin != item.end || (item.last && !stream_io)) {
          new_pieces.push_back(
              Piece{lap + item.begin, lap + item.end, item.opcode == Opcode::kText, item.last});
        }
        continue;
      }
      end = OnControl(item.opcode, base + item.begin, item.end - item.begin);
    }
    parsed_to = lap + pos;
    return end;
  }

  // A control frame: a ping is answered, a pong counted, a close answered once and the
  // input ends.
  std::optional<Fault> OnControl(Opcode opcode, const std::uint8_t* payload, std::size_t n) {
    switch (opcode) {
      case Opcode::kPing:
        QueueFromIo(Opcode::kPong, payload, n);
        return std::nullopt;
      case Opcode::kPong: {
        std::lock_guard lock(pong_mu);
        ++pongs;
        pong_cv.notify_all();
        return std::nullopt;
      }
      case Opcode::kClose: {
        if (n == 1) return Fault{{}, "websocket: malformed close frame"};
        const std::uint8_t normal[2] = {ws::kCloseNormal >> 8, ws::kCloseNormal & 0xff};
        QueueFromIo(Opcode::kClose, normal, sizeof normal);
        return Fault{asio::error::eof, {}};
      }
      default:
        return Fault{{}, "websocket: unexpected control frame"};
    }
  }

  // Stream mode begins: the ring takes the read-ahead's size (keeping what it holds) and
  // reading runs ahead of the reader.
  void EnterStreamMode() {
    {
      std::lock_guard lock(in_mu);
      const std::size_t size = std::max(read_ahead, kMinRing);
      if (ring_size < size) MoveRing(size);
      stream_ready = true;
      io_reading = true;
      stream_io = true;
    }
    in_cv.notify_all();
    if (!closed.load()) StartRead();
  }

  // Under in_mu: a ring of `size` bytes with the same pieces and unparsed bytes.
  void MoveRing(std::size_t size) {
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    std::uint64_t at = 0;
    for (Piece& piece : pieces) {
      const std::size_t n = piece.end - piece.begin;
      if (n > 0) std::memcpy(bigger.get() + at, ring.get() + piece.begin % ring_size, n);
      piece.begin = at;
      piece.end = at + n;
      at += n;
    }
    const std::size_t rest = written_to - parsed_to;
    if (rest > 0) std::memcpy(bigger.get() + at, ring.get() + parsed_to % ring_size, rest);
    parsed_to = at;
    written_to = at + rest;
    ring = std::move(bigger);
    ring_size = size;
  }

  // ---- Output ----

  // Under out_mu: a fresh mask, never used before.
  ws::Mask NextMask() {
    ws::Mask mask;
    const crypto::ByteView fresh = masks.Take(mask.size());
    std::copy(fresh.begin(), fresh.end(), mask.begin());
    return mask;
  }

  // Under out_mu: appends one masked frame to the outbox; whether the I/O thread must be
  // started to send it.
  bool QueueFrame(Opcode opcode, const std::uint8_t* data, std::size_t n) {
    const ws::Mask mask = NextMask();
    std::uint8_t header[ws::kMaxHeaderBytes];
    const std::size_t header_size = ws::EncodeHeader(true, opcode, n, &mask, header);
    std::uint8_t* at = outbox.Extend(header_size + n);
    std::memcpy(at, header, header_size);
    ws::CopyMasked(data, at + header_size, n, mask);
    queued_total += header_size + n;
    if (opcode == Opcode::kClose) close_queued = true;
    const bool start = !sending;
    sending = true;
    return start;
  }

  // On the I/O thread: queues a control frame (after what is queued) and sends.
  void QueueFromIo(Opcode opcode, const std::uint8_t* data, std::size_t n) {
    bool start = false;
    {
      std::lock_guard lock(out_mu);
      if (write_failed || (opcode == Opcode::kClose && close_queued)) return;
      start = QueueFrame(opcode, data, n);
    }
    if (start) SendNext();
  }

  // From a caller: queues a frame; `end` receives where it ends in the count of bytes
  // queued. Fails when the connection cannot take it.
  Result<void> Queue(std::unique_lock<std::mutex>& lock, Opcode opcode, crypto::ByteView data,
                     std::string_view operation, std::uint64_t* end = nullptr) {
    if (closed.load()) return Failure({}, operation);
    if (write_failed) return Failure(out_fault, operation);
    if (close_queued) return EofError();
    const bool start = QueueFrame(opcode, data.data(), data.size());
    if (end != nullptr) *end = queued_total;
    lock.unlock();
    if (start) asio::post(io, [this] { SendNext(); });
    return Ok();
  }

  // Queues a frame and waits until it is sent.
  Result<void> SendAndWait(Opcode opcode, crypto::ByteView data, std::string_view operation) {
    std::unique_lock lock(out_mu);
    std::uint64_t end = 0;
    if (auto queued = Queue(lock, opcode, data, operation, &end); !queued) return queued;
    lock.lock();
    out_cv.wait(lock, [&] { return sent_total >= end || write_failed || closed.load(); });
    if (sent_total >= end) return Ok();
    return Failure(out_fault, operation);
  }

  // I/O thread: sends everything queued with one TLS write; when nothing is, ends the
  // sending (and half-closes when closing).
  void SendNext() {
    bool idle = false;
    bool half_close = false;
    {
      std::lock_guard lock(out_mu);
      if (outbox.empty() || write_failed) {
        sending = false;
        idle = true;
        half_close = flush_then_drop || close_queued;
      } else {
        outbox.Swap(in_flight);
      }
    }
    if (idle) {
      out_cv.notify_all();
      if (half_close) HalfClose();
      return;
    }
    asio::async_write(stream, asio::buffer(in_flight.data(), in_flight.size()),
                      tls_detail::WholeWrites{},
                      [this](ErrorCode ec, std::size_t) { OnSent(ec); });
  }

  void OnSent(ErrorCode ec) {
    bool wake = false;
    {
      std::lock_guard lock(out_mu);
      sent_total += in_flight.size();
      if (ec && !write_failed) {
        write_failed = true;
        out_fault = Fault{ec, {}};
      }
      // A waiting writer wakes once half the queue is sent, not for every message; a
      // Write or a Ping waits for its own frame.
      wake = true;
      if (writer_waiting && write_behind > 0 && outbox.size() > write_behind / 2 && !ec) {
        wake = false;
      }
    }
    if (in_flight.capacity() > kKeepOutput) {
      in_flight.Release();
    } else {
      in_flight.Clear();
    }
    if (wake) out_cv.notify_all();
    if (!ec) return SendNext();
    {
      std::lock_guard lock(out_mu);
      sending = false;
    }
    out_cv.notify_all();
    if (flush_then_drop) DropOnIoThread();
  }

  // ---- The opening handshake (I/O thread) ----

  template <typename Start>
  std::shared_ptr<Completion> Run(Start start) {
    auto completion = std::make_shared<Completion>();
    asio::post(io, [this, completion, start = std::move(start)]() mutable {
      if (closed.load()) return completion->Finish(Fault{asio::error::operation_aborted, {}});
      start(completion);
    });
    completion->Wait();
    return completion;
  }

  void StartDial(const std::shared_ptr<Completion>& done, Handshake& hs) {
    resolver.async_resolve(
        hs.endpoint.host, hs.endpoint.port,
        [this, done, &hs](ErrorCode ec, tcp::resolver::results_type hits) {
          if (ec || closed.load()) return done->Finish(Aborted(ec));
          if (!hs.options.local_address.empty()) {
            // Connect from the given address: to the first address found only.
            ErrorCode bind_error;
            const auto local = asio::ip::make_address(hs.options.local_address, bind_error);
            auto& socket = stream.next_layer();
            const tcp::endpoint remote = hits.begin()->endpoint();
            if (!bind_error) socket.open(remote.protocol(), bind_error);
            if (!bind_error) socket.bind(tcp::endpoint(local, 0), bind_error);
            if (bind_error) return done->Finish(Fault{bind_error, {}});
          }
          Connect(done, hs, hits);
        });
  }

  Fault Aborted(ErrorCode ec) const {
    return Fault{ec ? ec : ErrorCode(asio::error::operation_aborted), {}};
  }

  void Connect(const std::shared_ptr<Completion>& done, Handshake& hs,
               const tcp::resolver::results_type& hits) {
    auto on_connected = [this, done, &hs](ErrorCode ec) {
      if (ec || closed.load()) return done->Finish(Aborted(ec));
      ErrorCode ignored;
      stream.next_layer().set_option(tcp::no_delay(true), ignored);
      if (!crypto::PrepareTlsClient(stream.native_handle(), hs.endpoint.host)) {
        return done->Finish(Fault{asio::error::invalid_argument, {}});
      }
      stream.async_handshake(TlsStream<tcp::socket>::Side::kClient, [this, done, &hs](ErrorCode ec2) {
        if (ec2 || closed.load()) return done->Finish(Aborted(ec2));
        SendUpgrade(done, hs);
      });
    };
    if (!hs.options.local_address.empty()) {
      stream.next_layer().async_connect(hits.begin()->endpoint(), on_connected);
    } else {
      asio::async_connect(stream.next_layer(), hits,
                          [on_connected](ErrorCode ec, const tcp::endpoint&) { on_connected(ec); });
    }
  }

  void SendUpgrade(const std::shared_ptr<Completion>& done, Handshake& hs) {
    std::uint8_t nonce[16];
    crypto::RandomFill(nonce);
    hs.key = Base64Encode(nonce);
    hs.request = "GET " + hs.endpoint.target + " HTTP/1.1\r\nHost: " + hs.endpoint.host_header +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + hs.key +
                 "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: tovix\r\n\r\n";
    hs.parser.header_limit(kMaxResponseHead);
    hs.parser.skip(true);  // only the header matters, whatever the status
    asio::async_write(stream, asio::buffer(hs.request), [this, done, &hs](ErrorCode ec, std::size_t) {
      if (ec || closed.load()) return done->Finish(Aborted(ec));
      ReadResponse(done, hs);
    });
  }

  void ReadResponse(const std::shared_ptr<Completion>& done, Handshake& hs) {
    auto room = asio::buffer(hs.buffer.get() + hs.filled, kHandshakeBuffer - hs.filled);
    stream.async_read_some(room, [this, done, &hs](ErrorCode ec, std::size_t n) {
      if (ec || closed.load()) return done->Finish(Aborted(ec));
      hs.filled += n;
      ErrorCode parse_error;
      hs.used += hs.parser.put(asio::buffer(hs.buffer.get() + hs.used, hs.filled - hs.used),
                               parse_error);
      const bool full = hs.filled == kHandshakeBuffer;
      if (parse_error == http::error::header_limit ||
          (parse_error == http::error::need_more && full)) {
        return done->Finish(Fault{{}, "websocket: handshake response too long"});
      }
      if (parse_error == http::error::need_more) return ReadResponse(done, hs);
      if (parse_error || !hs.parser.is_header_done()) {
        return done->Finish(Fault{{}, "websocket: malformed handshake response"});
      }
      done->Finish(CheckResponse(hs));
    });
  }

  // The response's verdict; on success the bytes after it become the start of the input.
  Fault CheckResponse(Handshake& hs) {
    const auto& response = hs.parser.get();
    hs.status = static_cast<int>(response.result_int());
    if (hs.status != 101) {
      auto header = response.find(http::field::retry_after);
      if (header != response.end()) hs.retry_after = std::string(header->value());
      return Fault{{}, Sprintf("websocket: bad handshake (HTTP status %d)", hs.status)};
    }
    const auto field = [&](http::field name) {
      auto value = response[name];
      return std::string_view(value.data(), value.size());
    };
    if (!HasToken(field(http::field::upgrade), "websocket") ||
        !HasToken(field(http::field::connection), "upgrade")) {
      return Fault{{}, "websocket: bad handshake (not an upgrade to WebSocket)"};
    }
    if (field(http::field::sec_websocket_accept) != ws::AcceptKey(hs.key)) {
      return Fault{{}, "websocket: bad handshake (wrong Sec-WebSocket-Accept)"};
    }
    if (!field(http::field::sec_websocket_extensions).empty() ||
        !field(http::field::sec_websocket_protocol).empty()) {
      return Fault{{}, "websocket: bad handshake (an extension or subprotocol not asked for)"};
    }
    const std::size_t rest = hs.filled - hs.used;
    std::lock_guard lock(in_mu);
    ring = std::make_unique_for_overwrite<std::uint8_t[]>(kSmallRing);
    ring_size = kSmallRing;
    std::memcpy(ring.get(), hs.buffer.get() + hs.used, rest);
    written_to = rest;
    fresh_input = rest > 0;  // parsed at the first read, under the read limit then set
    return {};
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Context& ctx, std::string_view url,
                                                   RefusedUpgrade* refused,
                                                   const DialOptions& options) {
  auto endpoint = ParseUrl(url);
  if (!endpoint) return endpoint.error();
  // Outlives the connection's I/O thread, whose handlers refer to it.
  Handshake hs;
  hs.endpoint = std::move(*endpoint);
  hs.options = options;

  auto impl = std::make_unique<Impl>();
  ErrorCode ec;
  impl->tls.set_default_verify_paths(ec);
  if (ec) return Errorf("tls: %s", ec.message());
  SSL_CTX_set_min_proto_version(impl->tls.native_handle(), TLS1_2_VERSION);

  Impl* raw = impl.get();
  std::shared_ptr<Completion> completion;
  {
    Context::Registration stop = ctx.on_done([raw] { raw->Close(); });
    completion = raw->Run([&](const std::shared_ptr<Completion>& c) { raw->StartDial(c, hs); });
  }
  if (auto err = ctx.err()) return *err;
  const Fault& fault = completion->fault;
  if (hs.status != 0 && hs.status != 101 && refused != nullptr) {
    refused->status = hs.status;
    refused->retry_after = hs.retry_after;
  }
  if (!fault.why.empty()) return Error(fault.why);
  if (fault.ec) return raw->Failure(fault, "dial");
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

void WebSocket::SetReadLimit(std::size_t bytes) {
  std::lock_guard lock(impl_->in_mu);
  impl_->read_limit = bytes;
}

Result<Message> WebSocket::ReadMessage() {
  Impl* impl = impl_.get();
  std::lock_guard one_reader(impl->read_mu);
  std::unique_lock lock(impl->in_mu);
  Message message;
  bool begun = false;
  for (;;) {
    if (impl->closed.load()) return impl->Failure({}, "read");
    if (!impl->pieces.empty()) {
      const Piece piece = impl->pieces.front();
      const std::size_t n = piece.end - piece.begin;
      if (!impl->TakeWithinLimit(piece, n)) return impl->Failure(impl->in_fault, "read");
      impl->pieces.pop_front();
      impl->inbox_bytes -= n;
      if (!begun) message.type = piece.text ? MessageType::kText : MessageType::kBinary;
      begun = true;
      const std::uint8_t* from = impl->ring.get() + piece.begin % impl->ring_size;
      message.data.insert(message.data.end(), from, from + n);
      if (piece.last) return message;
      continue;
    }
    if (impl->in_ended) return impl->Failure(impl->in_fault, "read");
    impl->WaitForInput(lock);
  }
}

Result<MessagePart> WebSocket::ReadSome(crypto::MutableByteView out) {
  Impl* impl = impl_.get();
  std::lock_guard one_reader(impl->read_mu);
  std::unique_lock lock(impl->in_mu);
  for (;;) {
    if (impl->closed.load()) return impl->Failure({}, "read");
    if (!impl->pieces.empty()) {
      Piece& piece = impl->pieces.front();
      const std::size_t n = std::min<std::size_t>(out.size(), piece.end - piece.begin);
      if (!impl->TakeWithinLimit(piece, n)) return impl->Failure(impl->in_fault, "read");
      std::memcpy(out.data(), impl->ring.get() + piece.begin % impl->ring_size, n);
      piece.begin += n;
      impl->inbox_bytes -= n;
      const MessagePart part{n, piece.text ? MessageType::kText : MessageType::kBinary,
                             piece.begin == piece.end && piece.last};
      if (piece.begin == piece.end) impl->pieces.pop_front();
      return part;
    }
    if (impl->in_ended) return impl->Failure(impl->in_fault, "read");
    impl->WaitForInput(lock);
  }
}

Result<void> WebSocket::Write(MessageType type, crypto::ByteView data) {
  std::lock_guard lock(impl_->write_mu);
  return impl_->SendAndWait(type == MessageType::kText ? Opcode::kText : Opcode::kBinary, data,
                            "write");
}

void WebSocket::StartStreaming(std::size_t read_ahead, std::size_t write_behind,
                               std::chrono::steady_clock::duration flush_limit) {
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->in_mu);
    impl->streaming = true;
    impl->read_ahead = std::max<std::size_t>(1, read_ahead);
  }
  {
    std::lock_guard lock(impl->out_mu);
    impl->write_behind = std::max<std::size_t>(1, write_behind);
    impl->flush_limit = flush_limit;
  }
  asio::post(impl->io, [impl] { impl->EnterStreamMode(); });
}

Result<std::size_t> WebSocket::ReadStream(crypto::MutableByteView out) {
  Impl* impl = impl_.get();
  std::lock_guard one_reader(impl->read_mu);
  std::unique_lock lock(impl->in_mu);
  impl->in_cv.wait(lock, [&] {
    return (impl->stream_ready && (impl->inbox_bytes > 0 || impl->in_ended ||
                                   (!impl->pieces.empty() && impl->pieces.front().text))) ||
           impl->closed.load();
  });
  if (impl->closed.load()) return impl->Failure({}, "read");
  // Empty messages carry nothing here.
  auto& pieces = impl->pieces;
  while (!pieces.empty() && pieces.front().begin == pieces.front().end && !pieces.front().text) {
    pieces.pop_front();
  }
  if (!pieces.empty() && pieces.front().text) {
    lock.unlock();
    impl->Close();
    return Error("websocket: unexpected text message in the stream");
  }
  if (impl->inbox_bytes == 0) return impl->Failure(impl->in_fault, "read");
  return impl->CopyOut(lock, out);
}

Result<void> WebSocket::WriteStream(crypto::ByteView data) {
  Impl* impl = impl_.get();
  std::unique_lock lock(impl->out_mu);
  impl->writer_waiting = true;
  impl->out_cv.wait(lock, [&] {
    return impl->queued_total - impl->sent_total < impl->write_behind || impl->write_failed ||
           impl->closed.load();
  });
  impl->writer_waiting = false;
  return impl->Queue(lock, Opcode::kBinary, data, "write");
}

Result<void> WebSocket::Ping(std::chrono::steady_clock::duration timeout) {
  Impl* impl = impl_.get();
  std::lock_guard lock(impl->ping_mu);
  const auto limit = std::chrono::steady_clock::now() + timeout;
  std::uint64_t before = 0;
  {
    std::lock_guard pong_lock(impl->pong_mu);
    before = impl->pongs;
  }
  if (auto sent = impl->SendAndWait(Opcode::kPing, {}, "ping"); !sent) return sent;
  std::unique_lock pong_lock(impl->pong_mu);
  const bool answered = impl->pong_cv.wait_until(
      pong_lock, limit, [&] { return impl->pongs != before || impl->closed.load(); });
  if (impl->closed.load()) return impl->Failure({}, "ping");
  if (!answered) return Error("websocket: no pong in time").WithKind(ErrorKind::kTimeout);
  return Ok();
}

void WebSocket::SetDeadline(Deadline deadline) {
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl, deadline] {
    // Once closed, a timer would only keep the I/O thread (and the destructor) waiting.
    if (deadline == Deadline::max() || impl->closed.load()) {
      impl->deadline_timer.cancel();
      return;
    }
    impl->deadline_timer.expires_at(deadline);
    impl->deadline_timer.async_wait([impl](ErrorCode ec) {
      if (ec) return;  // replaced or cancelled
      impl->timed_out.store(true);
      impl->closed.store(true);
      impl->DropOnIoThread();
    });
  });
}

void WebSocket::Close() {
  impl_->Close();
}

}  // namespace tovix::tunnel
