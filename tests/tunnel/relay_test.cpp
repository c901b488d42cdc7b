// The relay client against tovix-relay (the real peer) and against a scripted relay that
// commits the faults a good relay never does. Everything runs on 127.0.0.1 with a
// certificate authority made for the test run and trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/signal.h"
#include "crypto/random.h"
#include "protocol/errors.h"
#include "protocol/identity.h"
#include "tunnel/client.h"
#include "tunnel/relay_fixture.h"
#include "tunnel/websocket.h"

namespace tovix::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::RelayProcess;
using testing::TestDevice;
using testing::TestPki;

// Checks the relay client by running real connections against relay processes that are started
// once and shared by the whole suite. Most tests register a host on a background thread, wait
// until the relay has confirmed it, then dial it from the test thread and look at the streams or
// at the coded error. That order matters, because a dial that arrives before the registration is
// answered as offline. The refusal tests instead pick a fault by the path of the scripted relay's
// URL and compare code, text, delay and retryability. Tests that need tight limits or another
// certificate start their own relay.
class RelayTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The certificates come first because both processes are given
  // them, and the environment variable is set before a client opens its first TLS connection.
  static void SetUpTestSuite() {
    pki_ = TestPki::Create().release();
    ASSERT_NE(pki_, nullptr) << "cannot make the test certificates";
    // The last argument replaces a value already set in the caller's environment, so the run does
    // not depend on it.
    setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
    // Generous limits: every test connects from 127.0.0.1.
    relay_ = RelayProcess::Start(*pki_, {"--upgrades-per-minute", "100000", "--dials-per-minute",
                                         "100000", "--dials-per-address-per-minute", "100000",
                                         "--max-connections-per-address", "10000",
                                         "--max-handshakes-per-address", "10000",
                                         "--max-hosts-per-address", "10000"})
                 .release();
    ASSERT_NE(relay_, nullptr) << "cannot start tovix-relay";
    scripted_ = ChildProcess::Start(
                    {"/usr/bin/python3", TOVIX_SCRIPTED_RELAY, pki_->cert_file, pki_->key_file})
                    .release();
    ASSERT_NE(scripted_, nullptr);
    // The script reports its port on standard output once it has one, so waiting for the line also
    // waits for its start-up.
    auto line = scripted_->WaitForLine("port ", 10s);
    ASSERT_TRUE(line) << "the scripted relay did not start";
    scripted_url_ = "wss://127.0.0.1:" + line->substr(5);
  }
  static void TearDownTestSuite() {
    // The relay's log is printed only on request through the environment. The null check matters
    // when set-up stopped early; the deletes below accept null by themselves.
    if (relay_ != nullptr && std::getenv("TOVIX_TEST_VERBOSE") != nullptr) {
      for (const std::string& line : relay_->process->Lines())
        std::fprintf(stderr, "relay: %s\n", line.c_str());
    }
    delete relay_;
    delete scripted_;
    // Goes last, after both processes that were started with its files.
    delete pki_;
  }

  // Registers `host` in the background; `ready` closes once the relay confirmed.
  // Cancelled when dropped before its stream was taken, so that a host still waiting for
  // "start" never outlives a test (a taken stream stays open).
  struct PendingHost {
    // The background thread closes this through a plain pointer, so the object must stay at one
    // address for as long as that thread runs.
    Signal ready;
    CancelFunc cancel;
    // Declared last so that it is destroyed first: the destructor of a future from std::async
    // waits for the task, and the task may still use `ready`. Moving this member above `ready`
    // would let the thread touch a destroyed signal.
    std::future<Result<std::unique_ptr<ssh::Stream>>> stream;
    ~PendingHost() {
      // get() leaves the future invalid, so a taken stream is not cancelled. Otherwise the cancel
      // has to come before the members are destroyed, or the future's destructor would wait for a
      // Listen that nobody ends.
      if (stream.valid()) cancel();
    }
  };
  std::unique_ptr<PendingHost> ListenInBackground(const std::string& url, const TestDevice& host,
                                                  Client client = {}, Context ctx = Background()) {
    auto pending = std::make_unique<PendingHost>();
    Signal* ready = &pending->ready;
    // Derives a second context from the caller's, so the wait ends either when the caller cancels
    // `ctx` or when the PendingHost is dropped.
    auto [host_ctx, cancel] = WithCancel(ctx);
    pending->cancel = cancel;
    // Captures by value: the url, device and client are copied into the task, since the caller's
    // arguments may be temporaries that are gone before Listen returns. Only `ready` is shared,
    // through its pointer.
    pending->stream = std::async(std::launch::async, [=, host_ctx = host_ctx] {
      return client.Listen(
          host_ctx, url, host.id, [ready] { ready->close(); }, host.key);
    });
    return pending;
  }

  struct Pair {
    std::unique_ptr<ssh::Stream> host;
    std::unique_ptr<ssh::Stream> dialler;
  };
  // Pairs two fresh devices through the shared relay. Every call makes new identities, so sessions
  // from different tests do not collide on a device ID.
  Pair Connect(Client host_client = {}) {
    const TestDevice host = TestDevice::Create();
    const TestDevice controller = TestDevice::Create();
    auto pending = ListenInBackground(relay_->url, host, host_client);
    EXPECT_TRUE(pending->ready.wait_for(10s));
    auto dialled = Client{}.DialWithin(Background(), relay_->url, host.id, 5s, controller.key);
    EXPECT_TRUE(dialled) << dialled.error().text();
    auto hosted = pending->stream.get();
    EXPECT_TRUE(hosted) << hosted.error().text();
    // Gives back two null streams if either side failed, which is why callers assert on both
    // before using them.
    if (!dialled || !hosted) return {};
    return {std::move(*hosted), std::move(*dialled)};
  }

  // Expects the dial to fail and returns its error. An unexpected success is recorded as a test
  // failure and turned into a stand-alone error, so callers can go on comparing codes.
  static Error DialError(const std::string& url, const std::string& target) {
    auto result = Client{}.DialWithin(Background(), url, target, 5s, TestDevice::Create().key);
    EXPECT_FALSE(result);
    return result ? Error("unexpected success") : result.error();
  }

  // Listen runs on the calling thread with a context that is not cancelled, so use this only with
  // a relay that refuses the registration; an accepted one would wait here for a controller.
  static Error ListenError(const std::string& url, Client client = {}) {
    const TestDevice host = TestDevice::Create();
    auto result = client.Listen(Background(), url, host.id, {}, host.key);
    EXPECT_FALSE(result);
    return result ? Error("unexpected success") : result.error();
  }

  // Null until set-up has filled them in, and owned by the suite: TearDownTestSuite deletes them.
  static inline TestPki* pki_ = nullptr;
  static inline RelayProcess* relay_ = nullptr;
  static inline ChildProcess* scripted_ = nullptr;
  static inline std::string scripted_url_;
};

