// connect, retryDial and dialRelays against the real host over socket pairs, and against a
// small scripted SSH server where the host cannot misbehave on purpose.
#include "controller/connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/signal.h"
#include "crypto/ed25519.h"
#include "host/host_fixture.h"
#include "protocol/device_id.h"
#include "protocol/errors.h"
#include "protocol/info.h"
#include "ssh/server.h"
#include "ssh/stream_posix.h"

namespace tovix::controller {
namespace {

using namespace std::chrono_literals;
using Stream = std::unique_ptr<ssh::Stream>;

// Expected for each malformed code, and for an empty code when the identity has no key to apply
// with.
constexpr std::string_view kCodeMessage = "请输入伙伴设备上的 8 位连接码";

// Collects progress texts from any thread.
struct ProgressLog {
  std::mutex mu;
  std::vector<std::string> texts;
  // The returned function keeps a pointer to this log, so the log must outlive every call that may
  // still report to it. The lock is needed because some tests run connect() on a thread of their
  // own.
  Progress Func() {
    return [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mu);
      texts.push_back(text);
    };
  }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
};

// Generates a new key on each call, so identities from separate calls stand for different devices.
LocalIdentity MakeLocal(std::string name = "控制端") {
  const crypto::Ed25519PrivateKey key = crypto::Ed25519Generate();
  return LocalIdentity{crypto::Bytes(key.begin(), key.end()), std::move(name)};
}

// The ID the host should work out for this controller. local.key must hold a complete private key,
// as its bytes are copied into the fixed-size array that the key functions take.
std::string IDOf(const LocalIdentity& local) {
  crypto::Ed25519PrivateKey key{};
  std::copy(local.key.begin(), local.key.end(), key.begin());
  return protocol::DeviceID(crypto::Ed25519PublicOf(key));
}

// Same length, digits only, first digit changed: 12345678 becomes 22345678 and 98765432 becomes
// 08765432. It passes the format check, so the refusal has to come from the host. code must not be
// empty.
std::string OtherCode(const std::string& code) {
  std::string other = code;
  other[0] = other[0] == '9' ? '0' : static_cast<char>(other[0] + 1);
  return other;
}

class ConnectTest : public host::testing::HostFixture {
 protected:
  // Dials the fixture's host: each call serves a fresh socket pair.
  DialFunc HostDial() {
    // Plays the network: one end of a new socket pair goes to a host thread, the other is returned
    // as the dialled stream. The timeout is ignored, since a pair connects at once.
    return [this](std::chrono::nanoseconds) -> Result<Stream> {
      dials_.fetch_add(1);
      auto pair = ssh::StreamPair();
      if (!pair) return pair.error();
      std::shared_ptr<ssh::Stream> server = std::move(pair->first);
      auto ended = std::make_shared<Signal>();
      served_.push_back(ended);
      // generation_ is copied as it is at this dial, so a later change in the fixture does not
      // reach a connection already being served.
      serving_.emplace_back([this, server, ended, generation = generation_] {
        (void)host_->Serve(listener_, generation, server);
        ended->close();
      });
      return std::move(pair->second);
    };
  }

  std::string Code() { return host_->Snapshot().code; }

