// Our client against our server over a socketpair.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/hash.h"
#include "crypto/random.h"
#include "ssh/messages.h"
#include "ssh_test_util.h"

namespace tovix::ssh {
namespace {

using namespace std::chrono_literals;
using testing::ConnectPair;
using testing::TestClientConfig;
using testing::TestServerConfig;

class ClientServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_key_ = crypto::Ed25519Generate();
    server_config_ = TestServerConfig(host_key_);
    client_config_ = TestClientConfig(crypto::Ed25519PublicOf(host_key_));
  }
  void Connect() {
    auto pair = ConnectPair(server_config_, client_config_);
    ASSERT_TRUE(pair.client) << pair.client.error().text();
    ASSERT_TRUE(pair.server) << pair.server.error().text();
    client_ = *pair.client;
    server_ = *pair.server;
  }
  // Opens a channel of `type` from the client and accepts it on the server: (client's
  // end, server's end); the client's end is null when the open failed.
  std::pair<std::shared_ptr<Channel>, std::shared_ptr<Channel>> OpenAccepted(std::string_view type) {
    std::promise<std::shared_ptr<Channel>> server_channel;
    std::thread server_side([&] {
      auto nc = server_->AcceptChannel();
      auto ch = nc->Accept();
      server_channel.set_value(*ch);
    });
    auto ch = client_->OpenChannel(type);
    server_side.join();
    if (!ch) return {};
    return {*ch, server_channel.get_future().get()};
  }

  crypto::Ed25519PrivateKey host_key_;
  ServerConfig server_config_;
  ClientConfig client_config_;
  std::shared_ptr<Connection> client_;
  std::shared_ptr<Connection> server_;
};

std::string ReadAll(Channel& ch) {
  std::string out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = ch.Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

class CipherTest : public ClientServerTest, public ::testing::WithParamInterface<CipherId> {};

TEST_P(CipherTest, CustomChannelWithOpenDataCarriesBytesBothWays) {
  client_config_.ciphers = {GetParam()};
  Connect();
  EXPECT_EQ(client_->SessionID().size(), 32u);
  EXPECT_TRUE(std::equal(client_->SessionID().begin(), client_->SessionID().end(),
                         server_->SessionID().begin(), server_->SessionID().end()));
  EXPECT_EQ(server_->User(), "tovix");
  EXPECT_EQ(server_->permissions().extensions.at("user"), "tovix");

  const std::string job(100000, 'j');  // above the RFC's 32 KiB minimum
  auto server_side = std::async(std::launch::async, [&]() -> std::string {
    auto nc = server_->AcceptChannel();
    if (!nc || nc->type() != "job-v1@tovix") return "bad type";
    std::string extra(crypto::AsText(nc->extra_data()));
    auto ch = nc->Accept();
    if (!ch) return ch.error().text();
    std::string in = ReadAll(**ch);
    auto w = (*ch)->Write(crypto::AsBytes(extra + "|" + std::to_string(in.size())));
    (*ch)->WriteStderr(crypto::AsBytes("err"));
    (*ch)->CloseWrite();
    return w ? "ok" : w.error().text();
  });
  auto ch = client_->OpenChannel("job-v1@tovix", crypto::AsBytes(job));
  ASSERT_TRUE(ch) << ch.error().text();
  std::string big(5 * 1024 * 1024 + 7, 'x');
  ASSERT_TRUE((*ch)->Write(crypto::AsBytes(big)));
  ASSERT_TRUE((*ch)->CloseWrite());
  EXPECT_EQ(ReadAll(**ch), job + "|" + std::to_string(big.size()));
  std::uint8_t err[8];
  auto n = (*ch)->ReadStderr(err);
  ASSERT_TRUE(n);
  EXPECT_EQ(crypto::AsText(crypto::ByteView(err, *n)), "err");
  EXPECT_EQ(server_side.get(), "ok");
}

INSTANTIATE_TEST_SUITE_P(AllCiphers, CipherTest,
                         ::testing::Values(CipherId::kChaCha20Poly1305, CipherId::kAes256Gcm,
                                           CipherId::kAes256CtrEtm));

TEST_F(ClientServerTest, RefusalCarriesReasonAndMessage) {
  Connect();
  std::thread server_side([&] {
    auto nc = server_->AcceptChannel();
    ASSERT_TRUE(nc);
    ASSERT_TRUE(nc->Reject(kOpenResourceShortage, "远端任务数已达上限"));
  });
  auto ch = client_->OpenChannel("job-v1@tovix");
  server_side.join();
  ASSERT_FALSE(ch);
  auto refusal = OpenRefusalOf(ch.error());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->reason, kOpenResourceShortage);
  EXPECT_EQ(refusal->message, "远端任务数已达上限");
  EXPECT_NE(ch.error().text().find("resource shortage"), std::string::npos);
  EXPECT_FALSE(OpenRefusalOf(Error("other")));
  // An unanswered channel is refused when dropped, and the connection stays usable.
  std::thread dropper([&] { server_->AcceptChannel(); });
  auto second = client_->OpenChannel("x");
  dropper.join();
  EXPECT_TRUE(OpenRefusalOf(second.error()));
}

