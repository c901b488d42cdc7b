// A peer that floods want-reply requests while the application holds the first ones
// unanswered: the requests beyond the queue are answered false, in order, once the earlier
// ones are answered, and the flood does not grow our memory. The flooding peer is a raw
// client on our transport, so it can send without waiting for each answer.
#include <gtest/gtest.h>
#include <malloc.h>

#include <future>

#include "ssh/messages.h"
#include "ssh/transport.h"
#include "ssh/wire.h"
#include "ssh_test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVIX_SANITIZED_HEAP 1
// From the sanitizer runtime (its header is not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tovix::ssh {
namespace {

using namespace std::chrono_literals;

std::int64_t HeapInUse() {
#ifdef TOVIX_SANITIZED_HEAP
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<std::int64_t>(mallinfo2().uordblks);
#endif
}

// Logs in with the test password over a bare transport.
Result<std::unique_ptr<Transport>> RawClient(std::shared_ptr<Stream> stream) {
  TransportConfig config;
  config.host_key_callback = [](const PublicKey&) -> Result<void> { return Ok(); };
  auto transport = HandshakeTransport(std::move(stream), config);
  if (!transport) return transport.error();
  crypto::Bytes msg;
  WireWriter w(msg);
  w.Byte(kMsgServiceRequest);
  w.String(std::string_view("ssh-userauth"));
  if (auto r = (*transport)->WritePacket(msg); !r) return r.error();
  msg.clear();
  WireWriter auth(msg);
  auth.Byte(kMsgUserauthRequest);
  auth.String(std::string_view("tovix"));
  auth.String(std::string_view("ssh-connection"));
  auth.String(std::string_view("password"));
  auth.Bool(false);
  auth.String(std::string_view("secret"));
  if (auto r = (*transport)->WritePacket(msg); !r) return r.error();
  for (;;) {
    auto packet = (*transport)->ReadPacket();
    if (!packet) return packet.error();
    if (packet->empty()) continue;
    if ((*packet)[0] == kMsgUserauthSuccess) return transport;
    if ((*packet)[0] == kMsgUserauthFailure) return Error("authentication refused");
  }
}

struct Served {
  std::unique_ptr<Transport> client;
  std::shared_ptr<Connection> server;
};

Served Serve() {
  auto pair = StreamPair();
  if (!pair) return {};
  std::shared_ptr<Stream> a = std::move(pair->first);
  std::shared_ptr<Stream> b = std::move(pair->second);
  const auto host_key = crypto::Ed25519Generate();
  auto server = std::async(std::launch::async,
                           [&] { return ServerHandshake(b, testing::TestServerConfig(host_key)); });
  auto client = RawClient(a);
  auto connection = server.get();
  if (!client || !connection) return {};
  return {std::move(*client), *connection};
}

// Reads packets until `count` replies of the two kinds arrived; returns them in order
// (true for success).
std::vector<bool> ReadReplies(Transport& client, std::uint8_t success, std::uint8_t failure,
                              std::size_t count) {
  std::vector<bool> replies;
  while (replies.size() < count) {
    auto packet = client.ReadPacket();
    if (!packet) break;
    if (packet->empty()) continue;
    if ((*packet)[0] == success) replies.push_back(true);
    if ((*packet)[0] == failure) replies.push_back(false);
  }
  return replies;
}

crypto::Bytes ChannelOpen(std::uint32_t sender) {
  crypto::Bytes msg;
  WireWriter w(msg);
  w.Byte(kMsgChannelOpen);
  w.String(std::string_view("job-v1@tovix"));
  w.Uint32(sender);
  w.Uint32(1 << 20);
  w.Uint32(32 * 1024);
  return msg;
}

TEST(RequestFloodTest, RequestsBeyondTheQueueAreAnsweredFalseInOrderWithoutGrowingMemory) {
  constexpr std::size_t kFlood = 20000;
  constexpr std::size_t kAnswered = 16;  // the queue holds this many
  for (const bool on_channel : {false, true}) {
    SCOPED_TRACE(on_channel ? "channel requests" : "global requests");
    Served served = Serve();
    ASSERT_TRUE(served.client && served.server);
    Transport& client = *served.client;
    Connection& server = *served.server;

    std::shared_ptr<Channel> channel;
    std::uint32_t remote = 0;
    if (on_channel) {
      ASSERT_TRUE(client.WritePacket(ChannelOpen(7)));
      auto incoming = server.AcceptChannel();
      ASSERT_NE(incoming, nullptr);
      auto accepted = incoming->Accept();
      ASSERT_TRUE(accepted);
      channel = *accepted;
      for (;;) {
        auto packet = client.ReadPacket();
        ASSERT_TRUE(packet);
        if (packet->empty() || (*packet)[0] != kMsgChannelOpenConfirmation) continue;
        WireReader r(*packet);
        (void)r.Byte();
        (void)r.Uint32();
        remote = r.Uint32();
        break;
      }
    }
    crypto::Bytes request;
    WireWriter w(request);
    if (on_channel) {
      w.Byte(kMsgChannelRequest);
      w.Uint32(remote);
    } else {
      w.Byte(kMsgGlobalRequest);
    }
    w.String(std::string_view("flood@tovix"));
    w.Bool(true);

    const std::int64_t before = HeapInUse();
    for (std::size_t i = 0; i < kFlood; ++i) ASSERT_TRUE(client.WritePacket(request));
    // A channel opened after the flood arrives once every request before it was handled.
    ASSERT_TRUE(client.WritePacket(ChannelOpen(8)));
    auto marker = server.AcceptChannel();
    ASSERT_NE(marker, nullptr);
    const std::int64_t growth = HeapInUse() - before;
    EXPECT_LT(growth, 256 * 1024) << "bytes kept for " << kFlood << " refused requests";

    // The application answers what it queued; every reply then leaves, in order.
    auto replies = std::async(std::launch::async, [&] {
      return on_channel ? ReadReplies(client, kMsgChannelSuccess, kMsgChannelFailure, kFlood)
                        : ReadReplies(client, kMsgRequestSuccess, kMsgRequestFailure, kFlood);
    });
    for (std::size_t i = 0; i < kAnswered; ++i) {
      auto req = on_channel ? channel->AcceptRequest() : server.AcceptRequest();
      ASSERT_NE(req, nullptr);
      ASSERT_TRUE(req->Reply(true));
    }
    ASSERT_EQ(replies.wait_for(60s), std::future_status::ready);
    const std::vector<bool> got = replies.get();
    ASSERT_EQ(got.size(), kFlood);
    for (std::size_t i = 0; i < kFlood; ++i) {
      ASSERT_EQ(got[i], i < kAnswered) << "reply " << i;
    }
    marker.reset();
    server.Close();
  }
}

}  // namespace
}  // namespace tovix::ssh
