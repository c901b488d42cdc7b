/*
 * Answers HTTPS requests on a loopback port with routes the tests set, and builds the zips and
 * files those routes serve. One thread accepts connections and gives each to a worker, which
 * handshakes, reads one request, records it, copies the matching route and sends one reply.
 * Routes, recorded requests, worker threads and descriptors share one mutex, so a test can change
 * a route while the server runs. Shutdown depends on its order: free held replies, wake and join
 * the acceptor, then shut the sockets and join the workers.
 */
#include "updater/https_fixture.h"

#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <condition_variable>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/encoding.h"
#include "crypto/hash.h"

namespace tovix::updater::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;


}  // namespace


struct HttpsServer::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::atomic<bool> stopping{false};
  Signal released;
  std::thread accept_thread;
  std::mutex mu;  // guards the members below
  std::map<std::string, Route> routes;
  std::vector<SeenRequest> seen;
  std::vector<std::thread> workers;
  std::vector<int> connections;
  std::condition_variable request_seen;

  void AcceptLoop() {
    while (!stopping.load()) {
      tcp::socket socket(io);
      ErrorCode ec;
      acceptor.accept(socket, ec);
      if (ec || stopping.load()) return;
      // The descriptor is noted before the socket moves into its worker, because Stop needs it to
      // wake a worker blocked in a read or write.
      std::lock_guard lock(mu);
      connections.push_back(socket.native_handle());
      workers.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }

  template <typename Response>
  void Send(ssl::stream<tcp::socket>& stream, Response& response, bool hold) {
    ErrorCode ec;
    if (hold) {
      // A held reply sends its header and none of its body, then blocks until Stop closes the
      // signal, so the client is left waiting mid-response.
      http::response_serializer<typename Response::body_type> serializer(response);
      http::write_header(stream, serializer, ec);
      released.wait();
      return;
    }
    http::write(stream, response, ec);
  }

  void Serve(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    ErrorCode ec;
    stream.handshake(ssl::stream_base::server, ec);
    // A client that rejects the certificate ends here, before anything is recorded, so it leaves
    // no entry in the seen requests.
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    Route route;
    route.status = 404;
    route.body = "not found";
    {
      // Recording and lookup share one lock, but the route is copied out, so a slow or held reply
      // does not block Set or Requests.
      std::lock_guard lock(mu);
      SeenRequest seen_request{.target = std::string(request.target()), .headers = {}};
      for (const auto& field : request) {
        std::string name(field.name_string());
        // tolower is undefined for negative values, hence the cast through unsigned char. If a
        // header is repeated, its last value wins.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen_request.headers[name] = std::string(field.value());
      }
      seen.push_back(std::move(seen_request));
      // Waiters are told before the reply is sent, so a test can act while a held request is still
      // open.
      request_seen.notify_all();
      auto found = routes.find(std::string(request.target()));
      if (found != routes.end()) route = found->second;
    }
    if (!route.file.empty()) {
      http::response<http::file_body> response{static_cast<http::status>(route.status), 11};
      response.body().open(route.file.c_str(), beast::file_mode::scan, ec);
      if (ec) return;
      response.prepare_payload();
      Send(stream, response, route.hold);
    } else {
      http::response<http::string_body> response{static_cast<http::status>(route.status), 11};
      response.body() = route.body;
      if (route.chunked) {
        response.chunked(true);
      } else if (route.hold) {
        // Promises 1000 bytes more than the body has: "partial" (7 bytes) is announced as 1007, so
        // the client keeps expecting data.
        response.content_length(route.body.size() + 1000);
      } else {
        response.prepare_payload();
      }
      Send(stream, response, route.hold);
    }
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }
};

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The threads use a raw pointer to Impl, so they must be joined before impl_ is freed.
HttpsServer::~HttpsServer() { Stop(); }

std::unique_ptr<HttpsServer> HttpsServer::Start(const TestPki& pki) {
  auto impl = std::make_unique<Impl>();
  impl->tls.use_certificate_chain_file(pki.cert_file);
  impl->tls.use_private_key_file(pki.key_file, ssl::context::pem);
  // Port 0 lets the system pick a free port, which is read back after the bind. Listening starts
  // before the thread does, so a client may connect as soon as Start returns.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol());
  impl->acceptor.bind(endpoint);
  impl->acceptor.listen();
  impl->port = impl->acceptor.local_endpoint().port();
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

void HttpsServer::Stop() {
  // The exchange lets the destructor follow an explicit Stop, since joining the same thread twice
  // would throw.
  if (impl_->stopping.exchange(true)) return;
  impl_->released.close();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Once the acceptor has ended, no more workers or descriptors can be added, so the lists taken
  // below are complete.
  impl_->accept_thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->connections) ::shutdown(fd, SHUT_RDWR);
    // Workers lock mu while serving, so they are moved out and joined without it; joining under
    // the lock could deadlock.
    workers = std::move(impl_->workers);
  }
  for (std::thread& worker : workers) worker.join();
}

void HttpsServer::Set(const std::string& path, Route route) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(route);
}

std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

std::string HttpsServer::Url(const std::string& path) const { return origin() + path; }

std::vector<SeenRequest> HttpsServer::Requests() {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

bool HttpsServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Counts from the server's start, not from this call, so a caller waiting for a new request
  // passes the current count plus one.
  return impl_->request_seen.wait_for(lock, timeout, [&] { return impl_->seen.size() >= count; });
}

bool MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return false;
  for (const ZipEntry& entry : entries) {
    zip_int64_t index = -1;
    if (S_ISDIR(entry.mode)) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // libzip does not copy the data here, so entries must stay alive until zip_close reads them.
      zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      if (source == nullptr) break;
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      if (index < 0) {
        // The archive owns the source only after a successful add; on failure it must be freed
        // here.
        zip_source_free(source);
        break;
      }
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    }
    if (index < 0) break;
    const auto at = static_cast<zip_uint64_t>(index);
    if (entry.store_dos) {
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, 0);
    } else {
      // Unix mode bits sit in the upper 16 bits: S_IFREG | 0755 is 0x81ED and is stored as
      // 0x81ED0000.
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(entry.mode) << 16);
    }
  }
  // A break above leaves the count short, and so does a repeated name, which overwrites the
  // earlier entry. Either way the archive is dropped unwritten.
  if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(entries.size())) {
    zip_discard(archive);
    return false;
  }
  return zip_close(archive) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The inner block closes the stream, and so flushes the data, before chmod sets the mode
// regardless of the umask.
void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << data; }
  ::chmod(path.c_str(), mode);
}

std::string FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  crypto::Sha256Hasher hasher;
  std::vector<char> buffer(1 << 20);
  while (in) {
    // The last short read sets the fail bit but gcount still gives its bytes: 1.5 MiB is hashed as
    // 1048576 and then 524288 bytes. A file that can't be opened gives the hash of empty input.
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    hasher.Update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), got));
  }
  return crypto::HexEncode(hasher.Finish());
}

TempDir::TempDir() {
  char pattern[] = "/tmp/tovix-update-test-XXXXXX";
  // mkdtemp fills in the X characters in place. If it fails, path stays empty and the destructor
  // removes nothing.
  if (mkdtemp(pattern) != nullptr) path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

}  // namespace tovix::updater::testing