// A caller whose context ends stops waiting at once; a channel the peer confirms later is
// closed by the client without anyone holding it, and a late reply is dropped in its turn.
TEST_F(ClientServerTest, AbandonedOpenAndRequestReturnAtOnceAndLeaveNothingOpen) {
  Connect();
  CancelableContext open_ctx = WithCancel(Background());
  std::unique_ptr<NewChannel> pending;
  std::thread canceler([&] {
    pending = server_->AcceptChannel();
    open_ctx.cancel();
  });
  auto ch = client_->OpenChannel(open_ctx.context, "job-v1@tovix");
  canceler.join();
  ASSERT_FALSE(ch);
  EXPECT_TRUE(IsCanceled(ch.error()));
  ASSERT_TRUE(pending);
  auto accepted = pending->Accept();
  ASSERT_TRUE(accepted) << accepted.error().text();
  std::uint8_t buf[8];
  auto read = (*accepted)->Read(buf);  // ends with the client's CLOSE
  ASSERT_FALSE(read);
  EXPECT_TRUE(HasKind(read.error(), ErrorKind::kEof)) << read.error().text();

  CancelableContext request_ctx = WithCancel(Background());
  std::unique_ptr<Request> held;
  std::thread request_canceler([&] {
    held = server_->AcceptRequest();
    request_ctx.cancel();
  });
  auto reply = client_->SendRequest(request_ctx.context, "slow", true);
  request_canceler.join();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(IsCanceled(reply.error()));
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->Reply(true, crypto::AsBytes("late")));
  std::thread answerer([&] {
    auto next = server_->AcceptRequest();
    if (next) (void)next->Reply(true, crypto::AsBytes("second"));
  });
  auto second = client_->SendRequest("second", true);
  answerer.join();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(crypto::AsText(second->payload), "second");
  CancelableContext done = WithCancel(Background());
  done.cancel();
  auto never = client_->OpenChannel(done.context, "x");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().text(), "context canceled");
}

