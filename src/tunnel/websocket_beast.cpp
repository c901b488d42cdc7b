// The WebSocket client on Boost.Beast and OpenSSL. This is the only file of the module
// that includes Beast or OpenSSL headers, besides the TLS layer under the WebSocket
// (tls_stream.h).
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/thread_name.h"
#include "crypto/tls_client.h"
#include "ssh/stream.h"
#include "tunnel/tls_stream.h"
#include "tunnel/websocket.h"

namespace tovix::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr std::size_t kWriteBufferBytes = 64 * 1024;
// Largest piece one read-ahead step takes, and the least room worth a read.
constexpr std::size_t kReadPieceBytes = 256 * 1024;
constexpr std::size_t kMinReadRoom = 16 * 1024;
// Buffers of sent messages kept for reuse, at most this many bytes (a bulk transfer then
// allocates none).
constexpr std::size_t kSpareBytes = 1024 * 1024;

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
  return out;
}

// One blocking call's completion, filled in on the I/O thread.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ErrorCode ec;
  std::size_t bytes = 0;
  bool text = false;
  bool message_done = false;

  void Finish(ErrorCode code, std::size_t count = 0, bool is_text = false, bool end = false) {
    std::lock_guard lock(mu);
    ec = code;
    bytes = count;
    text = is_text;
    message_done = end;
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

}  // namespace

