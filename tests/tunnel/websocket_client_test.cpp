// The WebSocket client against a raw server written here (blocking OpenSSL on 127.0.0.1),
// which sends exactly the bytes a test gives it: the opening handshake's checks, frames
// that arrive with the upgrade response, fragments with a control frame between them,
// masked or oversized frames, a close mid-stream, and bulk traffic both ways through the
// read-ahead ring and the write-behind queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "common/test_pki.h"
#include "ssh/stream.h"
#include "tunnel/websocket.h"
#include "tunnel/ws_frame.h"

namespace tovix::tunnel {
namespace {

using namespace std::chrono_literals;
using ws::Opcode;
using tovix::testing::TestPki;

// A server frame (unmasked), or a masked one when `mask` is given.
std::string Frame(bool fin, Opcode opcode, std::string_view payload,
                  const ws::Mask* mask = nullptr) {
  std::uint8_t header[ws::kMaxHeaderBytes];
  const std::size_t n = ws::EncodeHeader(fin, opcode, payload.size(), mask, header);
  std::string out(reinterpret_cast<const char*>(header), n);
  std::string body(payload);
  if (mask != nullptr) {
    ws::ApplyMask(reinterpret_cast<std::uint8_t*>(body.data()), body.size(), *mask, 0);
  }
  return out + body;
}

std::string CloseFrame(std::uint16_t code) {
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return Frame(true, Opcode::kClose, std::string_view(payload, 2));
}

struct ClientFrame {
  Opcode opcode = Opcode::kBinary;
  bool fin = false;
  ws::Mask mask{};
  std::string payload;  // unmasked
};

// One accepted connection, spoken by hand.
class Peer {
 public:
  Peer(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }

  bool ReadExact(void* into, std::size_t n) {
    auto* at = static_cast<std::uint8_t*>(into);
    while (n > 0) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, at, n, &got) != 1) return false;
      at += got;
      n -= got;
    }
    return true;
  }

  // The request head; false when the connection ended first.
  bool ReadRequest() {
    while (request.find("\r\n\r\n") == std::string::npos) {
      char c = 0;
      if (!ReadExact(&c, 1) || request.size() > 8192) return false;
      request.push_back(c);
    }
    return true;
  }

  std::optional<std::string> Header(std::string name) const {
    name = "\r\n" + name + ": ";
    const std::size_t at = request.find(name);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + name.size();
    return request.substr(from, request.find("\r\n", from) - from);
  }

  std::string Upgrade(std::string accept = {}) const {
    if (accept.empty()) accept = ws::AcceptKey(Header("Sec-WebSocket-Key").value_or(""));
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
  }

  // The client's next frame; it must be masked.
  std::optional<ClientFrame> ReadFrame() {
    std::uint8_t head[ws::kMaxHeaderBytes];
    if (!ReadExact(head, 2)) return std::nullopt;
    const std::size_t length = head[1] & 0x7f;
    const std::size_t rest = (length == 126 ? 2 : length == 127 ? 8 : 0) + 4;
    if (!ReadExact(head + 2, rest)) return std::nullopt;
    ws::FrameHeader header;
    if (ws::ParseHeader(head, 2 + rest, true, header) != ws::HeaderStatus::kOk) {
      ADD_FAILURE() << "the client sent a bad frame header";
      return std::nullopt;
    }
    ClientFrame frame{header.opcode, header.fin, header.mask, {}};
    frame.payload.resize(header.payload_size);
    if (!ReadExact(frame.payload.data(), frame.payload.size())) return std::nullopt;
    ws::ApplyMask(reinterpret_cast<std::uint8_t*>(frame.payload.data()), frame.payload.size(),
                  header.mask, 0);
    return frame;
  }

  // Waits for the client to drop or end the connection (a read sees no more bytes);
  // false when bytes came instead or the wait timed out.
  bool Ended() {
    pollfd readable{fd_, POLLIN, 0};
    if (SSL_pending(ssl_) == 0 && poll(&readable, 1, 10000) != 1) return false;
    std::uint8_t byte = 0;
    std::size_t got = 0;
    return SSL_read_ex(ssl_, &byte, 1, &got) != 1;
  }

  std::string request;

 private:
  SSL* ssl_;
  int fd_;
};