TEST_F(ClientServerTest, GlobalRequestRepliesKeepRequestOrderAndCarryData) {
  Connect();
  // The server answers the second request before the first; replies still go out in order.
  std::promise<void> first_arrived;
  std::thread server_side([&] {
    auto first = server_->AcceptRequest();
    first_arrived.set_value();
    auto second = server_->AcceptRequest();
    auto no_reply = server_->AcceptRequest();
    ASSERT_TRUE(first && second && no_reply);
    EXPECT_EQ(first->name(), "info-v1@tovix");
    EXPECT_EQ(crypto::AsText(second->payload()), "abc");
    EXPECT_FALSE(no_reply->want_reply());
    second->Reply(false);
    first->Reply(true, crypto::AsBytes("{\"name\":\"pc\"}"));
  });
  auto f1 =
      std::async(std::launch::async, [&] { return client_->SendRequest("info-v1@tovix", true); });
  first_arrived.get_future().wait();
  auto f2 = std::async(std::launch::async, [&] {
    return client_->SendRequest("job-status-v1@tovix", true, crypto::AsBytes("abc"));
  });
  ASSERT_EQ(f2.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(client_->SendRequest("ignored", false));
  auto r1 = f1.get();
  auto r2 = f2.get();
  ASSERT_TRUE(r1 && r2);
  EXPECT_TRUE(r1->ok);
  EXPECT_EQ(crypto::AsText(r1->payload), "{\"name\":\"pc\"}");
  EXPECT_FALSE(r2->ok);
  server_side.join();

  // The server side sends requests too; the client's unanswered ones are refused on drop.
  std::thread client_side([&] { client_->AcceptRequest(); });
  auto from_server = server_->SendRequest("keepalive@openssh.com", true);
  client_side.join();
  ASSERT_TRUE(from_server);
  EXPECT_FALSE(from_server->ok);
}

TEST_F(ClientServerTest, ChannelRequestsBothWays) {
  Connect();
  std::promise<std::shared_ptr<Channel>> server_channel;
  std::thread server_side([&] {
    auto nc = server_->AcceptChannel();
    auto ch = nc->Accept();
    server_channel.set_value(*ch);
    auto req = (*ch)->AcceptRequest();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->name(), "resize@tovix");
    EXPECT_EQ(crypto::AsText(req->payload()), "{\"cols\":80}");
    req->Reply(true);
  });
  auto ch = client_->OpenChannel("pty-v1@tovix");
  ASSERT_TRUE(ch);
  auto ok =
      (*ch)->SendRequest(Background(), "resize@tovix", true, crypto::AsBytes("{\"cols\":80}"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  server_side.join();
  auto sch = server_channel.get_future().get();
  // Server to client: one without reply, one answered false.
  ASSERT_TRUE(sch->SendRequest(Background(), "pty-started-v1@tovix", false));
  auto reader = std::async(std::launch::async, [&] {
    auto started = (*ch)->AcceptRequest();
    auto exit = (*ch)->AcceptRequest();
    bool good = started && started->name() == "pty-started-v1@tovix" && exit;
    if (exit) exit->Reply(false);
    return good;
  });
  auto answer = sch->SendRequest(Background(), "pty-exit-v1@tovix", true, crypto::AsBytes("{}"));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_TRUE(reader.get());
  // Close by one side ends AcceptRequest on the other.
  sch->Close();
  EXPECT_EQ((*ch)->AcceptRequest(), nullptr);
}

// A channel request whose context ends stops waiting at once; the peer's late reply is
// matched to it in its turn and dropped, so the next request still gets its own answer.
TEST_F(ClientServerTest, AbandonedChannelRequestReturnsAtOnceAndItsLateReplyIsDropped) {
  Connect();
  auto [ch, sch] = OpenAccepted("pty-v1@tovix");
  ASSERT_TRUE(ch);

  CancelableContext request_ctx = WithCancel(Background());
  std::unique_ptr<Request> held;
  std::thread canceler([&] {
    held = sch->AcceptRequest();
    request_ctx.cancel();
  });
  auto abandoned = ch->SendRequest(request_ctx.context, "resize@tovix", true);
  canceler.join();
  ASSERT_FALSE(abandoned);
  EXPECT_TRUE(IsCanceled(abandoned.error()));
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->Reply(true));  // late: belongs to the abandoned request
  std::thread answerer([&] {
    if (auto next = sch->AcceptRequest()) (void)next->Reply(false);
  });
  auto second = ch->SendRequest(Background(), "resize@tovix", true);
  answerer.join();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(*second);
  ASSERT_TRUE(sch->Write(crypto::AsBytes("ok")));
  std::uint8_t buffer[2];
  auto read = ch->Read(buffer);
  ASSERT_TRUE(read) << read.error().text();

  CancelableContext done = WithCancel(Background());
  done.cancel();
  auto never = ch->SendRequest(done.context, "resize@tovix", true);
  ASSERT_FALSE(never);
  EXPECT_TRUE(IsCanceled(never.error()));
}

// A request that arrived before data is still handed out after the channel closed, by
// either side (a job's approval notice followed by its result and the host's close).
TEST_F(ClientServerTest, RequestQueuedBeforeACloseIsStillDelivered) {
  Connect();
  auto [ch, sch] = OpenAccepted("job-v1@tovix");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(sch->SendRequest(Background(), "job-started-v1@tovix", false));
  ASSERT_TRUE(sch->Write(crypto::AsBytes("result")));
  std::uint8_t buffer[6];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    auto n = ch->Read(std::span<std::uint8_t>(buffer + got, sizeof buffer - got));
    ASSERT_TRUE(n);
    got += *n;
  }
  sch->Close();  // the peer's CLOSE may arrive before or after our own
  ch->Close();
  auto queued = ch->AcceptRequest();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->name(), "job-started-v1@tovix");
  EXPECT_EQ(ch->AcceptRequest(), nullptr);
}