// Makes test data in which lost or swapped bytes show up. With seed 1 it runs 1, 32, 63 and so on;
// index 8 gives 249 and index 9 gives 280, which wraps to 24. As 31 is odd, the values repeat only
// after 256 bytes. Different seeds tell the two directions apart.
crypto::Bytes Pattern(std::size_t size, std::uint8_t seed) {
  crypto::Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return data;
}

// Writes `data` in pieces of varying size (each one message) and reads `expected`.
void Exchange(ssh::Stream& writer_side, ssh::Stream& reader_side, const crypto::Bytes& data) {
  // Writing has its own thread because a write can block until the other end reads; doing both in
  // turn on one thread could deadlock.
  std::thread writer([&] {
    std::size_t offset = 0;
    std::size_t piece = 1;
    while (offset < data.size()) {
      const std::size_t n = std::min(piece, data.size() - offset);
      ASSERT_TRUE(writer_side.Write(crypto::ByteView(data).subspan(offset, n)));
      offset += n;
      // Sizes run 1, 10, 37, 118, 361, 1090, 3277, 9838, 29521, 88570, 265717; the next would be
      // 797158, so it starts again at 1. One MiB takes two full rounds, nine more pieces and a
      // last one cut to 118673 bytes.
      piece = piece * 3 + 7;
      if (piece > 300000) piece = 1;
    }
  });
  crypto::Bytes got;
  // Smaller than the largest pieces, so one message has to be handed out over several reads
  // without losing its tail.
  crypto::Bytes buffer(40000);
  while (got.size() < data.size()) {
    auto n = reader_side.Read(buffer);
    ASSERT_TRUE(n) << n.error().text();
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  writer.join();
  EXPECT_EQ(got, data);
}

TEST_F(RelayTest, PairsHostAndControllerAndCarriesBytesBothWays) {
  Client keepalive_often;
  keepalive_often.KeepaliveInterval = 20ms;  // pings run beside the stream
  Pair pair = Connect(keepalive_often);
  ASSERT_TRUE(pair.host && pair.dialler);

  const crypto::Bytes to_host = Pattern(1 << 20, 1);
  const crypto::Bytes to_dialler = Pattern(1 << 20, 2);
  // With the writer threads inside Exchange, each stream is read and written at the same time
  // while the host's pings share its connection.
  std::thread one([&] { Exchange(*pair.dialler, *pair.host, to_host); });
  Exchange(*pair.host, *pair.dialler, to_dialler);
  one.join();

  // One message of a whole MiB passes as well (an SSH packet is one message).
  const crypto::Bytes big = Pattern(1 << 20, 3);
  std::thread writer([&] { EXPECT_TRUE(pair.dialler->Write(big)); });
  crypto::Bytes got(big.size());
  std::size_t have = 0;
  while (have < got.size()) {
    // Reads straight into the unfilled rest of `got`, so a read can neither overwrite earlier
    // bytes nor run past the end.
    auto n = pair.host->Read(crypto::MutableByteView(got).subspan(have));
    ASSERT_TRUE(n);
    have += *n;
  }
  writer.join();
  EXPECT_EQ(got, big);
}

TEST_F(RelayTest, ClosingEitherSideUnblocksTheOther) {
  for (const bool host_closes : {true, false}) {
    SCOPED_TRACE(host_closes ? "host closes" : "controller closes");
    Pair pair = Connect();
    ASSERT_TRUE(pair.host && pair.dialler);
    ssh::Stream& closer = host_closes ? *pair.host : *pair.dialler;
    ssh::Stream& other = host_closes ? *pair.dialler : *pair.host;
    auto reading = std::async(std::launch::async, [&] {
      crypto::Bytes buffer(16);
      return other.Read(buffer);
    });
    // No data is ever sent here, so the read can end only with an error. The outcome is the same
    // whether Close comes before or after the read has begun.
    closer.Close();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(reading.get());
  }
}

TEST_F(RelayTest, CloseIsImmediateForOwnPendingReadsAndWrites) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.host && pair.dialler);
  auto reading = std::async(std::launch::async, [&] {
    crypto::Bytes buffer(16);
    return pair.host->Read(buffer);
  });
  // Nobody reads on the controller side, so large writes eventually block.
  auto writing = std::async(std::launch::async, [&] {
    const crypto::Bytes chunk(1 << 20);
    // The only way out is a failed write, so the task becoming ready already proves that Close
    // ended the writing.
    for (;;) {
      if (auto ok = pair.host->Write(chunk); !ok) return ok.error();
    }
  });
  // Called from a third thread while the other two may be inside Read and Write on the same
  // stream.
  pair.host->Close();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reading.get());
}