// Serves one connection on 127.0.0.1 with `script`, on its own thread.
class RawServer {
 public:
  RawServer(const TestPki& pki, std::function<void(Peer&)> script) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, pki.cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, pki.key_file.c_str(), SSL_FILETYPE_PEM);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] { Serve(script); });
  }
  ~RawServer() {
    Join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }

  // Waits until the script has run (the client must have ended the connection, or never
  // connected); what the script recorded may be read after this.
  void Join() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/v2/test"; }

 private:
  void Serve(const std::function<void(Peer&)>& script) {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    timeval limit{20, 0};  // a stuck exchange ends the test instead of hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      Peer peer(ssl, fd);
      if (peer.ReadRequest()) script(peer);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class WebSocketClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The raw server writes through OpenSSL's socket layer: a client that dropped the
    // connection must fail its write, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    pki_ = TestPki::Create().release();
    if (pki_ != nullptr) setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() { delete pki_; }
  void SetUp() override { ASSERT_NE(pki_, nullptr) << "cannot make the test certificates"; }

  // Dials the server, bounded in time.
  Result<std::unique_ptr<WebSocket>> Dial(const RawServer& server,
                                          RefusedUpgrade* refused = nullptr) {
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    auto ws = WebSocket::Dial(ctx, server.url(), refused);
    if (ws) (*ws)->SetDeadline(std::chrono::steady_clock::now() + 20s);
    return ws;
  }

  static inline TestPki* pki_ = nullptr;
};

struct UpgradeCase {
  std::string name;
  std::function<std::string(const Peer&)> response;
  std::string error;  // empty: accepted
  int refused_status = 0;
  std::string retry_after;
};

const std::string kChallenge(32, 'c');

std::vector<UpgradeCase> UpgradeCases() {
  return {
      // The first frames share the response's TLS record: they must not be lost.
      {"frames right after the 101",
       [](const Peer& p) { return p.Upgrade() + Frame(true, Opcode::kBinary, kChallenge) +
                                   Frame(true, Opcode::kText, "ready"); },
       "", 0, ""},
      {"wrong accept key",
       [](const Peer& p) { return p.Upgrade(ws::AcceptKey("AAAAAAAAAAAAAAAAAAAAAA==")); },
       "websocket: bad handshake (wrong Sec-WebSocket-Accept)", 0, ""},
      {"no upgrade header",
       [](const Peer& p) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                ws::AcceptKey(p.Header("Sec-WebSocket-Key").value_or("")) + "\r\n\r\n";
       },
       "websocket: bad handshake (not an upgrade to WebSocket)", 0, ""},
      {"refused with a delay",
       [](const Peer&) {
         return std::string("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 7\r\n"
                            "Content-Length: 4\r\n\r\nslow");
       },
       "websocket: bad handshake (HTTP status 429)", 429, "7"},
      {"endless header",
       [](const Peer&) { return "HTTP/1.1 101 OK\r\nX: " + std::string(20000, 'x'); },
       "websocket: handshake response too long", 0, ""},
  };
}