TEST_F(ClientServerTest, ConcurrentChannelsKeepTheirBytesApart) {
  Connect();
  constexpr int kChannels = 8;
  std::thread server_side([&] {
    std::vector<std::thread> handlers;
    for (int i = 0; i < kChannels; ++i) {
      auto nc = server_->AcceptChannel();
      ASSERT_TRUE(nc);
      auto ch = nc->Accept();
      ASSERT_TRUE(ch);
      handlers.emplace_back([ch = *ch] {
        // Echo with the channel's own tag in front.
        std::uint8_t buf[40000];
        std::string data;
        for (;;) {
          auto n = ch->Read(buf);
          if (!n) break;
          data.append(reinterpret_cast<char*>(buf), *n);
        }
        ch->Write(crypto::AsBytes(data));
        ch->Close();
      });
    }
    for (auto& t : handlers) t.join();
  });
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < kChannels; ++i) {
    clients.emplace_back([&, i] {
      auto ch = client_->OpenChannel("job-v1@tovix");
      if (!ch) return;
      std::string payload(300000 + i * 1000, static_cast<char>('a' + i));
      if (!(*ch)->Write(crypto::AsBytes(payload)) || !(*ch)->CloseWrite()) return;
      if (ReadAll(**ch) == payload) ++good;
    });
  }
  for (auto& t : clients) t.join();
  server_side.join();
  EXPECT_EQ(good.load(), kChannels);
}

// The window grows while the reader keeps up, and what a reader that then stops leaves
// queued stays within the largest window: the writer blocks there. Reading on delivers
// every byte in order. While the window grows the writer waits for the reader after each
// chunk, so the reader empties its queue whatever the machine's load (a reader that is
// slower than its writer rightly gets no larger window).
TEST_F(ClientServerTest, WindowGrowsForAFastReaderAndBoundsWhatAStoppedOneQueues) {
  constexpr std::uint64_t kInitial = 2 << 20;  // the window a channel starts with
  constexpr std::uint64_t kLargest = 16 << 20;  // the largest window a channel grants
  Connect();
  auto [reader, writer] = OpenAccepted("x");
  ASSERT_TRUE(reader);
  auto byte_at = [](std::uint64_t at) { return static_cast<std::uint8_t>((at * 7) >> 3); };
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> read_so_far{0};
  std::atomic<bool> paced{true};
  std::thread writing([&, writer = writer] {
    std::vector<std::uint8_t> chunk(64 << 10);
    for (std::uint64_t at = 0;; at += chunk.size()) {
      while (paced.load() && read_so_far.load() < at) std::this_thread::sleep_for(50us);
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = byte_at(at + i);
      if (!writer->Write(chunk)) return;
      written.store(at + chunk.size());
    }
  });
  std::vector<std::uint8_t> buf(64 << 10);
  std::uint64_t read = 0;
  bool in_order = true;
  auto read_up_to = [&](std::uint64_t end) {
    while (read < end) {
      Result<std::size_t> n = reader->Read(crypto::MutableByteView(buf).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - read))));
      if (!n) return false;
      for (std::size_t i = 0; i < *n; ++i) in_order = in_order && buf[i] == byte_at(read + i);
      read += *n;
      read_so_far.store(read);
    }
    return true;
  };
  ASSERT_TRUE(read_up_to(48 << 20));
  paced.store(false);
  // Stop reading: the writer goes on until the window is used up, then blocks.
  std::uint64_t seen = written.load();
  for (int quiet = 0, polls = 0; quiet < 6 && polls < 400; ++polls) {
    std::this_thread::sleep_for(50ms);
    const std::uint64_t now = written.load();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  EXPECT_LE(seen - read, kLargest);
  EXPECT_GT(seen - read, kInitial);  // the reader kept up, so the window grew
  ASSERT_TRUE(read_up_to(seen + (1 << 20)));
  EXPECT_TRUE(in_order);
  reader->Close();
  writing.join();
}

