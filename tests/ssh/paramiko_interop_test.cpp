// Interoperability with paramiko (/usr/bin/python3): its client against our server and our
// client against its server. The scripts live next to this file.
#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "process_util.h"
#include "ssh/messages.h"
#include "ssh/wire.h"
#include "ssh_test_util.h"

#ifndef TOVIX_SSH_TEST_DIR
#error "TOVIX_SSH_TEST_DIR must name the directory of the paramiko scripts"
#endif

namespace tovix::ssh {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;

const std::string kScripts = TOVIX_SSH_TEST_DIR;

// The main thread waits in RunProgram until the script exits, so our side runs in a thread: it
// handshakes, answers requests and echoes channel data. The script's printed lines are then
// compared with what that thread did.
TEST(ParamikoTest, ParamikoClientAgainstOurServer) {
  TempDir dir;
  auto host_key = crypto::Ed25519Generate();
  // Port 0 lets the kernel pick a free port, read back below for the script. Listening before the
  // script starts means its connect cannot come too early.
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::string session_hex;
  std::thread server([&] {
    auto stream = (*listener)->Accept();
    ASSERT_TRUE(stream);
    std::shared_ptr<Stream> s = std::move(*stream);
    // The deadline bounds the handshake alone and is lifted afterwards; the script's side of the
    // session is bounded by the time limit of RunProgram.
    s->SetDeadline(std::chrono::steady_clock::now() + 30s);
    auto conn = ServerHandshake(s, testing::TestServerConfig(host_key));
    ASSERT_TRUE(conn) << conn.error().text();
    s->SetDeadline(kNoDeadline);
    session_hex = crypto::HexEncode((*conn)->SessionID());
    // Requests need their own thread because the loop below blocks in AcceptChannel and in the
    // echo.
    std::thread requests([c = *conn] {
      while (auto r = c->AcceptRequest()) {
        if (r->name() == "info-v1@tovix") {
          r->Reply(true, crypto::AsBytes("{\"name\":\"pc\"}"));
        } else {
          r->Reply(false);
        }
      }
    });
    while (auto nc = (*conn)->AcceptChannel()) {
      if (nc->type() != "job-v1@tovix") {
        nc->Reject(kOpenUnknownChannelType, "unsupported channel");
        continue;
      }
      auto ch = nc->Accept();
      ASSERT_TRUE(ch);
      std::uint8_t buf[32768];
      for (;;) {
        auto n = (*ch)->Read(buf);
        if (!n) break;
        ASSERT_TRUE((*ch)->Write(crypto::ByteView(buf, *n)));
      }
      (*ch)->CloseWrite();
      (*ch)->Close();
    }
    requests.join();
  });
  const std::string host_blob =
      crypto::Base64Encode(MarshalPublicKey(crypto::Ed25519PublicOf(host_key)));
  auto r = testing::RunProgram({"/usr/bin/python3", kScripts + "/paramiko_client.py",
                                std::to_string((*listener)->port()), host_blob},
                               {}, dir / "client.log");
  // session_hex is written by the thread without a lock, so it may be read only after this join.
  server.join();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("cipher aes256-ctr hmac-sha2-256-etm@openssh.com"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("reply {\"name\":\"pc\"}"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("other refused"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("echo ok"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("session " + session_hex), std::string::npos) << r.output;
}

TEST(ParamikoTest, OurClientAgainstParamikoServerWithRekeyMidTransfer) {
  TempDir dir;
  auto keygen = testing::RunProgram(
      {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir / "host"}, {},
      dir / "keygen.log");
  ASSERT_EQ(keygen.exit_code, 0) << keygen.output;
  const std::uint16_t port = testing::FreePort();
  constexpr std::size_t kTotal = 16 * 1024 * 1024;
  // Wait has no time limit of its own, so timeout ends a stuck server after 120 seconds and exits
  // with 124, which the last check reports.
  testing::Process server(
      {"/usr/bin/timeout", "120", "/usr/bin/python3", kScripts + "/paramiko_server.py",
       std::to_string(port), dir / "host", std::to_string(kTotal)},
      {}, dir / "server.log");
  ASSERT_TRUE(testing::WaitForPort(port, 20s)) << ReadFile(dir / "server.log");
  // WaitForPort succeeded by making a connection of its own, so this one is not the first that the
  // script's listener sees.
  auto stream = DialTcp("127.0.0.1", port);
  ASSERT_TRUE(stream);
  std::shared_ptr<Stream> s = std::move(*stream);
  s->SetDeadline(std::chrono::steady_clock::now() + 30s);
  ClientConfig config = testing::TestClientConfig({});
  config.host_key_callback = [](const PublicKey& key) -> Result<void> {
    return key.type == "ssh-ed25519" ? Ok() : Result<void>(Error("bad key type"));
  };
  auto conn = ClientHandshake(s, config);
  ASSERT_TRUE(conn) << conn.error().text() << ReadFile(dir / "server.log");
  s->SetDeadline(kNoDeadline);

  auto reply = (*conn)->SendRequest("info-v1@tovix", true);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->ok);
  WireReader reader(reply->payload);
  EXPECT_EQ(reader.Text(), "from-paramiko");
  auto refused = (*conn)->SendRequest("other@tovix", true);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);

  auto ch = (*conn)->OpenChannel("bulk");
  ASSERT_TRUE(ch) << ch.error().text();
  std::size_t total = 0;
  bool pattern_ok = true;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = (*ch)->Read(buf);
    if (!n) break;
    for (std::size_t i = 0; i < *n; ++i) {
      // The byte at stream offset k must be k % 251. A full 65536-byte buffer leaves remainder 25,
      // so the next one must start with 25, and a lost or repeated buffer shows up. One flag
      // avoids a failure message per byte.
      if (buf[i] != (total + i) % 251) pattern_ok = false;
    }
    total += *n;
  }
  EXPECT_EQ(total, kTotal);
  EXPECT_TRUE(pattern_ok);
  // With the handshake's exchange as the first, a count of two or more shows that the keys changed
  // again by the end of the transfer.
  EXPECT_GE((*conn)->KeyExchanges(), 2u);
  (*conn)->Close();
  EXPECT_EQ(server.Wait(), 0) << ReadFile(dir / "server.log");
}

}  // namespace
}  // namespace tovix::ssh