  std::atomic<int> dials_{0};
  std::vector<std::shared_ptr<Signal>> served_;  // closed when the host's serve returned
};

TEST_F(ConnectTest, PairingCodeGivesSessionWithPartnerInfoAndProvesIdentity) {
  const LocalIdentity local = MakeLocal();
  ProgressLog progress;
  // The ID as a person might type it: surrounding space, upper case.
  std::string typed = "  " + host_->ID() + " ";
  // toupper() takes a value in the range of unsigned char; a negative char would be undefined.
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  Result<std::shared_ptr<Session>> session =
      connect(Background(), typed, Code(), HostDial(), progress.Func(), local);
  ASSERT_TRUE(session) << session.error().text();
  const Session& s = **session;
  EXPECT_EQ(s.PeerID(), host_->ID());
  EXPECT_EQ(s.Name(), "测试主机");
  EXPECT_EQ(s.Platform(), "linux");
  EXPECT_EQ(s.DefaultDir(), "/home/tester");
  EXPECT_EQ(s.Permission(), host_->CurrentPermission().mode);
  EXPECT_TRUE(s.JobStatus());     // the fixture's host keeps an archive
  EXPECT_FALSE(s.SupportsPTY());  // its runner cannot start terminals
  EXPECT_FALSE(s.Done().closed());
  EXPECT_TRUE(progress.texts.empty());

  // The identity proof reached the host.
  ASSERT_TRUE(WaitStatus([&](const host::Status& st) { return st.device.id == IDOf(local); }));
  EXPECT_EQ(host_->Snapshot().device.name, "控制端");

  (*session)->Close();
  EXPECT_TRUE((*session)->Done().wait_for(5s));
  (*session)->Close();  // idempotent
  ASSERT_EQ(served_.size(), 1u);
  EXPECT_TRUE(served_[0]->wait_for(5s));  // the host saw the session end
}

TEST_F(ConnectTest, MalformedCodesFailBeforeDialling) {
  const LocalIdentity local = MakeLocal();
  // Seven digits, a space inside, a letter, nine digits, and nothing at all. The last row leaves
  // out the key, because an empty code with a key is a request for access and not a mistake.
  const struct {
    std::string code;
    bool with_key;
  } cases[] = {
      {"1234567", true}, {"1234 5678", true}, {"1234567a", true}, {"123456789", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const LocalIdentity who = c.with_key ? local : LocalIdentity{{}, "控制端"};
    Result<std::shared_ptr<Session>> session =
        connect(Background(), host_->ID(), c.code, HostDial(), nullptr, who);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(), kCodeMessage);
  }
  // A malformed ID is refused with ParseID's own error, also before dialling.
  Result<std::shared_ptr<Session>> bad_id =
      connect(Background(), "t1-nope", "12345678", HostDial(), nullptr, local);
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().text(), protocol::ParseID("t1-nope").error().text());
  // The counter is not reset in between, so this covers all five codes and the bad ID.
  EXPECT_EQ(dials_.load(), 0);
}

TEST_F(ConnectTest, WrongCodeIsCodeInvalid) {
  Result<std::shared_ptr<Session>> session =
      connect(Background(), host_->ID(), OtherCode(Code()), HostDial(), nullptr, MakeLocal());
  ASSERT_FALSE(session);
  EXPECT_EQ(CodeOf(session.error()), protocol::kCodeCodeInvalid);
  EXPECT_EQ(session.error().text(), protocol::Message(protocol::kCodeCodeInvalid));
  EXPECT_EQ(dials_.load(), 1);  // an authentication failure is not retried
}

TEST_F(ConnectTest, HostKeyOfAnotherDeviceIsRefusedInTheHandshake) {
  // The ID of a key that nobody here holds, while the dial still reaches the fixture's host. The
  // code is right, so the mismatch between ID and host key is the one reason to fail.
  const std::string other = protocol::DeviceID(crypto::Ed25519PublicOf(crypto::Ed25519Generate()));
  Result<std::shared_ptr<Session>> session =
      connect(Background(), other, Code(), HostDial(), nullptr, MakeLocal());
  ASSERT_FALSE(session);
  const std::string& text = session.error().text();
  EXPECT_EQ(text.rfind("SSH 配对失败：", 0), 0u) << text;
  EXPECT_NE(text.find("设备 ID 和主机公钥不相符"), std::string::npos) << text;
  EXPECT_TRUE(CodeOf(session.error()).empty());
}

TEST_F(ConnectTest, AccessRequestApproved) {
  const LocalIdentity local = MakeLocal("伙伴电脑");
  ProgressLog progress;
  // A placeholder that the thread overwrites. It is read after join(), never while connect() may
  // be writing it.
  Result<std::shared_ptr<Session>> session = Error("not run");
  // An empty code makes connect() wait for the host's user, so it runs beside the test, which
  // plays that user in DecideNext().
  std::thread applicant([&] {
    session = connect(Background(), host_->ID(), "", HostDial(), progress.Func(), local);
  });
  const std::optional<host::Approval> approval = DecideNext(true);
  // Joined before the first ASSERT, which would leave the test at once and destroy a thread that
  // is still joinable.
  applicant.join();
  ASSERT_TRUE(approval);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ((*session)->Name(), "测试主机");
  EXPECT_TRUE(progress.Has("已发出接入申请，等待伙伴同意（最多 60 秒）"));
  // The access request itself identified the controller.
  EXPECT_EQ(host_->Snapshot().device.id, IDOf(local));
  EXPECT_EQ(host_->Snapshot().device.name, "伙伴电脑");
  (*session)->Close();
  EXPECT_TRUE((*session)->Done().wait_for(5s));
}