TEST_F(RelayTest, CancellingTheContextClosesTheStream) {
  const TestDevice host = TestDevice::Create();
  auto [ctx, cancel] = WithCancel(Background());
  auto pending = ListenInBackground(relay_->url, host, {}, ctx);
  ASSERT_TRUE(pending->ready.wait_for(10s));
  cancel();  // ends the wait for "start"
  ASSERT_EQ(pending->stream.wait_for(10s), std::future_status::ready);
  auto result = pending->stream.get();
  ASSERT_FALSE(result);
  // A cancelled wait was ended on purpose, so it must not count as a connection fault worth
  // retrying.
  EXPECT_FALSE(protocol::CanRetryConnection(result.error()));
}

TEST_F(RelayTest, RelayAnswersStatusWords) {
  // Nobody registered: offline.
  Error offline = DialError(relay_->url, TestDevice::Create().id);
  EXPECT_EQ(CodeOf(offline), protocol::kCodePeerOffline);
  EXPECT_EQ(offline.text(), "伙伴不在线，请确认两端使用同一中继");

  // The host is in a session: busy.
  const TestDevice host = TestDevice::Create();
  auto pending = ListenInBackground(relay_->url, host);
  ASSERT_TRUE(pending->ready.wait_for(10s));
  // The stream is kept in a named variable so that the session stays open; dropping it could free
  // the host before the second dial.
  auto first =
      Client{}.DialWithin(Background(), relay_->url, host.id, 5s, TestDevice::Create().key);
  ASSERT_TRUE(first);
  Error busy = DialError(relay_->url, host.id);
  EXPECT_EQ(CodeOf(busy), protocol::kCodeRelayBusy);
}

