// The updater's HTTP client. The only file of the module that includes Beast or OpenSSL.
//
// Each operation is started asynchronously and the io_context runs on the calling thread
// until it completes; cancellation posts a close of the socket into that io_context, so a
// blocked call ends at once with the context's error.
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "crypto/tls_client.h"
#include "updater/http.h"

namespace tovix::updater {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;

}  // namespace

// The state of one connection, from name lookup to the last body byte. Member order matters:
// `stream` and `resolver` are built on `io` and `tls`, so those come first and are destroyed after
// them.
struct HttpResponse::Impl {
  asio::io_context io{1};
  ssl::context tls{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream{io, tls};
  tcp::resolver resolver{io};
  bool use_tls = true;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  Context ctx;
  Context::Registration stop;  // last: unregistered before the rest goes away

  explicit Impl(Context context) : ctx(std::move(context)) {
    parser.body_limit(boost::none);
    // Beast caps a response body at 8 MB by default, which a larger download would exceed.
    stop = ctx.on_done([this] {
      // The callback may run on another thread, and sockets must not be touched by two threads at
      // once. Posting moves the close onto the thread that runs `io`; if none is running it, the
      // close waits for the next RunUntil.
      asio::post(io, [this] {
        ErrorCode ignored;
        resolver.cancel();
        stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream.next_layer().close(ignored);
      });
    });
  }

  // Runs the io_context on this thread until `finished` is set by the operation's handler.
  void RunUntil(const bool& finished) {
    // An io_context that has run out of work stays stopped, and run_one would then return 0 at
    // once without restart.
    io.restart();
    while (!finished) {
      if (io.run_one() == 0) break;
    }
  }

  Error Failure(const ErrorCode& ec, std::string_view operation) const {
    // The context comes first: a cancelled operation usually ends with an aborted-socket error,
    // which would hide the real cause. Callers also get here with an empty `ec` when the operation
    // succeeded but the context is done.
    if (auto err = ctx.err()) return *err;
    // Four ways for the peer to close early, including a TLS stream cut off without its closing
    // message, all become one unexpected-EOF error.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return Errorf("%s: %w", operation, UnexpectedEofError());
    }
    if (ec.category() == boost::system::system_category() && ec.value() != 0) {
      return SystemError(ec.value(), operation);
    }
    return Error(Sprintf("%s: %s", operation, ec.message()));
  }

  // Runs lookup, TCP connect and TLS handshake in turn. The handlers write to locals by reference,
  // so each step must complete before the next begins, and `finished` is reset before it is used
  // again.
  Result<void> Connect(const Address& address) {
    bool finished = false;
    ErrorCode result;
    tcp::resolver::results_type hits;
    resolver.async_resolve(address.host, address.port,
                           [&](ErrorCode ec, tcp::resolver::results_type found) {
                             result = ec;
                             hits = std::move(found);
                             finished = true;
                           });
    RunUntil(finished);
    if (result || ctx.is_done()) return Failure(result, "resolve");
    finished = false;
    // Tries the resolved endpoints in order until one accepts, so the result is an error only when
    // none does.
    asio::async_connect(stream.next_layer(), hits, [&](ErrorCode ec, const tcp::endpoint&) {
      result = ec;
      finished = true;
    });
    RunUntil(finished);
    if (result || ctx.is_done()) return Failure(result, "connect");
    if (!use_tls) return Ok();
    // Must come before the handshake, because the server name travels in the client's first
    // message.
    if (!crypto::PrepareTlsClient(stream.native_handle(), address.host)) {
      return Error("tls: cannot set the server name");
    }
    finished = false;
    stream.async_handshake(ssl::stream_base::client, [&](ErrorCode ec) {
      result = ec;
      finished = true;
    });
    RunUntil(finished);
    if (result || ctx.is_done()) return Failure(result, "tls handshake");
    return Ok();
  }

  template <typename Operation>
  ErrorCode OnStream(Operation operation) {
    bool finished = false;
    ErrorCode result;
    auto done = [&](ErrorCode ec, std::size_t) {
      result = ec;
      finished = true;
    };
    if (use_tls) {
      operation(stream, done);
    } else {
      operation(stream.next_layer(), done);
    }
    RunUntil(finished);
    return result;
  }

  Result<void> SendAndReadHeader(const Address& address, std::span<const HttpHeader> headers) {
    http::request<http::empty_body> request{http::verb::get, address.target, 11};
    // Uses the authority as written, so an explicit port and IPv6 brackets are kept, unlike in
    // `address.host`.
    request.set(http::field::host, address.authority);
    for (const HttpHeader& header : headers) request.set(header.name, header.value);
    ErrorCode ec = OnStream([&](auto& s, auto& done) { http::async_write(s, request, done); });
    if (ec || ctx.is_done()) return Failure(ec, "write request");
    // This read may take in the first body bytes too. They stay in `buffer`, so Read must go on
    // with the same buffer and parser.
    ec = OnStream(
        [&](auto& s, auto& done) { http::async_read_header(s, buffer, parser, done); });
    if (ec || ctx.is_done()) return Failure(ec, "read response");
    return Ok();
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return static_cast<int>(impl_->parser.get().result_int()); }

std::optional<std::uint64_t> HttpResponse::content_length() const {
  const auto length = impl_->parser.content_length();
  if (!length) return std::nullopt;
  return *length;
}

// Beast fills `out` until it is full or the body ends. With 100000 body bytes and room for 65536,
// the calls return 65536, then 34464, then 0. An empty `out` also returns 0, which is not the end
// of the body.
Result<std::size_t> HttpResponse::Read(std::span<std::uint8_t> out) {
  Impl& impl = *impl_;
  while (!impl.parser.is_done() && !out.empty()) {
    auto& body = impl.parser.get().body();
    // The parser moves these two forward as it stores bytes, so they are set again on each pass
    // and `body.size` ends up as the room left over.
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    const ErrorCode ec = impl.OnStream(
        [&](auto& s, auto& done) { http::async_read(s, impl.buffer, impl.parser, done); });
    // need_buffer only says that `out` is full while more body remains, so it counts as success.
    // If the context is done, bytes just read are dropped and the error is returned.
    if ((ec && ec != http::error::need_buffer) || impl.ctx.is_done()) {
      return impl.Failure(ec, "read body");
    }
    const std::size_t count = out.size() - body.size;
    if (count > 0) return count;
  }
  return std::size_t{0};
}

Result<std::unique_ptr<HttpResponse>> HttpGet(const Context& ctx, const Address& address,
                                              std::span<const HttpHeader> headers) {
  auto impl = std::make_unique<HttpResponse::Impl>(ctx);
  // Checked after the registration in the constructor, so a context that is already done ends here
  // before any network traffic.
  if (auto err = ctx.err()) return *err;
  impl->use_tls = address.scheme == "https";
  if (impl->use_tls) {
    ErrorCode ec;
    // Has to happen before Connect, whose handshake checks the server's certificate.
    impl->tls.set_default_verify_paths(ec);
    if (ec) return Errorf("tls: %s", ec.message());
  }
  if (auto connected = impl->Connect(address); !connected) return std::move(connected).error();
  if (auto sent = impl->SendAndReadHeader(address, headers); !sent) return std::move(sent).error();
  return std::make_unique<HttpResponse>(std::move(impl));
}

}  // namespace tovix::updater