TEST_F(WebSocketClientTest, TheUpgradeIsCheckedAndBytesAfterItAreKept) {
  for (const UpgradeCase& c : UpgradeCases()) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> seen;
    RawServer server(*pki_, [&](Peer& peer) {
      for (const char* name : {"Host", "Upgrade", "Connection", "Sec-WebSocket-Version",
                               "User-Agent", "Sec-WebSocket-Key"}) {
        seen[name] = peer.Header(name).value_or("(none)");
      }
      seen["line"] = peer.request.substr(0, peer.request.find("\r\n"));
      peer.Send(c.response(peer));
      peer.Ended();  // holds the connection until the client is done with it
    });
    RefusedUpgrade refused;
    auto ws = Dial(server, &refused);
    EXPECT_EQ(refused.status, c.refused_status);
    EXPECT_EQ(refused.retry_after, c.retry_after);
    if (c.error.empty()) {
      ASSERT_TRUE(ws) << ws.error().text();
      (*ws)->SetReadLimit(1024);
      auto first = (*ws)->ReadMessage();
      ASSERT_TRUE(first) << first.error().text();
      EXPECT_EQ(first->type, MessageType::kBinary);
      EXPECT_EQ(std::string(first->data.begin(), first->data.end()), kChallenge);
      auto second = (*ws)->ReadMessage();
      ASSERT_TRUE(second) << second.error().text();
      EXPECT_EQ(second->type, MessageType::kText);
      EXPECT_EQ(std::string(second->data.begin(), second->data.end()), "ready");
      (*ws)->Close();
    } else {
      ASSERT_FALSE(ws);
      EXPECT_EQ(ws.error().text(), c.error);
    }
    server.Join();
    EXPECT_EQ(seen["line"], "GET /v2/test HTTP/1.1");
    EXPECT_EQ(seen["Host"], "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen["Upgrade"], "websocket");
    EXPECT_EQ(seen["Connection"], "Upgrade");
    EXPECT_EQ(seen["Sec-WebSocket-Version"], "13");
    EXPECT_EQ(seen["User-Agent"], "tovix");
    EXPECT_TRUE(ws::ValidKey(seen["Sec-WebSocket-Key"])) << seen["Sec-WebSocket-Key"];
  }
}

TEST_F(WebSocketClientTest, FragmentsPingsAndMasks) {
  std::vector<ClientFrame> got;
  RawServer server(*pki_, [&](Peer& peer) {
    // A text message in three fragments with a ping and an empty fragment between them.
    peer.Send(peer.Upgrade() + Frame(false, Opcode::kText, "ab") + Frame(true, Opcode::kPing, "p!") +
              Frame(false, Opcode::kContinuation, "") + Frame(true, Opcode::kContinuation, "cd") +
              Frame(true, Opcode::kBinary, ""));
    for (int i = 0; i < 4; ++i) {  // the pong, two messages, a ping
      auto frame = peer.ReadFrame();
      if (!frame) break;
      got.push_back(*frame);
      if (frame->opcode == Opcode::kPing) peer.Send(Frame(true, Opcode::kPong, frame->payload));
    }
    peer.Ended();
  });
  auto ws = Dial(server);
  ASSERT_TRUE(ws) << ws.error().text();
  auto message = (*ws)->ReadMessage();
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(message->type, MessageType::kText);
  EXPECT_EQ(std::string(message->data.begin(), message->data.end()), "abcd");
  // An empty message is a message too.
  crypto::Bytes buffer(8);
  auto empty = (*ws)->ReadSome(buffer);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->size, 0u);
  EXPECT_TRUE(empty->message_done);

  const std::string big(70000, 'z');  // a 64-bit length
  ASSERT_TRUE((*ws)->Write(MessageType::kBinary, crypto::AsBytes(std::string_view("one"))));
  ASSERT_TRUE((*ws)->Write(MessageType::kText, crypto::AsBytes(std::string_view(big))));
  // The pong is seen while a read is pending.
  auto reading = std::async(std::launch::async, [&] { return (*ws)->ReadMessage(); });
  EXPECT_TRUE((*ws)->Ping(10s));
  (*ws)->Close();
  reading.wait();
  // A deadline set after the close does not hold the connection's end.
  (*ws)->SetDeadline(std::chrono::steady_clock::now() + 60s);
  auto gone = std::async(std::launch::async, [&] { ws->reset(); });
  EXPECT_EQ(gone.wait_for(20s), std::future_status::ready) << "the end waited for the deadline";
  server.Join();

  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].opcode, Opcode::kPong);
  EXPECT_EQ(got[0].payload, "p!");
  EXPECT_EQ(got[1].opcode, Opcode::kBinary);
  EXPECT_EQ(got[1].payload, "one");
  EXPECT_EQ(got[2].opcode, Opcode::kText);
  EXPECT_EQ(got[2].payload, big);
  EXPECT_EQ(got[3].opcode, Opcode::kPing);
  for (const ClientFrame& frame : got) EXPECT_TRUE(frame.fin);
  // A fresh mask per frame.
  EXPECT_NE(got[0].mask, got[1].mask);
  EXPECT_NE(got[1].mask, got[2].mask);
  EXPECT_NE(got[2].mask, got[3].mask);
}