TEST_F(RelayTest, NewerRegistrationReplacesTheOlder) {
  const TestDevice host = TestDevice::Create();
  auto older = ListenInBackground(relay_->url, host);
  ASSERT_TRUE(older->ready.wait_for(10s));
  auto newer = ListenInBackground(relay_->url, host);
  // Waiting for the older registration first and the newer one second fixes which of them the
  // relay sees as the replacement.
  ASSERT_TRUE(newer->ready.wait_for(10s));
  // The older registration is dropped by the relay.
  ASSERT_EQ(older->stream.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(older->stream.get());
  auto dialled =
      Client{}.DialWithin(Background(), relay_->url, host.id, 5s, TestDevice::Create().key);
  ASSERT_TRUE(dialled) << dialled.error().text();
  // get() waits until the host side is paired; the dial asserted above is what lets it finish.
  EXPECT_TRUE(newer->stream.get());
}

TEST_F(RelayTest, RelayAtItsLimitAnswersFull) {
  auto small = RelayProcess::Start(*pki_, {"--max-connections", "1"});
  ASSERT_NE(small, nullptr);
  const TestDevice host = TestDevice::Create();
  // The waiting host uses up the single connection, so it has to stay registered during both
  // checks below.
  auto pending = ListenInBackground(small->url, host);
  ASSERT_TRUE(pending->ready.wait_for(10s));
  Error full = ListenError(small->url);
  EXPECT_EQ(CodeOf(full), protocol::kCodeRelayFull);
  // The target is registered and free, so only the connection limit can explain the refusal.
  EXPECT_EQ(CodeOf(DialError(small->url, host.id)), protocol::kCodeRelayFull);
}

TEST_F(RelayTest, RelayRateLimitsDialsAndUpgrades) {
  auto strict =
      RelayProcess::Start(*pki_, {"--dials-per-minute", "1", "--upgrades-per-minute", "3"});
  ASSERT_NE(strict, nullptr);
  // DialError makes a new controller key on each call, so the dials below share the target and the
  // address, not the caller. Of the four, the first uses up the one dial, the next two are refused
  // after their upgrade, and the last has no upgrade left.
  const std::string target = TestDevice::Create().id;
  EXPECT_EQ(CodeOf(DialError(strict->url, target)), protocol::kCodePeerOffline);
  // The second dial of the same device within the minute: "rate_limited <seconds>".
  Error dials = DialError(strict->url, target);
  EXPECT_EQ(CodeOf(dials), protocol::kCodeRateLimited);
  // At one dial a minute the wait is close to 60 s; the loose bound leaves room for a slow run.
  EXPECT_GT(RetryAfterOf(dials), 30s);
  EXPECT_FALSE(protocol::CanRetryConnection(dials));
  // The fourth upgrade from this address within the minute: HTTP 429 with Retry-After.
  EXPECT_EQ(CodeOf(DialError(strict->url, target)), protocol::kCodeRateLimited);
  Error upgrades = DialError(strict->url, target);
  EXPECT_EQ(CodeOf(upgrades), protocol::kCodeRateLimited);
  // One upgrade per 20 s at 3 a minute, less what has refilled since.
  EXPECT_GE(RetryAfterOf(upgrades), 15s);
  EXPECT_LE(RetryAfterOf(upgrades), 20s);
  EXPECT_TRUE(upgrades.text().starts_with("请求过于频繁，请 ")) << upgrades.text();
  EXPECT_TRUE(strict->process->WaitForLine("rate-limited addr=127.0.0.1", 5s));
}

// Speaks the protocol by hand, so that a proof can be wrong.
TEST_F(RelayTest, RelayRefusesWrongProofs) {
  const TestDevice host = TestDevice::Create();
  const TestDevice other = TestDevice::Create();
  {
    // A registration signed by another key than the one the device ID belongs to.
    auto ws = WebSocket::Dial(Background(), RoleURL(relay_->url, "host", host.id), nullptr);
    ASSERT_TRUE(ws);
    // The host role is challenged straight after the upgrade, because the URL already carries the
    // device ID that the proof must match.
    auto challenge = (*ws)->ReadMessage();
    ASSERT_TRUE(challenge);
    auto proof = protocol::RegistrationProof(other.key, challenge->data);
    ASSERT_TRUE((*ws)->Write(MessageType::kBinary, *proof));
    EXPECT_FALSE((*ws)->ReadMessage());
    // A failed read alone could have other causes; the logged reason shows that the proof was what
    // got refused.
    EXPECT_TRUE(relay_->process->WaitForLine("reason=\"registration proof refused\"", 5s));
  }
  auto pending = ListenInBackground(relay_->url, host);
  ASSERT_TRUE(pending->ready.wait_for(10s));
  {
    // A dial proof made for another target.
    auto ws = WebSocket::Dial(Background(), RoleURL(relay_->url, "dial", host.id), nullptr);
    ASSERT_TRUE(ws);
    const auto key = crypto::Ed25519PublicOf(other.key);
    // In the dial role the URL names the target, so the controller has to send its public key
    // before it is challenged.
    ASSERT_TRUE((*ws)->Write(MessageType::kBinary, key));
    auto challenge = (*ws)->ReadMessage();
    ASSERT_TRUE(challenge);
    // Signed with the key just sent, but naming `other` instead of `host` as the target, so the
    // target is the only thing wrong with it.
    auto proof = protocol::DialProof(other.key, other.id, challenge->data);
    ASSERT_TRUE((*ws)->Write(MessageType::kBinary, *proof));
    EXPECT_FALSE((*ws)->ReadMessage());
    EXPECT_TRUE(relay_->process->WaitForLine("reason=\"dial proof refused\"", 5s));
  }
  // The host is still registered and reachable with a good proof.
  auto dialled = Client{}.DialWithin(Background(), relay_->url, host.id, 5s, other.key);
  EXPECT_TRUE(dialled);
}

TEST_F(RelayTest, RefusedUpgradesGiveCodedErrors) {
  const std::string target = TestDevice::Create().id;
  struct Case {
    std::string scenario;
    std::string code;
    // A range, because a Retry-After given as an HTTP date becomes a delay counted from now and
    // shrinks as the test runs. Delays given in seconds use equal bounds.
    std::chrono::seconds min_delay, max_delay;
    bool retryable;
    std::string text;  // empty: not checked
  };
  // The 429 rows cover a count, zero, no header value and the three HTTP date forms; zero and a
  // missing value give the same wording without a number. Of the other statuses, 502 and 503 may
  // pass and are retryable, while 404 is not.
  const std::vector<Case> cases = {
      {"http-429-30", "rate_limited", 30s, 30s, false, "请求过于频繁，请 30 秒后再试"},
      {"http-429-0", "rate_limited", 0s, 0s, false, "请求过于频繁，请稍后再试"},
      {"http-429", "rate_limited", 0s, 0s, false, "请求过于频繁，请稍后再试"},
      {"http429date", "rate_limited", 100s, 121s, false, ""},
      {"http429rfc850", "rate_limited", 100s, 121s, false, ""},
      {"http429asctime", "rate_limited", 100s, 121s, false, ""},
      {"http-503", "relay_unreachable", 0s, 0s, true, ""},
      {"http-502", "relay_unreachable", 0s, 0s, true, ""},
      {"http-404", "relay_unreachable", 0s, 0s, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Error error = DialError(scripted_url_ + "/" + c.scenario, target);
    EXPECT_EQ(CodeOf(error), c.code);
    EXPECT_GE(RetryAfterOf(error), c.min_delay);
    EXPECT_LE(RetryAfterOf(error), c.max_delay);
    EXPECT_EQ(protocol::CanRetryConnection(error), c.retryable);
    if (!c.text.empty()) {
      EXPECT_EQ(error.text(), c.text);
    }
    if (c.code == "relay_unreachable") {
      EXPECT_TRUE(error.text().starts_with("无法连接中继：")) << error.text();
    }
  }
}

TEST_F(RelayTest, MalformedRelayAnswersAreRefused) {
  struct Case {
    std::string scenario;
    bool host;  // Listen, else DialWithin
    std::string code;
    std::string text_prefix;
    std::chrono::seconds delay;
  };
  // Several scenarios appear once for each role, because host and controller word the same fault
  // differently. "ready" is an answer meant for a host, so a controller refuses it, and a host
  // refuses a second one. A rate limit whose seconds are missing or not a number gives delay 0 and
  // the wording without a count.
  const std::vector<Case> cases = {
      {"challenge-33", true, "relay_unreachable", "无法识别中继注册协议", 0s},
      {"challenge-text", true, "relay_unreachable", "无法识别中继注册协议", 0s},
      {"challenge-33", false, "relay_unreachable", "无法识别中继连接协议", 0s},
      {"challenge-text", false, "relay_unreachable", "无法识别中继连接协议", 0s},
      {"challenge-big", true, "relay_unreachable", "中继注册中断：", 0s},
      {"challenge-big", false, "relay_unreachable", "中继连接认证中断：", 0s},
      {"status-ready", false, "relay_unreachable", "无法识别中继响应", 0s},
      {"ready-then-ready", true, "relay_unreachable", "无法识别中继响应", 0s},
      {"status-busy", false, "relay_busy", "伙伴正在配对或已有会话，请稍后再试", 0s},
      {"status-full", true, "relay_full", "中继已达连接上限，请稍后再试", 0s},
      {"status-offline", false, "peer_offline", "伙伴不在线", 0s},
      {"status-rate_limited__12", false, "rate_limited", "请求过于频繁，请 12 秒后再试", 12s},
      {"status-rate_limited", false, "rate_limited", "请求过于频繁，请稍后再试", 0s},
      {"status-rate_limited__soon", true, "rate_limited", "请求过于频繁，请稍后再试", 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario + (c.host ? " (host)" : " (controller)"));
    const std::string url = scripted_url_ + "/" + c.scenario;
    Error error = c.host ? ListenError(url) : DialError(url, TestDevice::Create().id);
    EXPECT_EQ(CodeOf(error), c.code);
    EXPECT_TRUE(error.text().starts_with(c.text_prefix)) << error.text();
    EXPECT_EQ(RetryAfterOf(error), c.delay);
  }
}

TEST_F(RelayTest, UnansweredPingEndsTheHostsWait) {
  Client client;
  client.KeepaliveInterval = 50ms;
  // Both times are far below the 10 s limits of the test: a ping is due after 50 ms and is given
  // up 200 ms later.
  client.PongTimeout = 200ms;
  const TestDevice host = TestDevice::Create();
  auto pending = ListenInBackground(scripted_url_ + "/no-pong", host, client);
  // The registration has to succeed first, so that the error below comes from the wait and not
  // from the handshake.
  ASSERT_TRUE(pending->ready.wait_for(10s));
  ASSERT_EQ(pending->stream.wait_for(10s), std::future_status::ready);
  auto result = pending->stream.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(CodeOf(result.error()), protocol::kCodeRelayUnreachable);
}

TEST_F(RelayTest, DialRefusesAMissingKeyAndAWrongCertificateName) {
  auto result = Client{}.DialWithin(Background(), relay_->url, TestDevice::Create().id, 5s,
                                    crypto::Bytes(32));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "缺少本机设备密钥");

  // The certificate names 127.0.0.1 and localhost, not 127.0.0.2.
  auto elsewhere = RelayProcess::Start(*pki_, {}, "127.0.0.2");
  ASSERT_NE(elsewhere, nullptr);
  Error error = DialError(elsewhere->url, TestDevice::Create().id);
  EXPECT_EQ(CodeOf(error), protocol::kCodeRelayUnreachable);
  EXPECT_TRUE(error.text().starts_with("无法连接中继：")) << error.text();

  // A certificate from an authority nobody trusts.
  auto stranger_pki = TestPki::Create();
  ASSERT_NE(stranger_pki, nullptr);
  // SSL_CERT_FILE still names the suite's own authority, so this relay's certificate cannot be
  // verified.
  auto stranger = RelayProcess::Start(*stranger_pki, {});
  ASSERT_NE(stranger, nullptr);
  EXPECT_EQ(CodeOf(DialError(stranger->url, TestDevice::Create().id)),
            protocol::kCodeRelayUnreachable);
}

// A plain TEST, since it runs the program directly and needs none of the shared relays.
TEST(RelayProgram, HelpAndNoTlsStartUp) {
  auto help = ChildProcess::Start({TOVIX_RELAY_PATH, "--help"});
  ASSERT_NE(help, nullptr);
  EXPECT_TRUE(help->WaitForLine("--no-tls", 5s));
  // Signal 0 delivers nothing, so the program has to end by itself; a wait status of 0 means a
  // normal exit with code 0.
  EXPECT_EQ(help->Stop(0), 0);

  // Port 0 lets the system choose a free port, so parallel runs do not clash.
  auto plain = ChildProcess::Start({TOVIX_RELAY_PATH, "--listen", "127.0.0.1:0", "--no-tls"});
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->WaitForLine("no TLS: run behind a TLS-terminating proxy", 5s));
  const int status = plain->Stop(SIGTERM);
  // Being killed by SIGTERM would fail here: the program has to handle the signal and exit with
  // code 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tovix::tunnel