TEST_F(ConnectTest, AccessRequestDenied) {
  Result<std::shared_ptr<Session>> session = Error("not run");
  std::thread applicant(
      [&] { session = connect(Background(), host_->ID(), "", HostDial(), nullptr, MakeLocal()); });
  ASSERT_TRUE(DecideNext(false));
  applicant.join();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), "伙伴设备拒绝了接入申请");
}

TEST_F(ConnectTest, CancellingTheContextEndsTheSession) {
  CancelableContext ctx = WithCancel(Background());
  Result<std::shared_ptr<Session>> session =
      connect(ctx.context, host_->ID(), Code(), HostDial(), nullptr, MakeLocal());
  ASSERT_TRUE(session) << session.error().text();
  // connect() has already returned, so the context governs the whole life of the session and not
  // just the set-up.
  ctx.cancel();
  EXPECT_TRUE((*session)->Done().wait_for(5s));
}

TEST_F(ConnectTest, CancelledContextIsReportedAndNothingIsDialled) {
  CancelableContext ctx = WithCancel(Background());
  ctx.cancel();
  Result<std::shared_ptr<Session>> session =
      connect(ctx.context, host_->ID(), Code(), HostDial(), nullptr, MakeLocal());
  ASSERT_FALSE(session);
  EXPECT_TRUE(IsCanceled(session.error()));
  EXPECT_EQ(dials_.load(), 0);
}

// ---------------------------------------------------------------------------------------
// retryDial and dialRelays with a fake clock.

struct FakeTime {
  // A clock that moves only when sleep is called: each delay is recorded, added to now, and
  // reported as fully waited. Dials take no time here, so the budget shrinks by the delays alone
  // and the tests finish at once. The closures point at this object, which must outlive the call.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1h;
  std::vector<std::chrono::nanoseconds> slept;
  std::uint64_t random = 0;
  RetryClock Clock() {
    return RetryClock{
        .now = [this] { return now; },
        .sleep =
            [this](const Context&, std::chrono::nanoseconds delay) {
              slept.push_back(delay);
              now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
              return true;
            },
        .random = [this] { return random; },
    };
  }
};

// Waits between attempts, so three delays allow four attempts.
const std::chrono::nanoseconds kDelays[] = {1s, 2s, 4s};

TEST(RetryDialTest, RetriesThreeTimesThenWrapsTheLastError) {
  FakeTime time;
  time.random = ~std::uint64_t{0};  // the largest jitter: just under a quarter
  std::vector<std::chrono::nanoseconds> budgets;
  int calls = 0;
  const DialFunc dial = [&](std::chrono::nanoseconds remaining) -> Result<Stream> {
    budgets.push_back(remaining);
    return protocol::TemporaryConnection(Error(Sprintf("失败 %d", ++calls)));
  };
  std::vector<std::pair<int, int>> attempts;
  Result<Stream> stream = retryDial(
      Background(), 20s, kDelays, dial, [&](int n, int total) { attempts.emplace_back(n, total); },
      time.Clock());
  ASSERT_FALSE(stream);
  // Reported before each retry with the number of the coming attempt; the first attempt is silent.
  EXPECT_EQ(attempts, (std::vector<std::pair<int, int>>{{2, 4}, {3, 4}, {4, 4}}));
  EXPECT_EQ(stream.error().text(), "尝试 4 次仍无法建立连接：失败 4");
  ASSERT_NE(stream.error().cause(), nullptr);
  // The wrapper keeps the last error as its cause, so a caller can still ask whether trying again
  // makes sense.
  EXPECT_TRUE(protocol::CanRetryConnection(*stream.error().cause()));
  // Each delay grows by just under a quarter: 1 s plus 249,999,999 ns, 2 s plus 499,999,999 ns, 4
  // s plus 999,999,999 ns.
  EXPECT_EQ(time.slept,
            (std::vector<std::chrono::nanoseconds>{1249999999ns, 2499999999ns, 4999999999ns}));
  ASSERT_EQ(budgets.size(), 4u);
  EXPECT_EQ(budgets[0], 20s);
  EXPECT_EQ(budgets[1], 20s - 1249999999ns);
}