struct WebSocket::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  ssl::context tls{ssl::context::tls_client};
  websocket::stream<TlsStream<tcp::socket>> ws{tls.native_handle(), io};
  tcp::resolver resolver{io};
  asio::steady_timer deadline_timer{io};
  std::thread thread;

  std::atomic<bool> closed{false};
  std::atomic<bool> timed_out{false};

  std::mutex read_mu;                 // one reader at a time
  std::mutex write_mu;                // one writer at a time
  std::mutex ping_mu;                 // one ping at a time
  beast::flat_buffer message_buffer;  // ReadMessage's buffer, under read_mu

  std::mutex pong_mu;
  std::condition_variable pong_cv;
  std::uint64_t pongs = 0;

  // Stream mode. Under stream_mu:
  std::mutex stream_mu;
  std::condition_variable read_cv;   // ReadStream waits here
  std::condition_variable write_cv;  // WriteStream waits here
  bool streaming = false;
  std::size_t read_ahead = 0;
  std::size_t write_behind = 0;
  std::chrono::steady_clock::duration flush_limit{};
  // Read ahead, not yet taken: a ring of read_ahead bytes (allocated at the first read);
  // inbox_bytes from inbox_head on, wrapping. The I/O thread reads into the free part and
  // the reader copies out of the taken part, each outside the lock.
  std::unique_ptr<std::uint8_t[]> inbox;
  std::size_t inbox_head = 0;
  std::size_t inbox_bytes = 0;
  bool reader_paused = false;  // the inbox is full: the next read waits for the reader
  // Bytes came in that the reader was not woken for: it is woken once the I/O thread would
  // wait for the socket, or the inbox fills (a bulk transfer wakes it per batch, not per
  // message).
  bool wake_owed = false;
  bool read_failed = false;
  bool read_text = false;
  ErrorCode read_ec;
  std::deque<crypto::Bytes> outbox;  // queued behind the writer, not yet sent
  std::size_t outbox_bytes = 0;      // queued or being sent
  bool sending = false;
  bool write_failed = false;
  ErrorCode write_ec;
  bool flush_then_drop = false;  // Close came while messages were queued
  bool writer_waiting = false;   // WriteStream waits for room (woken at half the bound)
  std::vector<crypto::Bytes> spare;  // sent messages' buffers, for reuse
  std::size_t spare_bytes = 0;
  // I/O thread only:
  bool read_pending = false;
  crypto::Bytes discard;  // where reads go once closed
  crypto::Bytes sending_message;
  asio::steady_timer flush_timer{io};

  Impl() {
    ws.next_layer().on_input_wait([this] { PayOwedWake(); });
    thread = std::thread([this] {
      NameThisThread("relay-io");
      io.run();
    });
  }

  // I/O thread: wakes the reader for bytes it was not told of yet.
  void PayOwedWake() {
    {
      std::lock_guard lock(stream_mu);
      if (!wake_owed) return;
      wake_owed = false;
    }
    read_cv.notify_all();
  }

  ~Impl() {
    Close();
    work.reset();
    thread.join();
  }

  // In stream mode the queued messages still leave (bounded); otherwise the connection is
  // dropped at once. Pending and later calls fail at once either way.
  void Close() {
    if (closed.exchange(true)) {
      WakePingers();
      return;
    }
    bool flush = false;
    {
      std::lock_guard lock(stream_mu);
      flush = streaming;
      read_cv.notify_all();
      write_cv.notify_all();
    }
    if (flush) {
      asio::post(io, [this] { FlushThenDrop(); });
    } else {
      asio::post(io, [this] { DropOnIoThread(); });
    }
    WakePingers();
  }

  void DropOnIoThread() {
    ErrorCode ignored;
    resolver.cancel();
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close(ignored);
    deadline_timer.cancel();
    flush_timer.cancel();
    std::lock_guard lock(stream_mu);
    read_cv.notify_all();
    write_cv.notify_all();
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
      std::lock_guard lock(stream_mu);
      idle = !sending;
      flush_then_drop = true;
      reader_paused = false;
    }
    StartRead();  // reads on (and discards) until the relay closes its side
    if (idle) HalfClose();
  }

  void HalfClose() {
    ErrorCode ignored;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_send, ignored);
  }

  void StartRead() {
    if (read_pending) return;
    asio::mutable_buffer into;
    {
      std::lock_guard lock(stream_mu);
      if (closed.load()) {
        discard.resize(kMinReadRoom);
        into = asio::buffer(discard);
      } else {
        if (!inbox) inbox = std::make_unique_for_overwrite<std::uint8_t[]>(read_ahead);
        const std::size_t free = read_ahead - inbox_bytes;
        if (free < std::min(kMinReadRoom, read_ahead)) {
          reader_paused = true;
          wake_owed = false;
          read_cv.notify_all();
          return;
        }
        const std::size_t tail = (inbox_head + inbox_bytes) % read_ahead;
        const std::size_t room = std::min({free, read_ahead - tail, kReadPieceBytes});
        into = asio::buffer(inbox.get() + tail, room);
      }
    }
    read_pending = true;
    ws.async_read_some(into, [this](ErrorCode ec, std::size_t n) { OnReadAhead(ec, n); });
  }

  void OnReadAhead(ErrorCode ec, std::size_t n) {
    read_pending = false;
    const bool text = !ec && ws.got_text();
    bool again = false;
    bool wake = true;
    {
      std::lock_guard lock(stream_mu);
      if (ec) {
        read_failed = true;
        read_ec = ec;
      } else if (closed.load()) {
        again = true;  // closing: discard until the relay closes its side
      } else if (text) {
        read_failed = true;
        read_text = true;
      } else {
        inbox_bytes += n;
        again = true;  // StartRead pauses when the inbox is full
        wake = inbox_bytes >= read_ahead / 4;
        wake_owed = !wake;
      }
    }
    // Woken after the unlock, so the reader does not block at once on the lock held here.
    if (wake) read_cv.notify_all();
    if (ec && flush_then_drop) return DropOnIoThread();
    if (again) StartRead();
  }

  void SendNext() {
    bool half_close = false;
    bool have = false;
    bool more = false;
    {
      std::lock_guard lock(stream_mu);
      if (outbox.empty()) {
        sending = false;
        half_close = flush_then_drop;
      } else {
        sending_message = std::move(outbox.front());
        outbox.pop_front();
        have = true;
        more = !outbox.empty();
      }
    }
    if (!have) write_cv.notify_all();
    if (half_close) return HalfClose();
    if (!have) return;
    ws.binary(true);
    // With more messages queued, this one's records wait for theirs: one socket write for
    // several messages (the last one queued sends them all).
    ws.next_layer().hold_output(more);
    ws.async_write(asio::buffer(sending_message), [this](ErrorCode ec, std::size_t) {
      ws.next_layer().hold_output(false);
      bool wake = false;
      {
        std::lock_guard lock(stream_mu);
        outbox_bytes -= sending_message.size();
        GiveSpare(std::move(sending_message));
        if (ec) {
          write_failed = true;
          write_ec = ec;
          sending = false;
          outbox.clear();
          outbox_bytes = 0;
        }
        // A waiting writer wakes once half the queue is sent, not for every message.
        wake = ec || (writer_waiting && outbox_bytes <= write_behind / 2);
      }
      if (wake) write_cv.notify_all();
      if (!ec) return SendNext();
      if (flush_then_drop) DropOnIoThread();
    });
  }

  // Under stream_mu.
  crypto::Bytes TakeSpare() {
    if (spare.empty()) return {};
    crypto::Bytes out = std::move(spare.back());
    spare.pop_back();
    spare_bytes -= out.capacity();
    return out;
  }
  void GiveSpare(crypto::Bytes bytes) {
    if (spare_bytes + bytes.capacity() > std::min(kSpareBytes, write_behind)) return;
    spare_bytes += bytes.capacity();
    spare.push_back(std::move(bytes));
  }

  void WakePingers() {
    std::lock_guard lock(pong_mu);
    pong_cv.notify_all();
  }

  Error Failure(const ErrorCode& ec, std::string_view operation) const {
    if (timed_out.load()) return ssh::StreamTimeoutError();
    if (closed.load()) return ssh::ClosedStreamError();
    if (ec == websocket::error::closed || ec == asio::error::eof ||
        ec == ssl::error::stream_truncated) {
      return EofError();
    }
    if (ec == websocket::error::message_too_big) {
      return Error("websocket: read limit exceeded");
    }
    if (ec.category() == boost::system::system_category() && ec.value() != 0) {
      return SystemError(ec.value(), operation);
    }
    return Error(Sprintf("%s: %s", operation, ec.message()));
  }

  // Runs `start` on the I/O thread, giving it the completion to fill; waits for it.
  template <typename Start>
  std::shared_ptr<Completion> Run(Start start) {
    auto completion = std::make_shared<Completion>();
    asio::post(io, [this, completion, start = std::move(start)]() mutable {
      if (closed.load()) {
        completion->Finish(asio::error::operation_aborted);
        return;
      }
      start(completion);
    });
    completion->Wait();
    return completion;
  }

  // The opening sequence, step by step on the I/O thread.
  void StartDial(const std::shared_ptr<Completion>& completion, const Endpoint& endpoint,
                 websocket::response_type& response, const DialOptions& options) {
    resolver.async_resolve(
        endpoint.host, endpoint.port,
        [this, completion, &endpoint, &response, &options](ErrorCode ec,
                                                           tcp::resolver::results_type hits) {
          if (ec || closed.load())
            return completion->Finish(ec ? ec : asio::error::operation_aborted);
          if (!options.local_address.empty()) {
            // Connect from the given address: to the first address found only.
            ErrorCode bind_error;
            const auto local = asio::ip::make_address(options.local_address, bind_error);
            auto& socket = beast::get_lowest_layer(ws);
            const tcp::endpoint remote = hits.begin()->endpoint();
            if (!bind_error) socket.open(remote.protocol(), bind_error);
            if (!bind_error) socket.bind(tcp::endpoint(local, 0), bind_error);
            if (bind_error) return completion->Finish(bind_error);
          }
          Connect(completion, endpoint, response, hits, !options.local_address.empty());
        });
  }

  void Connect(const std::shared_ptr<Completion>& completion, const Endpoint& endpoint,
               websocket::response_type& response, const tcp::resolver::results_type& hits,
               bool bound) {
    auto on_connected = [this, completion, &endpoint, &response](ErrorCode ec2) {
      if (ec2 || closed.load()) {
        return completion->Finish(ec2 ? ec2 : asio::error::operation_aborted);
      }
      ErrorCode ignored;
      beast::get_lowest_layer(ws).set_option(tcp::no_delay(true), ignored);
      if (!crypto::PrepareTlsClient(ws.next_layer().native_handle(), endpoint.host)) {
        return completion->Finish(asio::error::invalid_argument);
      }
      ws.next_layer().async_handshake(
          TlsStream<tcp::socket>::Side::kClient,
          [this, completion, &endpoint, &response](ErrorCode ec3) {
            if (ec3 || closed.load()) {
              return completion->Finish(ec3 ? ec3 : asio::error::operation_aborted);
            }
            ws.async_handshake(response, endpoint.host_header, endpoint.target,
                               [completion](ErrorCode ec4) { completion->Finish(ec4); });
          });
    };
    if (bound) {
      beast::get_lowest_layer(ws).async_connect(hits.begin()->endpoint(), on_connected);
    } else {
      asio::async_connect(beast::get_lowest_layer(ws), hits,
                          [on_connected](ErrorCode ec, const tcp::endpoint&) { on_connected(ec); });
    }
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Context& ctx, std::string_view url,
                                                   RefusedUpgrade* refused,
                                                   const DialOptions& options) {
  auto endpoint = ParseUrl(url);
  if (!endpoint) return endpoint.error();

  auto impl = std::make_unique<Impl>();
  ErrorCode ec;
  impl->tls.set_default_verify_paths(ec);
  if (ec) return Errorf("tls: %s", ec.message());
  SSL_CTX_set_min_proto_version(impl->tls.native_handle(), TLS1_2_VERSION);

  impl->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                      websocket::stream_base::none(), false});
  impl->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(boost::beast::http::field::user_agent, "tovix");
  }));
  impl->ws.write_buffer_bytes(kWriteBufferBytes);
  Impl* raw = impl.get();
  impl->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard lock(raw->pong_mu);
    ++raw->pongs;
    raw->pong_cv.notify_all();
  });

  websocket::response_type response;
  std::shared_ptr<Completion> completion;
  {
    Context::Registration stop = ctx.on_done([raw] { raw->Close(); });
    completion = raw->Run(
        [&](const std::shared_ptr<Completion>& c) { raw->StartDial(c, *endpoint, response, options); });
  }
  if (auto err = ctx.err()) return *err;
  if (completion->ec) {
    if (completion->ec == websocket::error::upgrade_declined && refused != nullptr) {
      refused->status = static_cast<int>(response.result_int());
      auto header = response.find(boost::beast::http::field::retry_after);
      if (header != response.end()) refused->retry_after = std::string(header->value());
    }
    if (completion->ec == websocket::error::upgrade_declined) {
      return Errorf("websocket: bad handshake (HTTP status %d)",
                    static_cast<int>(response.result_int()));
    }
    return raw->Failure(completion->ec, "dial");
  }
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