// A reader waiting for channel data is woken for the tail of every burst, however the
// burst splits into packets and stream reads: each burst (1 byte to well past the wake
// batch) is answered before the next is sent, so a wake left pending while the connection
// waits for the stream would stall the exchange until the watchdog ends it.
TEST_F(ClientServerTest, AWaitingReaderGetsTheTailOfEveryBurst) {
  Connect();
  auto [reader, writer] = OpenAccepted("x");
  ASSERT_TRUE(reader);
  const std::vector<std::size_t> bursts = {1, 5000, 32768 + 7, 131072, 300000 + 3, 2, 1};
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread watchdog([&, reader = reader, writer = writer] {
    if (done.wait_for(20s) == std::future_status::timeout) {
      reader->Close();
      writer->Close();
    }
  });
  std::thread writing([&, writer = writer] {
    std::uint8_t ack = 0;
    for (std::size_t size : bursts) {
      std::vector<std::uint8_t> burst(size, static_cast<std::uint8_t>(size));
      if (!writer->Write(burst)) return;
      if (!writer->Read(crypto::MutableByteView(&ack, 1))) return;
    }
  });
  std::vector<std::uint8_t> buf(1 << 20);
  bool whole = true;
  for (std::size_t size : bursts) {
    std::size_t got = 0;
    while (whole && got < size) {
      Result<std::size_t> n = reader->Read(crypto::MutableByteView(buf).first(size - got));
      whole = n.has_value();
      if (whole) got += *n;
    }
    const std::uint8_t ack = 1;
    whole = whole && reader->Write(crypto::ByteView(&ack, 1)).has_value();
    EXPECT_TRUE(whole) << "burst of " << size << " bytes: " << got << " arrived";
    if (!whole) break;
  }
  finished.set_value();
  watchdog.join();
  writing.join();
}

TEST_F(ClientServerTest, RekeyUnderLoadLosesNoByte) {
  // Rekey every 1 MiB on the client, and once more on demand from the server.
  client_config_.rekey_bytes = 1 << 20;
  Connect();
  const crypto::Bytes data = crypto::RandomBytes(24 * 1024 * 1024 + 3);
  const auto expected = crypto::Sha256(data);
  auto server_side = std::async(std::launch::async, [&] {
    auto nc = server_->AcceptChannel();
    auto ch = nc->Accept();
    crypto::Sha256Hasher h;
    std::uint8_t buf[50000];
    std::size_t total = 0;
    bool rekeyed = false;
    for (;;) {
      auto n = (*ch)->Read(buf);
      if (!n) break;
      h.Update(crypto::ByteView(buf, *n));
      total += *n;
      if (!rekeyed && total > data.size() / 2) {
        rekeyed = server_->Rekey().has_value();
      }
      // Traffic the other way during the exchanges.
      if (total % 7 == 0) (*ch)->Write(crypto::AsBytes("."));
    }
    (*ch)->Write(crypto::AsBytes(std::to_string(total)));
    (*ch)->Close();
    return h.Finish();
  });
  auto ch = client_->OpenChannel("bulk");
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->Write(data));
  ASSERT_TRUE((*ch)->CloseWrite());
  std::string tail = ReadAll(**ch);
  EXPECT_EQ(server_side.get(), expected);
  EXPECT_NE(tail.find(std::to_string(data.size())), std::string::npos);
  EXPECT_GE(client_->KeyExchanges(), 20u);
  EXPECT_EQ(client_->KeyExchanges(), server_->KeyExchanges());
}

TEST_F(ClientServerTest, CloseFromAnotherThreadUnblocksEveryWait) {
  Connect();
  std::thread server_side([&] {
    auto nc = server_->AcceptChannel();
    auto ch = nc->Accept();
    // Hold the channel without reading or writing.
    server_->Wait();
  });
  auto ch = client_->OpenChannel("x");
  ASSERT_TRUE(ch);
  auto blocked_read = std::async(std::launch::async, [&] {
    std::uint8_t b[10];
    return (*ch)->Read(b).has_value();
  });
  auto blocked_accept =
      std::async(std::launch::async, [&] { return client_->AcceptChannel() != nullptr; });
  auto blocked_request =
      std::async(std::launch::async, [&] { return client_->SendRequest("x", true).has_value(); });
  // A write that fills the window blocks too.
  auto blocked_write = std::async(std::launch::async, [&] {
    std::string big(8 * 1024 * 1024, 'x');
    return (*ch)->Write(crypto::AsBytes(big)).has_value();
  });
  EXPECT_EQ(blocked_read.wait_for(100ms), std::future_status::timeout);
  client_->Close();
  for (auto* f : {&blocked_read, &blocked_accept, &blocked_request, &blocked_write}) {
    ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(f->get());
  }
  EXPECT_TRUE(client_->WaitFor(5s));
  EXPECT_TRUE(server_->WaitFor(5s));
  server_side.join();
}