TEST(RetryDialTest, StopsAtOnceOnRateLimitAndOnErrorsNotWorthARetry) {
  const Error limited = protocol::NewError(protocol::kCodeRateLimited, {}, 30s);
  const Error plain("证书无效");
  for (const Error& failure : {limited, plain}) {
    SCOPED_TRACE(failure.text());
    FakeTime time;
    int calls = 0;
    bool reported = false;
    Result<Stream> stream = retryDial(
        Background(), 20s, kDelays,
        [&](std::chrono::nanoseconds) -> Result<Stream> {
          ++calls;
          return failure;
        },
        [&](int, int) { reported = true; }, time.Clock());
    ASSERT_FALSE(stream);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(reported);
    EXPECT_EQ(stream.error().text(), failure.text());  // a single attempt: unchanged
    EXPECT_EQ(CodeOf(stream.error()), CodeOf(failure));
  }
}

TEST(RetryDialTest, DelayPastTheBudgetIsNotWaited) {
  // random stays 0, so the jitter is nothing and the delays are exactly 1 s and 2 s.
  FakeTime time;
  int calls = 0;
  Result<Stream> stream = retryDial(
      Background(), 2500ms, kDelays,
      [&](std::chrono::nanoseconds) -> Result<Stream> {
        ++calls;
        return protocol::TemporaryConnection(Error("断开"));
      },
      nullptr, time.Clock());
  ASSERT_FALSE(stream);
  EXPECT_EQ(calls, 2);  // 1 s waited, 2 s would not fit in the 1.5 s left
  EXPECT_EQ(time.slept, (std::vector<std::chrono::nanoseconds>{1s}));
  EXPECT_EQ(stream.error().text(), "尝试 2 次仍无法建立连接：断开");
}

TEST(RetryDialTest, CancelDuringTheWaitReturnsTheContextError) {
  // Cancelled from the attempt report, which comes before the second dial. The result is the
  // cancellation and not the connection error that started the retry.
  CancelableContext ctx = WithCancel(Background());
  int calls = 0;
  // The real wait: the context is cancelled while it runs.
  Result<Stream> stream = retryDial(
      ctx.context, 20s, kDelays,
      [&](std::chrono::nanoseconds) -> Result<Stream> {
        ++calls;
        return protocol::TemporaryConnection(Error("断开"));
      },
      [&](int, int) { ctx.cancel(); });
  ASSERT_FALSE(stream);
  EXPECT_TRUE(IsCanceled(stream.error()));
  EXPECT_EQ(calls, 1);
}

TEST(DialRelaysTest, SharesTheBudgetAndReportsBackupRelays) {
  // The rows fit one rule: the budget divided by the relays left, raised to 2 s, but never above
  // the budget. For 5 s and three relays, 1.67 s becomes 2 s, then 5 / 2 = 2.5 s, then all 5 s.
  // With 1 s and two relays the floor gives way and both get 1 s.
  const struct {
    std::vector<std::string> relays;
    std::chrono::nanoseconds remaining;
    std::vector<std::chrono::nanoseconds> limits;
  } cases[] = {
      {{"wss://a", "wss://b"}, 20s, {10s, 20s}},
      {{"wss://a", "wss://b", "wss://c"}, 5s, {2s, 2500ms, 5s}},
      {{"wss://a", "wss://b"}, 1s, {1s, 1s}},
      {{"wss://a"}, 20s, {20s}},
      {{"wss://a", "wss://b"}, 0s, {0s, 0s}},
  };
  for (const auto& c : cases) {
    ProgressLog progress;
    std::vector<std::chrono::nanoseconds> limits;
    std::vector<std::string> bases;
    const RelayDialFunc dial = [&](const Context&, std::string_view base,
                                   std::chrono::nanoseconds limit) -> Result<Stream> {
      bases.emplace_back(base);
      limits.push_back(limit);
      // This error does not end the search, so every relay gets its turn.
      return protocol::NewError(protocol::kCodePeerOffline);
    };
    Result<Stream> stream = dialRelays(Background(), dial, c.relays, c.remaining, progress.Func());
    ASSERT_FALSE(stream);
    EXPECT_EQ(CodeOf(stream.error()), protocol::kCodePeerOffline);
    EXPECT_EQ(bases, c.relays);
    EXPECT_EQ(limits, c.limits);
    EXPECT_EQ(progress.texts.size(), c.relays.size() - 1);
  }
  ProgressLog progress;
  (void)dialRelays(
      Background(),
      [](const Context&, std::string_view, std::chrono::nanoseconds) -> Result<Stream> {
        return protocol::NewError(protocol::kCodeRelayUnreachable);
      },
      std::vector<std::string>{"wss://a", "wss://b", "wss://c"}, 20s, progress.Func());
  EXPECT_EQ(progress.texts,
            (std::vector<std::string>{"正在尝试备用中继（2 / 3）…", "正在尝试备用中继（3 / 3）…"}));
}