void WebSocket::SetReadLimit(std::size_t bytes) {
  Impl* impl = impl_.get();
  impl->Run([impl, bytes](const std::shared_ptr<Completion>& c) {
    impl->ws.read_message_max(bytes);
    c->Finish({});
  });
}

Result<Message> WebSocket::ReadMessage() {
  Impl* impl = impl_.get();
  std::lock_guard lock(impl->read_mu);
  impl->message_buffer.clear();
  auto c = impl->Run([impl](const std::shared_ptr<Completion>& done) {
    impl->ws.async_read(impl->message_buffer, [impl, done](ErrorCode ec, std::size_t n) {
      done->Finish(ec, n, impl->ws.got_text(), true);
    });
  });
  if (c->ec) return impl->Failure(c->ec, "read");
  Message message;
  message.type = c->text ? MessageType::kText : MessageType::kBinary;
  const auto data = impl->message_buffer.cdata();
  const auto* bytes = static_cast<const std::uint8_t*>(data.data());
  message.data.assign(bytes, bytes + data.size());
  impl->message_buffer.clear();
  return message;
}

Result<MessagePart> WebSocket::ReadSome(crypto::MutableByteView out) {
  Impl* impl = impl_.get();
  std::lock_guard lock(impl->read_mu);
  auto c = impl->Run([impl, out](const std::shared_ptr<Completion>& done) {
    impl->ws.async_read_some(asio::buffer(out.data(), out.size()),
                             [impl, done](ErrorCode ec, std::size_t n) {
                               done->Finish(ec, n, impl->ws.got_text(), impl->ws.is_message_done());
                             });
  });
  if (c->ec) return impl->Failure(c->ec, "read");
  return MessagePart{c->bytes, c->text ? MessageType::kText : MessageType::kBinary,
                     c->message_done};
}