TEST_F(WebSocketClientTest, ABreachFailsTheReadAndDropsTheConnection) {
  const ws::Mask mask = {1, 2, 3, 4};
  struct Case {
    std::string name;
    std::string frames;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"masked frame", Frame(true, Opcode::kBinary, "hi", &mask), "websocket: masked frame"},
      {"over the read limit", Frame(true, Opcode::kBinary, std::string(2000, 'x')),
       "websocket: read limit exceeded"},
      {"over the limit in fragments",
       Frame(false, Opcode::kBinary, std::string(1000, 'x')) +
           Frame(true, Opcode::kContinuation, std::string(100, 'x')),
       "websocket: read limit exceeded"},
      {"continuation without a message", Frame(true, Opcode::kContinuation, "x"),
       "websocket: continuation without a message"},
      {"reserved bit", std::string("\xc2\x01x", 3), "websocket: reserved bits set"},
      {"one-byte close", Frame(true, Opcode::kClose, "x"), "websocket: malformed close frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool dropped = false;
    std::unique_ptr<WebSocket> kept;  // not closed before the server saw the end
    {
      RawServer server(*pki_, [&](Peer& peer) {
        peer.Send(peer.Upgrade() + c.frames);
        dropped = peer.Ended();
      });
      auto ws = Dial(server);
      ASSERT_TRUE(ws) << ws.error().text();
      kept = std::move(*ws);
      kept->SetReadLimit(1024);
      auto message = kept->ReadMessage();
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error().text(), c.error);
      // Later calls fail too.
      EXPECT_FALSE(kept->ReadMessage());
      EXPECT_FALSE(kept->Write(MessageType::kBinary, crypto::AsBytes(std::string_view("x"))));
    }
    EXPECT_TRUE(dropped) << "the connection was not dropped";
  }
}

TEST_F(WebSocketClientTest, ACloseMidStreamEndsTheInputAfterWhatCameBefore) {
  const std::string big(5000, 'b');
  std::optional<ClientFrame> answer;
  RawServer server(*pki_, [&](Peer& peer) {
    // All in one piece: the stream's first message is larger than the limit that holds
    // until "start" has been read.
    peer.Send(peer.Upgrade() + Frame(true, Opcode::kText, "start") +
              Frame(true, Opcode::kBinary, big) + Frame(true, Opcode::kBinary, "world") +
              CloseFrame(ws::kCloseNormal) + Frame(true, Opcode::kBinary, "after the close"));
    answer = peer.ReadFrame();
    peer.Ended();
  });
  auto ws = Dial(server);
  ASSERT_TRUE(ws) << ws.error().text();
  (*ws)->SetReadLimit(1024);
  auto start = (*ws)->ReadMessage();
  ASSERT_TRUE(start) << start.error().text();
  (*ws)->SetReadLimit(0);
  (*ws)->StartStreaming(1 << 20, 1 << 20, 2s);
  std::string got;
  crypto::Bytes buffer(4);
  Result<std::size_t> n = std::size_t{0};
  while ((n = (*ws)->ReadStream(buffer))) got.append(buffer.begin(), buffer.begin() + *n);
  EXPECT_EQ(got, big + "world");
  EXPECT_EQ(n.error().text(), EofError().text());
  // No data frame may follow our close frame.
  EXPECT_FALSE((*ws)->WriteStream(crypto::AsBytes(std::string_view("late"))));
  (*ws)->Close();
  ws->reset();
  server.Join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->opcode, Opcode::kClose);
  EXPECT_EQ(answer->payload, std::string("\x03\xe8", 2));
}

// Traffic for the bulk test, from a fixed seed.
struct Traffic {
  std::string down;         // server to client: the payload
  std::string down_frames;  // and its frames, pings among them, a close at the end
  int pings = 0;
  std::string up;  // client to server: the payload
  std::vector<std::string> up_messages;