TEST(DialRelaysTest, StopsOnBusyRateLimitAndFinalErrors) {
  // Unlike an offline peer or an unreachable relay, these end the search with the second relay
  // untried, and the error text comes back unchanged.
  const Error stops[] = {protocol::NewError(protocol::kCodeRelayBusy),
                         protocol::NewError(protocol::kCodeRateLimited), Error("证书无效")};
  for (const Error& failure : stops) {
    SCOPED_TRACE(failure.text());
    int calls = 0;
    Result<Stream> stream = dialRelays(
        Background(),
        [&](const Context&, std::string_view, std::chrono::nanoseconds) -> Result<Stream> {
          ++calls;
          return failure;
        },
        std::vector<std::string>{"wss://a", "wss://b"}, 20s, nullptr);
    ASSERT_FALSE(stream);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(stream.error().text(), failure.text());
  }
  // A dropped connection moves on to the next relay, which answers.
  int calls = 0;
  Result<Stream> stream = dialRelays(
      Background(),
      [&](const Context&, std::string_view, std::chrono::nanoseconds) -> Result<Stream> {
        if (++calls == 1) return protocol::TemporaryConnection(Error("断开"));
        auto pair = ssh::StreamPair();
        if (!pair) return pair.error();
        return std::move(pair->first);
      },
      std::vector<std::string>{"wss://a", "wss://b"}, 20s, nullptr);
  EXPECT_TRUE(stream);
  EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------------------------------
// A scripted SSH server for what the real host never does.

class ScriptedHost {
 public:
  // Declared before id, which is computed from it: members are initialised in this order.
  crypto::Ed25519PrivateKey key = crypto::Ed25519Generate();
  std::string id = protocol::DeviceID(crypto::Ed25519PublicOf(key));
  // Sent byte for byte, so a test can replace it with text that is too long or not JSON. Set it
  // and the flags before connecting, as the server thread reads them without a lock.
  std::string info;              // the info reply's payload
  bool answer_keepalive = true;  // false holds keepalives unanswered
  bool accept_identity = true;
  std::atomic<int> keepalives{0};  // answered so far
  Signal three_keepalives;

  ScriptedHost() {
    protocol::Info value;
    value.protocol = protocol::kProtocolVersion;
    value.version = "1.0";
    value.name = "脚本主机";
    value.platform = "windows";
    value.capabilities = {"controller-identity", "job-replay"};
    info = EncodeJson(value);
  }

  // Closing the stream comes first: it ends the handshake or the request loop, without which
  // join() would wait for ever.
  ~ScriptedHost() {
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
  }

  DialFunc Dial() {
    // Works for one dial per host, since thread_ may not be assigned again while it is joinable.
    // server_ is set before the thread starts because Serve() reads it.
    return [this](std::chrono::nanoseconds) -> Result<Stream> {
      auto pair = ssh::StreamPair();
      if (!pair) return pair.error();
      server_ = std::move(pair->first);
      thread_ = std::thread([this] { Serve(); });
      return std::move(pair->second);
    };
  }

  // The server's side of the connection, once the handshake is done.
  std::shared_ptr<ssh::Connection> Conn() {
    // The result is null if the handshake failed: ready_ is closed in that case too, so callers
    // check the pointer.
    EXPECT_TRUE(ready_.wait_for(5s));
    return conn_;
  }

 private:
  void Serve() {
    ssh::ServerConfig config;
    config.host_key = key;
    // Any code is accepted, so the tests reach the steps that follow authentication.
    config.password_callback = [](const ssh::ConnMetadata&, std::string_view) {
      return Result<ssh::Permissions>(ssh::Permissions{});
    };
    Result<std::shared_ptr<ssh::Connection>> conn = ssh::ServerHandshake(server_, config);
    if (!conn) {
      ready_.close();
      return;
    }
    // Stored before ready_ closes, because Conn() reads it from the test's thread as soon as the
    // signal lets it through.
    conn_ = *conn;
    ready_.close();
    // Keeps unanswered requests alive until the loop ends, so that they are neither replied to nor
    // destroyed while the controller waits.
    std::vector<std::unique_ptr<ssh::Request>> held;
    while (std::unique_ptr<ssh::Request> request = conn_->AcceptRequest()) {
      if (request->name() == "info-v1@tovix") {
        (void)request->Reply(true, crypto::AsBytes(info));
      } else if (request->name() == "controller-identity-v1@tovix") {
        (void)request->Reply(accept_identity);
      } else if (request->name() == "keepalive@tovix" && answer_keepalive) {
        (void)request->Reply(true);
        // fetch_add() returns the old count, so this is true exactly once, at the third answer.
        if (keepalives.fetch_add(1) + 1 == 3) three_keepalives.close();
      } else if (request->name() == "keepalive@tovix") {
        held.push_back(std::move(request));
      } else {
        (void)request->Reply(false);
      }
    }
  }

  std::shared_ptr<ssh::Stream> server_;
  std::shared_ptr<ssh::Connection> conn_;
  Signal ready_;
  std::thread thread_;
};

// Pads the info's version so that the JSON text is exactly `size` bytes.
std::string InfoOfSize(std::size_t size) {
  protocol::Info value;
  value.protocol = protocol::kProtocolVersion;
  value.name = "脚本主机";
  value.capabilities = {"controller-identity"};
  value.version = "v";
  // Measured with a version of one letter, which the next line replaces. With a base of 100 and a
  // size of 1024, the 925 letters give 99 + 925 = 1024 bytes. size must be at least base, and v
  // needs no JSON escape, so each letter adds one byte.
  const std::size_t base = EncodeJson(value).size();
  value.version = std::string(size - base + 1, 'v');
  std::string text = EncodeJson(value);
  EXPECT_EQ(text.size(), size);
  return text;
}

TEST(ScriptedHostTest, InfoAnswerIsBoundedAndChecked) {
  // This value and the next each miss one requirement: the identity capability here, the current
  // protocol version there.
  const protocol::Info no_identity{.protocol = protocol::kProtocolVersion, .name = "脚本主机"};
  const protocol::Info old{
      .protocol = 1, .name = "脚本主机", .capabilities = {"controller-identity"}};
  const protocol::Info bad_name{.protocol = protocol::kProtocolVersion,
                                .name = "a\nb",
                                .capabilities = {"controller-identity"}};
  // Success is a row with both text and code empty. A row with only a code leaves the text
  // unchecked. The first two rows sit on either side of the size limit.
  const struct {
    std::string info;
    std::string text;  // the expected error text, empty for success
    std::string code;  // the expected code
  } cases[] = {
      {InfoOfSize(1024), "", ""},
      {InfoOfSize(1025), "伙伴会话已中断或协议不兼容", ""},
      {"not json", "伙伴会话已中断或协议不兼容", ""},
      {EncodeJson(bad_name), "伙伴会话已中断或协议不兼容", ""},
      {EncodeJson(no_identity), "", std::string(protocol::kCodeUpgradeRequired)},
      {EncodeJson(old), "", std::string(protocol::kCodeUpgradeRequired)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info.substr(0, 80));
    ScriptedHost host;
    host.info = c.info;
    Result<std::shared_ptr<Session>> session =
        connect(Background(), host.id, "12345678", host.Dial(), nullptr, MakeLocal());
    if (c.text.empty() && c.code.empty()) {
      EXPECT_TRUE(session) << session.error().text();
      continue;
    }
    ASSERT_FALSE(session);
    if (!c.text.empty()) {
      EXPECT_EQ(session.error().text(), c.text);
    }
    EXPECT_EQ(CodeOf(session.error()), c.code);
  }
}

TEST(ScriptedHostTest, CapabilitiesRejectersAndRefusedIdentity) {
  {
    ScriptedHost host;  // lists job-replay without job-status
    Result<std::shared_ptr<Session>> session =
        connect(Background(), host.id, "00000001", host.Dial(), nullptr, MakeLocal());
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_FALSE((*session)->JobStatus());
    // The host lists job-replay, but it counts only together with job-status.
    EXPECT_FALSE((*session)->JobReplay());
    EXPECT_FALSE((*session)->SupportsPTY());

    // The controller serves nothing to the host.
    std::shared_ptr<ssh::Connection> server = host.Conn();
    ASSERT_TRUE(server);
    Result<std::shared_ptr<ssh::Channel>> channel = server->OpenChannel("job-v1@tovix");
    ASSERT_FALSE(channel);
    const std::optional<ssh::OpenRefusal> refusal = ssh::OpenRefusalOf(channel.error());
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->reason, 3u);
    EXPECT_EQ(refusal->message, "unsupported channel");
    Result<ssh::GlobalReply> reply = server->SendRequest("info-v1@tovix", true);
    ASSERT_TRUE(reply);
    // A refusal arrives as an answer: the request itself succeeds and ok is false, so the
    // connection is still in use.
    EXPECT_FALSE(reply->ok);
    (*session)->Close();
  }
  {
    ScriptedHost host;
    // The password has been accepted by then, yet a refused proof still makes connect() fail.
    host.accept_identity = false;
    Result<std::shared_ptr<Session>> session =
        connect(Background(), host.id, "00000001", host.Dial(), nullptr, MakeLocal());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(), "伙伴设备未能确认本机身份，请用最新连接码重试");
  }
  {
    // Without a key there is no proof to refuse.
    ScriptedHost host;
    host.accept_identity = false;
    Result<std::shared_ptr<Session>> session = connect(
        Background(), host.id, "00000001", host.Dial(), nullptr, LocalIdentity{{}, "控制端"});
    EXPECT_TRUE(session) << session.error().text();
  }
}