// Sends requests (with and without reply) and data on `ch` until the channel is closed.
void FloodUntilClosed(Channel& ch) {
  auto requests = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100000; ++i) {
      if (!ch.SendRequest(Background(), "race@tovix", i % 2 == 0, crypto::AsBytes("x"))) return;
    }
  });
  const std::string chunk(4096, 'd');
  for (int i = 0; i < 100000; ++i) {
    if (!ch.Write(crypto::AsBytes(chunk))) break;
  }
  requests.get();
}

// A CLOSE from one side races requests and data from the other, in both directions: the
// late messages are dropped, the connection survives and another channel keeps working.
TEST_F(ClientServerTest, RequestsAndDataRacingACloseKeepTheConnection) {
  Connect();
  std::thread server_side([&] {
    std::vector<std::thread> handlers;
    while (auto nc = server_->AcceptChannel()) {
      std::string type = nc->type();
      auto accepted = nc->Accept();
      if (!accepted) break;
      std::shared_ptr<Channel> ch = *accepted;
      if (type == "closed-by-server") {
        ch->Close();
      } else if (type == "closed-by-client") {
        handlers.emplace_back([ch] { FloodUntilClosed(*ch); });
      } else {
        handlers.emplace_back([ch] {
          std::uint8_t buf[256];
          while (auto n = ch->Read(buf)) {
            if (!ch->Write(crypto::ByteView(buf, *n))) break;
          }
        });
      }
    }
    for (auto& t : handlers) t.join();
  });
  auto echo = client_->OpenChannel("echo");
  ASSERT_TRUE(echo);
  auto ping = [&](int round) {
    const std::string text = "ping " + std::to_string(round);
    if (!(*echo)->Write(crypto::AsBytes(text))) return false;
    std::string got;
    std::uint8_t buf[256];
    while (got.size() < text.size()) {
      auto n = (*echo)->Read(buf);
      if (!n) return false;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    return got == text;
  };

  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      auto ch = client_->OpenChannel("closed-by-server");
      ASSERT_TRUE(ch) << ch.error().text();
      FloodUntilClosed(**ch);
    } else {
      auto ch = client_->OpenChannel("closed-by-client");
      ASSERT_TRUE(ch) << ch.error().text();
      // Close once the server's flood is under way.
      EXPECT_NE((*ch)->AcceptRequest(), nullptr);
      (*ch)->Close();
    }
    if (round % 20 == 0) ASSERT_TRUE(ping(round)) << "round " << round;
  }
  EXPECT_TRUE(ping(kRounds));
  EXPECT_FALSE(client_->Done());
  EXPECT_FALSE(server_->Done());
  client_->Close();
  server_side.join();
  ASSERT_TRUE(server_->Err());
  EXPECT_TRUE(HasKind(*server_->Err(), ErrorKind::kEof)) << server_->Err()->text();
}

