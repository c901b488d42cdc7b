// tovix-relay as an outsider meets it, and the stream's buffering: every accepted byte is
// delivered before a close, a dropped busy pair does not keep the relay from exiting,
// per-address caps leave room for honest clients, a stranger cannot spend a device's
// dials, connections that move to their device's thread keep their pairs and limits, and
// the client's read-ahead and write-behind stay bounded, flush on close and keep
// deadlines. Everything talks to 127.0.0.0/8 only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/signal.h"
#include "crypto/random.h"
#include "protocol/errors.h"
#include "protocol/identity.h"
#include "tunnel/client.h"
#include "tunnel/hand_peer.h"
#include "tunnel/relay_fixture.h"
#include "tunnel/websocket.h"
#include "tunnel/ws_frame.h"

namespace tovix::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HandPeer;
using testing::RelayProcess;
using testing::TestDevice;
using testing::TestPki;

// Limits that every test from 127.0.0.1 stays under, unless a test sets its own.
const std::vector<std::string> kGenerous = {
    "--upgrades-per-minute",         "100000", "--dials-per-minute",           "100000",
    "--dials-per-address-per-minute", "100000", "--max-connections-per-address", "10000",
    "--max-handshakes-per-address",   "10000",  "--max-hosts-per-address",       "10000"};

std::vector<std::string> With(std::vector<std::string> args) {
  std::vector<std::string> out = kGenerous;
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

crypto::Bytes Pattern(std::size_t size, std::uint8_t seed) {
  crypto::Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + seed);
  return data;
}

struct Pair {
  std::unique_ptr<ssh::Stream> host;
  std::unique_ptr<ssh::Stream> dialler;
};

// Registers a fresh host and dials it.
Pair Connect(const std::string& url) {
  const TestDevice host = TestDevice::Create();
  const TestDevice controller = TestDevice::Create();
  Signal ready;
  auto hosted = std::async(std::launch::async, [&] {
    return Client{}.Listen(Background(), url, host.id, [&] { ready.close(); }, host.key);
  });
  if (!ready.wait_for(10s)) return {};
  auto dialled = Client{}.DialWithin(Background(), url, host.id, 5s, controller.key);
  auto stream = hosted.get();
  EXPECT_TRUE(dialled) << dialled.error().text();
  EXPECT_TRUE(stream) << stream.error().text();
  if (!dialled || !stream) return {};
  return {std::move(*stream), std::move(*dialled)};
}