TEST(ScriptedHostTest, UnansweredKeepaliveClosesTheSessionOnce) {
  ScriptedHost host;
  host.answer_keepalive = false;
  std::atomic<int> ended{0};
  ConnectOptions options;
  options.session.keepalive_period = 20ms;
  options.session.keepalive_timeout = 50ms;
  // Runs once even though the session ends by itself and is then closed again by hand.
  options.session.on_end = [&] { ended.fetch_add(1); };
  Result<std::shared_ptr<Session>> session =
      connect(Background(), host.id, "00000001", host.Dial(), nullptr, MakeLocal(), options);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_TRUE((*session)->Done().wait_for(5s));
  (*session)->Close();
  session = Error("dropped");  // joins the session's tasks
  // Read after the session's tasks have been joined, so a late second call would be seen.
  EXPECT_EQ(ended.load(), 1);
}

TEST(ScriptedHostTest, AnsweredKeepaliveKeepsTheSession) {
  ScriptedHost host;
  ConnectOptions options;
  options.session.keepalive_period = 5ms;
  // A generous limit beside the 5 ms period, so that a slow machine does not end the session and
  // fail the test.
  options.session.keepalive_timeout = 2s;
  Result<std::shared_ptr<Session>> session =
      connect(Background(), host.id, "00000001", host.Dial(), nullptr, MakeLocal(), options);
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_TRUE(host.three_keepalives.wait_for(5s));
  EXPECT_FALSE((*session)->Done().closed());
}

TEST(ClassifySSHErrorTest, AuthenticationFailuresGetTheModeCode) {
  // Plain errors with no code, so the message text alone has to identify an authentication
  // failure. The flag then picks the code: false gives the invalid-code error, true the rejected
  // one. Other text gets a prefix and no code.
  const Error auth("ssh: unable to authenticate, attempted methods [none password]");
  EXPECT_EQ(CodeOf(classifySSHError(auth, false)), protocol::kCodeCodeInvalid);
  EXPECT_EQ(CodeOf(classifySSHError(auth, true)), protocol::kCodeAuthRejected);
  EXPECT_EQ(classifySSHError(auth, true).text(), protocol::Message(protocol::kCodeAuthRejected));
  EXPECT_EQ(CodeOf(classifySSHError(Error("ssh: too many authentication failures"), true)),
            protocol::kCodeAuthRejected);
  const Error other = classifySSHError(Error("EOF"), false);
  EXPECT_EQ(other.text(), "SSH 配对失败：EOF");
  EXPECT_TRUE(CodeOf(other).empty());
}

}  // namespace
}  // namespace tovix::controller