// A stream that flips one bit of the n-th byte written once armed.
class TamperStream final : public Stream {
 public:
  explicit TamperStream(std::shared_ptr<Stream> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> Read(crypto::MutableByteView out) override { return inner_->Read(out); }
  Result<void> Write(crypto::ByteView data) override {
    if (armed_.exchange(false) && data.size() > 20) {
      crypto::Bytes copy(data.begin(), data.end());
      copy[copy.size() - 3] ^= 0x04;
      return inner_->Write(copy);
    }
    return inner_->Write(data);
  }
  void Close() override { inner_->Close(); }
  void SetDeadline(Deadline d) override { inner_->SetDeadline(d); }
  std::atomic<bool> armed_{false};

 private:
  std::shared_ptr<Stream> inner_;
};

TEST_F(ClientServerTest, BadMacDisconnectsWithAClearError) {
  auto pair = StreamPair();
  ASSERT_TRUE(pair);
  auto tamper = std::make_shared<TamperStream>(std::move(pair->first));
  std::shared_ptr<Stream> server_stream = std::move(pair->second);
  auto server_future = std::async(std::launch::async,
                                  [&] { return ServerHandshake(server_stream, server_config_); });
  auto client = ClientHandshake(tamper, client_config_);
  auto server = server_future.get();
  ASSERT_TRUE(client && server);
  tamper->armed_ = true;
  [[maybe_unused]] auto r = (*client)->SendRequest("x", false, crypto::AsBytes("payload"));
  ASSERT_TRUE((*server)->WaitFor(5s));
  ASSERT_TRUE((*server)->Err());
  EXPECT_NE((*server)->Err()->text().find("message authentication failed"), std::string::npos);
  ASSERT_TRUE((*client)->WaitFor(5s));  // the server's DISCONNECT ends the client
  ASSERT_TRUE((*client)->Err());
  // Reason 5 is SSH_DISCONNECT_MAC_ERROR.
  EXPECT_EQ((*client)->Err()->text(),
            "ssh: disconnect, reason 5: ssh: message authentication failed");
}

TEST_F(ClientServerTest, AuthenticationAllowsExactlyOneRealAttempt) {
  auto device = crypto::Ed25519Generate();
  std::atomic<int> key_calls{0};
  server_config_.public_key_callback = [&](const ConnMetadata& meta,
                                           const PublicKey& key) -> Result<Permissions> {
    ++key_calls;
    if (meta.user != "tovix-access-v1:cGM" || key.key != crypto::Ed25519PublicOf(device)) {
      return Error("invalid access request");
    }
    Permissions p;
    p.extensions["tovix-applicant-id"] = "t1-abc";
    return p;
  };
  struct Case {
    const char* name;
    std::string user;
    std::optional<std::string> password;
    bool use_key;
    bool succeeds;
  };
  const Case cases[] = {
      {"right password", "tovix", "secret", false, true},
      {"wrong password", "tovix", "wrong", false, false},
      {"right key", "tovix-access-v1:cGM", std::nullopt, true, true},
      {"key of another user, then the right password: no second attempt", "tovix", "secret", true,
       false},
  };
  for (const Case& c : cases) {
    client_config_.user = c.user;
    client_config_.password = c.password;
    client_config_.key = c.use_key ? std::optional(device) : std::nullopt;
    auto pair = ConnectPair(server_config_, client_config_);
    EXPECT_EQ(pair.client.has_value(), c.succeeds) << c.name;
    EXPECT_EQ(pair.server.has_value(), c.succeeds) << c.name;
    if (!c.succeeds && !pair.client) {
      EXPECT_NE(pair.client.error().text().find("unable to authenticate"), std::string::npos)
          << c.name << ": " << pair.client.error().text();
      // The server's reason stays on the server.
      EXPECT_EQ(pair.client.error().text().find("invalid access request"), std::string::npos);
    }
    if (c.succeeds && c.use_key) {
      EXPECT_EQ((*pair.server)->permissions().extensions.at("tovix-applicant-id"), "t1-abc");
    }
  }
  EXPECT_GE(key_calls.load(), 2);
}

TEST_F(ClientServerTest, HostKeyRejectionAndSilentPeerFailTheHandshake) {
  client_config_.host_key_callback = [](const PublicKey&) -> Result<void> {
    return Error("设备 ID 和主机公钥不相符");
  };
  auto pair = ConnectPair(server_config_, client_config_);
  ASSERT_FALSE(pair.client);
  EXPECT_NE(pair.client.error().text().find("设备 ID 和主机公钥不相符"), std::string::npos);
  EXPECT_FALSE(pair.server);

  // A peer that never answers: the stream deadline ends the handshake.
  auto streams = StreamPair();
  ASSERT_TRUE(streams);
  std::shared_ptr<Stream> a = std::move(streams->first);
  a->SetDeadline(std::chrono::steady_clock::now() + 200ms);
  auto r = ClientHandshake(a, TestClientConfig({}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().text();
}

}  // namespace
}  // namespace tovix::ssh