// Reads until the stream ends; returns the bytes and the error that ended it.
std::pair<crypto::Bytes, Error> ReadToEnd(ssh::Stream& stream) {
  crypto::Bytes got;
  crypto::Bytes buffer(64 * 1024);
  for (;;) {
    auto n = stream.Read(buffer);
    if (!n) return {got, n.error()};
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Writes `data` in messages of varying size.
void WriteInPieces(ssh::Stream& stream, const crypto::Bytes& data) {
  std::size_t offset = 0;
  std::size_t piece = 1;
  while (offset < data.size()) {
    const std::size_t n = std::min(piece, data.size() - offset);
    ASSERT_TRUE(stream.Write(crypto::ByteView(data).subspan(offset, n)));
    offset += n;
    piece = piece * 5 + 3;
    if (piece > 200000) piece = 1;
  }
}

// Counts bytes a writer got rid of, and tells when it stopped making progress.
struct Progress {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t bytes = 0;
  bool ended = false;

  void Add(std::size_t n) {
    std::lock_guard lock(mu);
    bytes += n;
    cv.notify_all();
  }
  void End() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
  // Waits (bounded) until no byte moved for `quiet`; returns the count then.
  std::size_t WaitForStall(std::chrono::milliseconds quiet) {
    std::unique_lock lock(mu);
    for (int round = 0; round < 200; ++round) {
      const std::size_t seen = bytes;
      if (!cv.wait_for(lock, quiet, [&] { return bytes != seen || ended; })) return bytes;
      if (ended) return bytes;
    }
    return bytes;
  }
};

// Writes 1-MiB messages until a write fails.
std::thread Flood(ssh::Stream& stream, Progress& progress) {
  return std::thread([&stream, &progress] {
    const crypto::Bytes chunk = Pattern(1 << 20, 9);
    while (stream.Write(chunk)) progress.Add(chunk.size());
    progress.End();
  });
}

// A TCP connection from `from` to 127.0.0.1:`port` that never speaks.
int SilentConnection(const std::string& from, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int PortOf(const std::string& url) {
  return std::atoi(url.substr(url.rfind(':') + 1).c_str());
}

// A dial spoken by hand from the local address `from`; returns the relay's status word.
std::string DialFrom(const std::string& url, const std::string& from, const std::string& target) {
  DialOptions options;
  options.local_address = from;
  auto ws = WebSocket::Dial(Background(), RoleURL(url, "dial", target), nullptr, options);
  if (!ws) return "dial failed: " + ws.error().text();
  const TestDevice me = TestDevice::Create();
  if (!(*ws)->Write(MessageType::kBinary, crypto::Ed25519PublicOf(me.key))) return "send failed";
  auto challenge = (*ws)->ReadMessage();
  if (!challenge) return "no challenge";
  auto proof = protocol::DialProof(me.key, target, challenge->data);
  if (!proof || !(*ws)->Write(MessageType::kBinary, *proof)) return "send failed";
  auto status = (*ws)->ReadMessage();
  if (!status || status->type != MessageType::kText) return "no status";
  return std::string(status->data.begin(), status->data.end());
}

class RelayStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = TestPki::Create().release();
    ASSERT_NE(pki_, nullptr) << "cannot make the test certificates";
    setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
    relay_ = RelayProcess::Start(*pki_, kGenerous).release();
    ASSERT_NE(relay_, nullptr) << "cannot start tovix-relay";
  }
  static void TearDownTestSuite() {
    delete relay_;
    delete pki_;
  }
  static inline TestPki* pki_ = nullptr;
  static inline RelayProcess* relay_ = nullptr;
};

// A pair for the delivery test: the receiving side is spoken by hand and reads only when
// the test asks, so the relay's writes to it back up; the sending side is the product's
// stream over TLS, or a hand-spoken peer without TLS.
struct DeliveryPair {
  std::unique_ptr<ssh::Stream> stream_sender;  // over TLS
  std::unique_ptr<HandPeer> hand_sender;       // without TLS
  std::unique_ptr<HandPeer> receiver;
  std::string close_line;  // what the relay logs when the sender's side ends
};

Result<std::unique_ptr<HandPeer>> Peer(const std::string& url, bool tls, const std::string& role,
                                       const std::string& id) {
  return tls ? HandPeer::Tls(url, role, id) : HandPeer::Plain(PortOf(url), role, id);
}

// Pairs a host and a controller; one of them sends, the other receives by hand.
DeliveryPair PairForDelivery(const std::string& url, bool tls, bool host_sends) {
  const TestDevice host = TestDevice::Create();
  const TestDevice controller = TestDevice::Create();
  DeliveryPair pair;
  pair.close_line = Sprintf("role=%s id=%s reason=", host_sends ? "host" : "dial", host.id.substr(0, 11));
  const std::string receiver_role = host_sends ? "dial" : "host";
  if (tls && host_sends) {
    Signal ready;
    auto hosted = std::async(std::launch::async, [&] {
      return Client{}.Listen(Background(), url, host.id, [&] { ready.close(); }, host.key);
    });
    if (!ready.wait_for(10s)) return {};
    auto receiver = Peer(url, tls, "dial", host.id);
    EXPECT_TRUE(receiver) << receiver.error().text();
    if (!receiver) return {};
    auto status = (*receiver)->Dial(controller.key, host.id);
    EXPECT_EQ(status ? *status : status.error().text(), "start");
    auto stream = hosted.get();
    EXPECT_TRUE(stream) << stream.error().text();
    if (!stream) return {};
    pair.stream_sender = std::move(*stream);
    pair.receiver = std::move(*receiver);
    return pair;
  }
  // The host's side registers first, then the controller's side dials.
  auto host_side = Peer(url, tls, "host", host.id);
  EXPECT_TRUE(host_side) << host_side.error().text();
  if (!host_side) return {};
  auto registered = (*host_side)->Register(host.key);
  EXPECT_TRUE(registered) << registered.error().text();
  if (!registered) return {};
  if (tls) {
    auto stream = Client{}.DialWithin(Background(), url, host.id, 5s, controller.key);
    EXPECT_TRUE(stream) << stream.error().text();
    if (!stream) return {};
    pair.stream_sender = std::move(*stream);
  } else {
    auto dial_side = Peer(url, tls, "dial", host.id);
    EXPECT_TRUE(dial_side) << dial_side.error().text();
    if (!dial_side) return {};
    auto status = (*dial_side)->Dial(controller.key, host.id);
    EXPECT_EQ(status ? *status : status.error().text(), "start");
    (host_sends ? pair.receiver : pair.hand_sender) = std::move(*dial_side);
  }
  auto start = (*host_side)->ReadStatus();
  EXPECT_EQ(start ? *start : start.error().text(), "start");
  (host_sends ? pair.hand_sender : pair.receiver) = std::move(*host_side);
  return pair;
}

// Reads by hand until the relay ends the stream; returns the bytes and how it ended.
std::pair<crypto::Bytes, Error> ReadToEnd(HandPeer& peer) {
  crypto::Bytes got;
  crypto::Bytes buffer(64 * 1024);
  for (;;) {
    auto n = peer.ReadSome(buffer);
    if (!n) return {got, n.error()};
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Sends `bytes` and ends cleanly: the product's stream flushes and half-closes; so does
// the hand-spoken peer.
void SendAndEnd(DeliveryPair& pair, const crypto::Bytes& bytes) {
  if (pair.stream_sender) {
    WriteInPieces(*pair.stream_sender, bytes);
    pair.stream_sender->Close();
    return;
  }
  for (std::size_t offset = 0; offset < bytes.size(); offset += 40000) {
    const std::size_t n = std::min<std::size_t>(40000, bytes.size() - offset);
    ASSERT_TRUE(pair.hand_sender->Send(crypto::ByteView(bytes).subspan(offset, n)));
  }
  ASSERT_TRUE(pair.hand_sender->HalfClose());
}

// One side sends and ends while the relay still holds bytes for the other side, which
// reads only afterwards and also has its own bytes waiting at the relay: every byte must
// arrive, in order, then a clean close (not a reset that discards what the relay held).
void ExpectDeliveryBeforeClose(RelayProcess& relay, bool tls) {
  for (const bool host_sends : {true, false}) {
    SCOPED_TRACE(host_sends ? "host sends" : "controller sends");
    DeliveryPair pair = PairForDelivery(relay.url, tls, host_sends);
    ASSERT_TRUE(pair.receiver && (pair.stream_sender || pair.hand_sender));
    // The receiver's own bytes pile up at the relay (the sender never reads them).
    Progress back;
    std::thread flood([&] {
      // Messages small enough that the first ones leave before the stall.
      const crypto::Bytes chunk = Pattern(64 * 1024, 7);
      while (pair.receiver->Send(chunk)) back.Add(chunk.size());
      back.End();
    });
    EXPECT_GT(back.WaitForStall(500ms), 0u);

    // More than the receiver's socket takes unread, so the relay holds the rest.
    crypto::Bytes data = Pattern(512 * 1024, host_sends ? 1 : 2);
    const std::string marker = "-- the end --";
    data.insert(data.end(), marker.begin(), marker.end());
    SendAndEnd(pair, data);
    EXPECT_TRUE(relay.process->WaitForLine(pair.close_line, 10s))
        << "the relay did not see the sender's end";

    auto [got, end] = ReadToEnd(*pair.receiver);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the bytes differ";
    EXPECT_EQ(end.text(), EofError().text()) << "a clean close, not a reset";
    if (::testing::Test::HasFailure()) {
      for (const auto& line : relay.process->Lines()) std::fprintf(stderr, "relay: %s\n", line.c_str());
    }
    pair.receiver->Close();
    flood.join();
  }
}

TEST_F(RelayStreamTest, EveryAcceptedByteArrivesBeforeTheClose) {
  ExpectDeliveryBeforeClose(*relay_, true);
}

TEST_F(RelayStreamTest, EveryAcceptedByteArrivesBeforeTheCloseWithoutTls) {
  auto relay = RelayProcess::Start(*pki_, With({"--no-tls"}));
  ASSERT_NE(relay, nullptr);
  ExpectDeliveryBeforeClose(*relay, false);
}

TEST_F(RelayStreamTest, RelayExitsOnSigtermAfterABusyPairDropped) {
  auto relay = RelayProcess::Start(*pki_, kGenerous);
  ASSERT_NE(relay, nullptr);
  {
    const TestDevice host = TestDevice::Create();
    auto host_side = HandPeer::Tls(relay->url, "host", host.id);
    ASSERT_TRUE(host_side);
    ASSERT_TRUE((*host_side)->Register(host.key));
    auto dial_side = HandPeer::Tls(relay->url, "dial", host.id);
    ASSERT_TRUE(dial_side);
    auto status = (*dial_side)->Dial(TestDevice::Create().key, host.id);
    ASSERT_EQ(status ? *status : status.error().text(), "start");
    ASSERT_EQ((*host_side)->ReadStatus().value_or("?"), "start");
    // Both sides write and nobody reads: the relay has forwards waiting in both
    // directions when both sides drop at once (unread bytes make it a reset).
    Progress up, down;
    auto flood = [](HandPeer& peer, Progress& progress) {
      return std::thread([&peer, &progress] {
        const crypto::Bytes chunk = Pattern(64 * 1024, 9);
        while (peer.Send(chunk)) progress.Add(chunk.size());
        progress.End();
      });
    };
    std::thread a = flood(**dial_side, up);
    std::thread b = flood(**host_side, down);
    EXPECT_GT(up.WaitForStall(500ms), 0u);
    EXPECT_GT(down.WaitForStall(500ms), 0u);
    (*host_side)->Close();
    (*dial_side)->Close();
    a.join();
    b.join();
  }
  EXPECT_TRUE(relay->process->WaitForLine("reason=\"write failed\"", 10s) ||
              relay->process->WaitForLine("reason=\"connection lost\"", 1s));
  const auto status = relay->process->StopWithin(SIGTERM, 15s);
  ASSERT_TRUE(status) << "tovix-relay did not exit after SIGTERM";
  // Under the leak checker a leak would make the exit status non-zero.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(RelayStreamTest, OneAddressCannotTakeEverySlotOrFloodTheLog) {
  // 4 admitted + 256 in their handshake fill the table of this relay.
  auto relay = RelayProcess::Start(
      *pki_, {"--max-connections", "4", "--upgrades-per-minute", "1000", "--max-handshakes-per-address", "8"});
  ASSERT_NE(relay, nullptr);
  const int port = PortOf(relay->url);
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) {
    const int fd = SilentConnection("127.0.0.5", port);
    if (fd >= 0) silent.push_back(fd);
  }
  EXPECT_GT(silent.size(), 260u);
  EXPECT_TRUE(relay->process->WaitForLine("refused connection", 10s));

  Pair pair = Connect(relay->url);  // from 127.0.0.1
  EXPECT_TRUE(pair.host && pair.dialler) << "an honest client found no room";
  std::size_t refusal_lines = 0;
  for (const std::string& line : relay->process->Lines()) {
    if (line.find("refused connection") != std::string::npos) ++refusal_lines;
  }
  EXPECT_LE(refusal_lines, 3u) << "one line per refused connection";
  for (int fd : silent) close(fd);
}

TEST_F(RelayStreamTest, RegisteredHostsPerAddressAreCapped) {
  auto relay = RelayProcess::Start(*pki_, With({"--max-hosts-per-address", "2"}));
  ASSERT_NE(relay, nullptr);
  const TestDevice first = TestDevice::Create();
  const TestDevice second = TestDevice::Create();
  std::vector<std::future<Result<std::unique_ptr<ssh::Stream>>>> waiting;
  std::vector<CancelFunc> cancels;
  auto register_host = [&](const TestDevice& device) {
    auto cancelable = WithCancel(Background());
    cancels.push_back(cancelable.cancel);
    auto ready = std::make_shared<Signal>();
    waiting.push_back(std::async(std::launch::async, [url = relay->url, device, ready,
                                                      ctx = cancelable.context] {
      return Client{}.Listen(ctx, url, device.id, [ready] { ready->close(); }, device.key);
    }));
    return ready->wait_for(10s);
  };
  EXPECT_TRUE(register_host(first));
  EXPECT_TRUE(register_host(second));
  // A third device from the same address: "full", though the relay has room.
  const TestDevice third = TestDevice::Create();
  auto refused = Client{}.Listen(Background(), relay->url, third.id, {}, third.key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), protocol::kCodeRelayFull);
  // A registered device may still register anew (it replaces its older registration).
  EXPECT_TRUE(register_host(first));
  for (auto& cancel : cancels) cancel();
  for (auto& w : waiting) w.wait();
}

TEST_F(RelayStreamTest, AStrangerCannotSpendADevicesDials) {
  auto relay = RelayProcess::Start(
      *pki_, With({"--dials-per-minute", "2", "--dials-per-address-per-minute", "3"}));
  ASSERT_NE(relay, nullptr);
  const TestDevice host = TestDevice::Create();
  // A stranger on 127.0.0.2 dials the device until its own budget for it is spent.
  EXPECT_EQ(DialFrom(relay->url, "127.0.0.2", host.id), "offline");
  EXPECT_EQ(DialFrom(relay->url, "127.0.0.2", host.id), "offline");
  const std::string limited = DialFrom(relay->url, "127.0.0.2", host.id);
  EXPECT_TRUE(limited.starts_with("rate_limited ")) << limited;
  // Its dials of any device are limited too.
  const std::string elsewhere = DialFrom(relay->url, "127.0.0.2", TestDevice::Create().id);
  EXPECT_TRUE(elsewhere.starts_with("rate_limited ")) << elsewhere;

  // The device's own controller on 127.0.0.1 still gets through.
  Signal ready;
  auto hosted = std::async(std::launch::async, [&] {
    return Client{}.Listen(Background(), relay->url, host.id, [&] { ready.close(); }, host.key);
  });
  ASSERT_TRUE(ready.wait_for(10s));
  auto dialled =
      Client{}.DialWithin(Background(), relay->url, host.id, 5s, TestDevice::Create().key);
  EXPECT_TRUE(dialled) << dialled.error().text();
  auto stream = hosted.get();
  EXPECT_TRUE(stream);
}

// A frame as a WebSocket client sends it (masked with a fresh key).
crypto::Bytes ClientFrame(bool fin, ws::Opcode opcode, crypto::ByteView payload) {
  ws::Mask mask;
  crypto::RandomFill(mask);
  crypto::Bytes frame(ws::kMaxHeaderBytes + payload.size());
  const std::size_t n = ws::EncodeHeader(fin, opcode, payload.size(), &mask, frame.data());
  ws::CopyMasked(payload.data(), frame.data() + n, payload.size(), mask);
  frame.resize(n + payload.size());
  return frame;
}

crypto::Bytes Text(std::string_view text) {
  return crypto::Bytes(text.begin(), text.end());
}

struct HandPair {
  std::unique_ptr<HandPeer> host;
  std::unique_ptr<HandPeer> dialler;
};

// A host and a controller spoken by hand without TLS, both past "start".
HandPair PairByHand(int port) {
  const TestDevice host = TestDevice::Create();
  HandPair pair;
  auto host_side = HandPeer::Plain(port, "host", host.id);
  EXPECT_TRUE(host_side && (*host_side)->Register(host.key));
  if (!host_side) return {};
  auto dial_side = HandPeer::Plain(port, "dial", host.id);
  EXPECT_TRUE(dial_side);
  if (!dial_side) return {};
  auto status = (*dial_side)->Dial(TestDevice::Create().key, host.id);
  EXPECT_EQ(status ? *status : status.error().text(), "start");
  EXPECT_EQ((*host_side)->ReadStatus().value_or("?"), "start");
  pair.host = std::move(*host_side);
  pair.dialler = std::move(*dial_side);
  return pair;
}

// Reads frames until a closing frame or an error: the whole messages (pings and pongs
// left out), then "close" or the error.
std::vector<std::string> MessagesUntilClose(HandPeer& peer) {
  std::vector<std::string> out;
  std::string message;
  for (;;) {
    auto frame = peer.ReadFrame();
    if (!frame) {
      out.push_back("error");
      return out;
    }
    if (frame->opcode == 8) {
      out.push_back("close");
      return out;
    }
    if (frame->opcode == 9 || frame->opcode == 10) continue;
    message.append(frame->payload.begin(), frame->payload.end());
    if (frame->fin) out.push_back(std::exchange(message, {}));
  }
}

// Frames as any client may send them reach the partner as the same messages: fragments
// with a ping between them (answered to the sender), an empty message, a message longer
// than what the relay forwards at once. A closing frame then ends the sender's side: the
// partner gets everything before it and a closing frame, the sender the relay's closing
// frame after its pong.
TEST_F(RelayStreamTest, FramesOfAnyClientAreForwardedAndTheCloseIsAnswered) {
  auto relay = RelayProcess::Start(*pki_, With({"--no-tls"}));
  ASSERT_NE(relay, nullptr);
  HandPair pair = PairByHand(PortOf(relay->url));
  ASSERT_TRUE(pair.host && pair.dialler);
  const crypto::Bytes big = Pattern(200000, 3);
  const std::uint8_t normal[2] = {0x03, 0xe8};
  crypto::Bytes wire;
  for (const crypto::Bytes& frame :
       {ClientFrame(false, ws::Opcode::kBinary, Text("frag")),
        ClientFrame(true, ws::Opcode::kPing, Text("p")),
        ClientFrame(false, ws::Opcode::kContinuation, {}),
        ClientFrame(true, ws::Opcode::kContinuation, Text("ment")),
        ClientFrame(true, ws::Opcode::kBinary, {}), ClientFrame(true, ws::Opcode::kBinary, big),
        ClientFrame(true, ws::Opcode::kClose, normal)}) {
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(pair.dialler->SendRaw(wire));
  EXPECT_EQ(MessagesUntilClose(*pair.host),
            (std::vector<std::string>{"fragment", "", std::string(big.begin(), big.end()), "close"}));
  auto pong = pair.dialler->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(std::string(pong->payload.begin(), pong->payload.end()), "p");
  EXPECT_EQ(MessagesUntilClose(*pair.dialler), std::vector<std::string>{"close"});
  pair.dialler->Close();  // the relay reads on to the end of its input
  EXPECT_TRUE(relay->process->WaitForLine("reason=\"closed by peer\"", 5s));
}

// A side that breaks the protocol is dropped; what it sent before still reaches the
// partner, which then gets a clean close.
TEST_F(RelayStreamTest, AProtocolBreachEndsTheSideAfterWhatCameBefore) {
  auto relay = RelayProcess::Start(*pki_, With({"--no-tls", "--max-message", "1048576"}));
  ASSERT_NE(relay, nullptr);
  crypto::Bytes unmasked(7);
  unmasked[0] = 0x82;
  unmasked[1] = 5;
  crypto::Bytes reserved = ClientFrame(true, ws::Opcode::kBinary, Text("x"));
  reserved[0] |= 0x40;
  crypto::Bytes too_big = ClientFrame(true, ws::Opcode::kBinary, Text("y"));
  too_big.resize(2);
  too_big[1] = 0x80 | 127;
  for (int i = 0; i < 8; ++i) too_big.push_back(i == 5 ? 0x20 : 0);  // 2 MiB declared
  too_big.insert(too_big.end(), {1, 2, 3, 4});
  const struct {
    crypto::Bytes frame;
    std::string reason;
  } cases[] = {
      {unmasked, "protocol error: unmasked frame"},
      {reserved, "protocol error: reserved bits set"},
      {too_big, "protocol error: message too big"},
      {ClientFrame(true, ws::Opcode::kText, Text("hi")), "text message in the stream"},
  };
  for (const auto& c : cases) {
    HandPair pair = PairByHand(PortOf(relay->url));
    ASSERT_TRUE(pair.host && pair.dialler);
    crypto::Bytes wire = ClientFrame(true, ws::Opcode::kBinary, Text("before"));
    wire.insert(wire.end(), c.frame.begin(), c.frame.end());
    ASSERT_TRUE(pair.dialler->SendRaw(wire));
    EXPECT_EQ(MessagesUntilClose(*pair.host), (std::vector<std::string>{"before", "close"}))
        << c.reason;
    EXPECT_TRUE(relay->process->WaitForLine("reason=\"" + c.reason + "\"", 5s)) << c.reason;
  }
}

// The opening handshake's answers: the accept key of the request's key, 426 with the
// version spoken for another version, 400 for a malformed key.
TEST_F(RelayStreamTest, UpgradesAreAnsweredAsTheProtocolSays) {
  auto relay = RelayProcess::Start(*pki_, With({"--no-tls"}));
  ASSERT_NE(relay, nullptr);
  const std::string path = "/v2/host/" + TestDevice::Create().id;
  auto head = [&](const std::string& key, const std::string& version) {
    const int fd = SilentConnection("127.0.0.1", PortOf(relay->url));
    if (fd < 0) return std::string("connect failed");
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                                "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: " +
                                key + "\r\nSec-WebSocket-Version: " + version + "\r\n\r\n";
    std::string response;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
      char buffer[1024];
      while (response.find("\r\n\r\n") == std::string::npos && response.size() < 8192) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        response.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return response.substr(0, response.find("\r\n\r\n"));
  };
  const std::string accepted = head("dGhlIHNhbXBsZSBub25jZQ==", "13");
  EXPECT_TRUE(accepted.starts_with("HTTP/1.1 101")) << accepted;
  EXPECT_NE(accepted.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos)
      << accepted;
  const std::string old_version = head("dGhlIHNhbXBsZSBub25jZQ==", "8");
  EXPECT_TRUE(old_version.starts_with("HTTP/1.1 426")) << old_version;
  EXPECT_NE(old_version.find("Sec-WebSocket-Version: 13"), std::string::npos) << old_version;
  EXPECT_TRUE(head("c2hvcnQ=", "13").starts_with("HTTP/1.1 400"));
}

// A registered host that sends nothing for the idle timeout is dropped.
TEST_F(RelayStreamTest, ASilentHostIsDroppedAfterTheIdleTimeout) {
  auto relay = RelayProcess::Start(*pki_, With({"--no-tls", "--idle-timeout", "1"}));
  ASSERT_NE(relay, nullptr);
  const TestDevice host = TestDevice::Create();
  auto peer = HandPeer::Plain(PortOf(relay->url), "host", host.id);
  ASSERT_TRUE(peer && (*peer)->Register(host.key));
  EXPECT_TRUE(relay->process->WaitForLine("reason=\"idle\"", 5s));
  EXPECT_FALSE((*peer)->ReadFrame());
}

TEST_F(RelayStreamTest, ConnectionsMovedToTheirDevicesThreadKeepPairsAndHandshakeLimits) {
  // With five I/O threads most connections move to their device's thread after the upgrade.
  auto relay = RelayProcess::Start(*pki_, With({"--threads", "5"}));
  ASSERT_NE(relay, nullptr);
  // Upgraded connections that never prove anything: each is dropped at the handshake's
  // limit (10 s), wherever it moved.
  constexpr int kSilent = 6;
  std::vector<std::unique_ptr<HandPeer>> silent;
  for (int i = 0; i < kSilent; ++i) {
    auto peer = HandPeer::Tls(relay->url, i % 2 == 0 ? "host" : "dial", TestDevice::Create().id);
    ASSERT_TRUE(peer) << peer.error().text();
    silent.push_back(std::move(*peer));
  }
  // Meanwhile, pairs of different devices carry bytes both ways, several at once.
  std::vector<std::thread> pairs;
  for (int i = 0; i < 6; ++i) {
    pairs.emplace_back([&relay, i] {
      Pair pair = Connect(relay->url);
      ASSERT_TRUE(pair.host && pair.dialler);
      const crypto::Bytes up = Pattern(300000, static_cast<std::uint8_t>(i));
      const crypto::Bytes down = Pattern(200000, static_cast<std::uint8_t>(i + 100));
      auto read_exactly = [](ssh::Stream& stream, std::size_t size) {
        crypto::Bytes got(size);
        for (std::size_t have = 0; have < size;) {
          auto n = stream.Read(crypto::MutableByteView(got).subspan(have));
          if (!n) break;
          have += *n;
        }
        return got;
      };
      std::thread writer([&] {
        WriteInPieces(*pair.dialler, up);
        WriteInPieces(*pair.host, down);
      });
      EXPECT_EQ(read_exactly(*pair.host, up.size()), up);
      EXPECT_EQ(read_exactly(*pair.dialler, down.size()), down);
      writer.join();
      pair.dialler->Close();
      pair.host->Close();
    });
  }
  for (std::thread& t : pairs) t.join();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int dropped = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    dropped = 0;
    for (const std::string& line : relay->process->Lines()) {
      if (line.find("reason=\"handshake timed out\"") != std::string::npos) ++dropped;
    }
    if (dropped >= kSilent) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(dropped, kSilent);
}

TEST_F(RelayStreamTest, APartnerThatStopsReadingHoldsBackTheWriterAndLosesNothing) {
  Pair pair = Connect(relay_->url);
  ASSERT_TRUE(pair.host && pair.dialler);
  Progress progress;
  std::thread writer = Flood(*pair.dialler, progress);
  // Nobody reads on the host side: the writer stalls after a bounded amount.
  const std::size_t held = progress.WaitForStall(500ms);
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, std::size_t{64} << 20) << "write-behind or relay buffering without bound";

  // Then every byte arrives, in order.
  const crypto::Bytes chunk = Pattern(1 << 20, 9);
  crypto::Bytes buffer(1 << 20);
  std::size_t checked = 0;
  std::size_t at = 0;  // offset inside the current 1-MiB message
  while (checked < held) {
    auto n = pair.host->Read(buffer);
    ASSERT_TRUE(n) << n.error().text();
    for (std::size_t i = 0; i < *n; ++i) {
      ASSERT_EQ(buffer[i], chunk[at]) << "at byte " << checked + i;
      at = (at + 1) % chunk.size();
    }
    checked += *n;
  }
  pair.dialler->Close();
  writer.join();
}

// Reads exactly `want` bytes.
Result<crypto::Bytes> ReadExactly(ssh::Stream& stream, std::size_t want) {
  crypto::Bytes got;
  crypto::Bytes buffer(256 * 1024);
  while (got.size() < want) {
    auto n = stream.Read(crypto::MutableByteView(buffer).first(std::min(buffer.size(), want - got.size())));
    if (!n) return n.error();
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return got;
}

TEST_F(RelayStreamTest, AWaitingReaderGetsTheTailOfEveryBurstAndEveryAnswer) {
  // The reader is woken per batch of what was read ahead: the last bytes of a burst, and
  // an answer the other side waits for, must reach it while nothing more comes (a reader
  // left waiting would end at the deadline instead).
  Pair pair = Connect(relay_->url);
  ASSERT_TRUE(pair.host && pair.dialler);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  pair.host->SetDeadline(deadline);
  pair.dialler->SetDeadline(deadline);
  for (const std::size_t burst : {std::size_t{1}, std::size_t{100}, std::size_t{40000},
                                  std::size_t{300000}, (std::size_t{3} << 20) + 7}) {
    SCOPED_TRACE(::testing::Message() << "burst of " << burst);
    const crypto::Bytes data = Pattern(burst, static_cast<std::uint8_t>(burst));
    WriteInPieces(*pair.dialler, data);
    auto got = ReadExactly(*pair.host, data.size());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == data) << "the bytes differ";
    const crypto::Bytes answer = Pattern(3, 1);
    ASSERT_TRUE(pair.host->Write(answer));
    auto back = ReadExactly(*pair.dialler, answer.size());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == answer);
  }
  for (int i = 0; i < 200; ++i) {
    const crypto::Bytes one = {static_cast<std::uint8_t>(i)};
    ASSERT_TRUE(pair.dialler->Write(one));
    auto got = ReadExactly(*pair.host, 1);
    ASSERT_TRUE(got) << "round trip " << i << ": " << got.error().text();
    ASSERT_TRUE(pair.host->Write(*got));
    auto back = ReadExactly(*pair.dialler, 1);
    ASSERT_TRUE(back) << "round trip " << i << ": " << back.error().text();
    EXPECT_EQ(*back, one);
  }
}