  Traffic() {
    std::mt19937 random(7);
    auto bytes = [&](std::size_t size) {
      std::string payload(size, '\0');
      for (char& c : payload) c = static_cast<char>(random());
      return payload;
    };
    auto add = [&](std::size_t size) {
      const std::string payload = bytes(size);
      down += payload;
      down_frames += Frame(true, Opcode::kBinary, payload);
    };
    // More empty messages than the ring holds headers: they must not hold it.
    for (int i = 0; i < 100000; ++i) add(0);
    // Large frames (16- and 64-bit lengths) between runs of tiny ones and pings, dense
    // with headers: the ring's end falls inside a header or a control frame now and then.
    while (down.size() < (3u << 20)) {
      add(std::uniform_int_distribution<std::size_t>(100, 90000)(random));
      for (int i = 0; i < 2000; ++i) {
        add(random() % 4);
        if (random() % 64 == 0) {
          down_frames += Frame(true, Opcode::kPing, std::string(random() % 126, 'p'));
          ++pings;
        }
      }
    }
    down_frames += CloseFrame(ws::kCloseNormal);
    while (up.size() < (2u << 20)) {
      up_messages.push_back(bytes(std::uniform_int_distribution<std::size_t>(1, 100000)(random)));
      up += up_messages.back();
    }
  }
};

// Bulk traffic both ways in stream mode: messages of every size (empty ones and pings
// among them) through a small ring; the reader takes odd amounts; the writer's frames
// leave batched.
TEST_F(WebSocketClientTest, StreamModeCarriesBulkBothWaysIntact) {
  const Traffic traffic;
  const std::string& down = traffic.down;
  const std::string& up = traffic.up;
  const std::string& down_frames = traffic.down_frames;
  const std::vector<std::string>& up_messages = traffic.up_messages;
  const int pings = traffic.pings;

  std::string received_up;
  int pongs = 0;
  bool closed_back = false;
  RawServer server(*pki_, [&](Peer& peer) {
    // One SSL object is not for two threads: first all that comes up, then all down (the
    // close last, so that it ends nothing the client still writes).
    peer.Send(peer.Upgrade() + Frame(true, Opcode::kText, "start"));
    while (received_up.size() < up.size()) {
      auto frame = peer.ReadFrame();
      if (!frame) return;
      if (frame->opcode == Opcode::kBinary) received_up += frame->payload;
    }
    peer.Send(down_frames);
    while (auto frame = peer.ReadFrame()) {
      if (frame->opcode == Opcode::kPong) ++pongs;
      if (frame->opcode == Opcode::kClose) {
        closed_back = true;
        break;
      }
    }
  });
  auto ws = Dial(server);
  ASSERT_TRUE(ws) << ws.error().text();
  auto start = (*ws)->ReadMessage();
  ASSERT_TRUE(start) << start.error().text();
  (*ws)->StartStreaming(128 * 1024, 256 * 1024, 5s);

  auto writer = std::async(std::launch::async, [&]() -> Result<void> {
    for (const std::string& message : up_messages) {
      if (auto ok = (*ws)->WriteStream(crypto::AsBytes(std::string_view(message))); !ok) return ok;
    }
    return Ok();
  });
  std::string received_down;
  crypto::Bytes buffer(100003);
  std::size_t piece = 1;
  for (;;) {
    piece = piece * 7 % buffer.size() + 1;
    auto n = (*ws)->ReadStream(crypto::MutableByteView(buffer).first(piece));
    if (!n) {
      EXPECT_EQ(n.error().text(), EofError().text());
      break;
    }
    received_down.append(buffer.begin(), buffer.begin() + *n);
  }
  auto wrote = writer.get();
  EXPECT_TRUE(wrote) << wrote.error().text();
  EXPECT_TRUE(received_down == down) << received_down.size() << " of " << down.size();
  (*ws)->Close();
  ws->reset();  // waits for the flush
  server.Join();
  EXPECT_TRUE(received_up == up) << received_up.size() << " of " << up.size();
  EXPECT_EQ(pongs, pings);
  EXPECT_TRUE(closed_back);
}

}  // namespace
}  // namespace tovix::tunnel