Result<void> WebSocket::Write(MessageType type, crypto::ByteView data) {
  Impl* impl = impl_.get();
  std::lock_guard lock(impl->write_mu);
  auto c = impl->Run([impl, type, data](const std::shared_ptr<Completion>& done) {
    impl->ws.binary(type == MessageType::kBinary);
    impl->ws.async_write(asio::buffer(data.data(), data.size()),
                         [done](ErrorCode ec, std::size_t n) { done->Finish(ec, n); });
  });
  if (c->ec) return impl->Failure(c->ec, "write");
  return Ok();
}

void WebSocket::StartStreaming(std::size_t read_ahead, std::size_t write_behind,
                               std::chrono::steady_clock::duration flush_limit) {
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->stream_mu);
    impl->streaming = true;
    impl->read_ahead = std::max<std::size_t>(1, read_ahead);
    impl->write_behind = std::max<std::size_t>(1, write_behind);
    impl->flush_limit = flush_limit;
  }
  asio::post(impl->io, [impl] {
    if (!impl->closed.load()) impl->StartRead();
  });
}

Result<std::size_t> WebSocket::ReadStream(crypto::MutableByteView out) {
  Impl* impl = impl_.get();
  std::lock_guard one_reader(impl->read_mu);
  std::unique_lock lock(impl->stream_mu);
  impl->read_cv.wait(lock, [&] {
    return impl->inbox_bytes > 0 || impl->read_failed || impl->closed.load();
  });
  if (impl->closed.load()) return impl->Failure({}, "read");
  if (impl->inbox_bytes == 0) {
    if (impl->read_text) {
      lock.unlock();
      Close();
      return Error("websocket: unexpected text message in the stream");
    }
    return impl->Failure(impl->read_ec, "read");
  }
  // The bytes taken stay where they are until inbox_bytes shrinks: copied unlocked.
  const std::size_t ring = impl->read_ahead;
  const std::size_t head = impl->inbox_head;
  const std::size_t copied = std::min(out.size(), impl->inbox_bytes);
  const std::uint8_t* base = impl->inbox.get();
  lock.unlock();
  const std::size_t first = std::min(copied, ring - head);
  std::copy_n(base + head, first, out.begin());
  std::copy_n(base, copied - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  lock.lock();
  impl->inbox_head = (head + copied) % ring;
  impl->inbox_bytes -= copied;
  // A paused reader resumes once half the read-ahead is taken, not for every piece.
  const bool resume = impl->reader_paused && impl->inbox_bytes <= impl->read_ahead / 2;
  if (resume) impl->reader_paused = false;
  lock.unlock();
  if (resume) asio::post(impl->io, [impl] { impl->StartRead(); });
  return copied;
}

Result<void> WebSocket::WriteStream(crypto::ByteView data) {
  Impl* impl = impl_.get();
  std::unique_lock lock(impl->stream_mu);
  impl->writer_waiting = true;
  impl->write_cv.wait(lock, [&] {
    return impl->outbox_bytes < impl->write_behind || impl->write_failed || impl->closed.load();
  });
  impl->writer_waiting = false;
  if (impl->closed.load()) return impl->Failure({}, "write");
  if (impl->write_failed) return impl->Failure(impl->write_ec, "write");
  crypto::Bytes message = impl->TakeSpare();
  message.assign(data.begin(), data.end());
  impl->outbox.push_back(std::move(message));
  impl->outbox_bytes += data.size();
  const bool start = !impl->sending;
  impl->sending = true;
  lock.unlock();
  if (start) asio::post(impl->io, [impl] { impl->SendNext(); });
  return Ok();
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
  auto c = impl->Run([impl](const std::shared_ptr<Completion>& done) {
    impl->ws.async_ping({}, [done](ErrorCode ec) { done->Finish(ec); });
  });
  if (c->ec) return impl->Failure(c->ec, "ping");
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
    if (deadline == Deadline::max()) {
      impl->deadline_timer.cancel();
      return;
    }
    impl->deadline_timer.expires_at(deadline);
    impl->deadline_timer.async_wait([impl](ErrorCode ec) {
      if (ec) return;  // replaced or cancelled
      impl->timed_out.store(true);
      impl->closed.store(true);
      impl->DropOnIoThread();
      impl->WakePingers();
    });
  });
}

void WebSocket::Close() {
  impl_->Close();
}

}  // namespace tovix::tunnel