TEST_F(RelayStreamTest, AWriteThatFailsBehindTheWriterFailsTheNextCalls) {
  Pair pair = Connect(relay_->url);
  ASSERT_TRUE(pair.host && pair.dialler);
  Progress progress;
  std::thread writer = Flood(*pair.dialler, progress);
  ASSERT_GT(progress.WaitForStall(500ms), 0u);
  // The receiving side goes: the relay closes the writer's connection, so what the writer
  // queued can no longer leave. A later call says so (the writer is not blocked for ever
  // nor told that its bytes left).
  pair.host->Close();
  {
    std::unique_lock lock(progress.mu);
    ASSERT_TRUE(progress.cv.wait_for(lock, 30s, [&] { return progress.ended; }))
        << "the writer was never told";
  }
  writer.join();
  // The failure stays: the next write fails at once.
  EXPECT_FALSE(pair.dialler->Write(Pattern(16, 1)));
}

TEST_F(RelayStreamTest, CloseGivesUpFlushingAtItsBound) {
  Pair pair = Connect(relay_->url);
  ASSERT_TRUE(pair.host && pair.dialler);
  Progress progress;
  std::thread writer = Flood(*pair.dialler, progress);
  // Nobody reads on the host side: the writer's queue is full and cannot drain.
  ASSERT_GT(progress.WaitForStall(500ms), 0u);
  const auto start = std::chrono::steady_clock::now();
  pair.dialler->Close();
  writer.join();  // the blocked write fails once Close is called
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "Close waited for the flush";
  // The stream's end waits for the flush, which gives up at its bound (seconds, not for
  // as long as the partner does not read).
  auto gone = std::async(std::launch::async, [&] { pair.dialler.reset(); });
  EXPECT_EQ(gone.wait_for(20s), std::future_status::ready) << "the flush on close is unbounded";
}

TEST_F(RelayStreamTest, CloseFlushesQueuedWritesAndDeadlinesStillFire) {
  Pair pair = Connect(relay_->url);
  ASSERT_TRUE(pair.host && pair.dialler);
  // Writes return once queued; Close still sends them.
  const crypto::Bytes data = Pattern(3 * 1024 * 1024, 5);
  auto received = std::async(std::launch::async, [&] { return ReadToEnd(*pair.host); });
  for (std::size_t offset = 0; offset < data.size(); offset += 256 * 1024) {
    ASSERT_TRUE(pair.dialler->Write(crypto::ByteView(data).subspan(offset, 256 * 1024)));
  }
  pair.dialler->Close();
  ASSERT_EQ(received.wait_for(30s), std::future_status::ready);
  auto [got, end] = received.get();
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";

  // A read with nothing to read, and a write that cannot leave, end at their deadline.
  Pair other = Connect(relay_->url);
  ASSERT_TRUE(other.host && other.dialler);
  other.host->SetDeadline(std::chrono::steady_clock::now() + 200ms);
  crypto::Bytes buffer(16);
  auto read = other.host->Read(buffer);
  ASSERT_FALSE(read);
  EXPECT_TRUE(IsTimeout(read.error())) << read.error().text();

  Pair third = Connect(relay_->url);
  ASSERT_TRUE(third.host && third.dialler);
  third.dialler->SetDeadline(std::chrono::steady_clock::now() + 2s);
  const crypto::Bytes chunk(1 << 20);
  Result<void> wrote = Ok();
  for (int i = 0; i < 4096 && wrote; ++i) wrote = third.dialler->Write(chunk);
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(IsTimeout(wrote.error())) << wrote.error().text();
}

}  // namespace
}  // namespace tovix::tunnel
