// The host's lifecycle: switching between off, relays and the LAN, relay failover and
// backoff, LAN admission limits, Disconnect and identity renewal. The relay and LAN
// listeners are scripted; sessions run over socket pairs with our SSH client.
#include <condition_variable>
#include <deque>

#include "host/host_fixture.h"
#include "host/lan_limiter.h"
#include "lan/lan.h"
#include "protocol/device_id.h"
#include "protocol/errors.h"
#include "protocol/relay_url.h"

namespace tovix::host::testing {
namespace {

using StreamResult = Result<std::unique_ptr<ssh::Stream>>;

// Relay and LAN listeners and waits whose behaviour the test scripts; records every call.
class Script {
 public:
  using RelayStep = std::function<StreamResult(const Context&, const std::function<void()>&)>;

  // The behaviour for the n-th call (from 0) to `relay`; the last one repeats.
  void OnRelay(const std::string& relay, std::vector<RelayStep> steps) {
    // Replaces the steps but not the call count: a relay already called twice continues at index 2
    // of the new list.
    std::lock_guard<std::mutex> lock(mu_);
    relay_steps_[relay] = std::move(steps);
  }
  // Waits return at once this many times, then block until the listener is stopped.
  void AllowWaits(std::size_t count) {
    std::lock_guard<std::mutex> lock(mu_);
    free_waits_ = count;
  }
  void PushLan(Result<LanConn> next) {
    std::lock_guard<std::mutex> lock(mu_);
    lan_queue_.push_back(std::move(next));
    cv_.notify_all();
  }

  RelayListenFunc Relay() {
    return [this](const Context& ctx, const std::string& relay,
                  const std::function<void()>& ready) {
      RelayStep step;
      {
        std::lock_guard<std::mutex> lock(mu_);
        const std::size_t n = std::count(calls_.begin(), calls_.end(), relay);
        calls_.push_back(relay);
        const auto& steps = relay_steps_[relay];
        // `n` was counted before this call was added, so the first call takes step 0. With two
        // steps, a fifth call has n = 4 and gets index 1, the last.
        if (!steps.empty()) step = steps[std::min(n, steps.size() - 1)];
        cv_.notify_all();
      }
      if (!step) return StreamResult(Error("no script"));
      // Runs on a copy and outside the lock, because a step may block until the listener stops
      // while the test needs the lock to observe it.
      return step(ctx, ready);
    };
  }

  // Records the delay without sleeping for it. True means the wait is over and the host may try
  // again; false means its context ended. With no free waits left, the host is held between two
  // attempts, where a test can inspect it.
  WaitFunc Wait() {
    return [this](const Context& ctx, std::chrono::nanoseconds delay) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        waits_.push_back(delay);
        cv_.notify_all();
        if (free_waits_ > 0) {
          --free_waits_;
          return true;
        }
      }
      ctx.wait();
      return false;
    };
  }

  // A LAN acceptor per listen call, answering from the shared queue.
  LanListenFunc Lan() {
    return [this]() -> Result<std::unique_ptr<LanAcceptor>> {
      std::lock_guard<std::mutex> lock(mu_);
      ++lan_listens_;
      cv_.notify_all();
      return std::unique_ptr<LanAcceptor>(std::make_unique<Acceptor>(this));
    };
  }

  // The predicate runs with `mu_` held, so it must use the unlocked readers; Calls() or Waits()
  // would lock the same mutex a second time. Gives up after 10 s and returns the predicate's last
  // value.
  bool WaitUntil(const std::function<bool()>& predicate) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, predicate);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }
  // Unlocked readers for WaitUntil predicates.
  std::size_t calls() const { return calls_.size(); }
  std::size_t waits() const { return waits_.size(); }
  int lanListens() const { return lan_listens_; }

 private:
  // Shares the script's mutex and condition variable, so PushLan and Close can both wake a blocked
  // Accept. It keeps a plain pointer, so the script must outlive it.
  class Acceptor final : public LanAcceptor {
   public:
    explicit Acceptor(Script* script) : script_(script) {}
    Result<LanConn> Accept() override {
      std::unique_lock<std::mutex> lock(script_->mu_);
      script_->cv_.wait(lock, [&] { return closed_ || !script_->lan_queue_.empty(); });
      // Checked before the queue, so a closed acceptor leaves queued entries for the next one.
      if (closed_) return Error("closed");
      Result<LanConn> next = std::move(script_->lan_queue_.front());
      script_->lan_queue_.pop_front();
      return next;
    }
    std::string Address() const override { return "10.0.0.5:4000"; }
    void Close() override {
      std::lock_guard<std::mutex> lock(script_->mu_);
      closed_ = true;
      script_->cv_.notify_all();
    }

   private:
    Script* script_;
    bool closed_ = false;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<RelayStep>> relay_steps_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::size_t free_waits_ = 0;
  std::deque<Result<LanConn>> lan_queue_;
  int lan_listens_ = 0;
};

// An empty code or a zero delay leaves that attribute off the error, so the host has to apply its
// own default.
Script::RelayStep Fail(std::string code, std::chrono::seconds retry_after = 0s) {
  return [code, retry_after](const Context&, const std::function<void()>&) {
    Error err("boom");
    if (!code.empty()) err = std::move(err).WithCode(code);
    if (retry_after > 0s) err = std::move(err).WithRetryAfter(retry_after);
    return StreamResult(std::move(err));
  };
}

// Registers, then stays registered until the listener stops.
Script::RelayStep Register() {
  return [](const Context& ctx, const std::function<void()>& ready) {
    ready();
    ctx.wait();
    return StreamResult(CanceledError());
  };
}

// Registers and hands over `stream` as the joined controller.
Script::RelayStep Join(std::shared_ptr<std::unique_ptr<ssh::Stream>> stream) {
  // std::function needs a copyable callable and unique_ptr is not copyable, hence the shared
  // holder. The stream is moved out on the first call and a repeat would return null, so another
  // step must follow this one.
  return [stream](const Context&, const std::function<void()>& ready) {
    ready();
    return StreamResult(std::move(*stream));
  };
}

// The parsed form of a single address, which is what the host passes to the listener and shows as
// its relay.
std::string Relay(const std::string& text) { return (*protocol::ParseRelayURLs(text))[0]; }

class LifecycleTest : public HostFixture {
 protected:
  // The scripted functions go in through the options; Close then leaves the host unconfigured, so
  // each test starts its own listener.
  void SetUp() override {
    HostFixture::SetUp();
    Reconfigure([&](HostOptions& o) {
      o.relay_listen = script_.Relay();
      o.lan_listen = script_.Lan();
      o.wait = script_.Wait();
    });
    host_->Close();
  }
  void TearDown() override {
    // The host's options refer to `script_`, a member of this class, so its listeners must stop
    // before that member is destroyed.
    host_->Close();
    HostFixture::TearDown();
  }

  // A stream pair: the host's end for the script, the controller's end for our client.
  std::shared_ptr<ssh::Stream> JoinNext(const std::string& relay, std::vector<Script::RelayStep> after) {
    auto pair = ssh::StreamPair();
    EXPECT_TRUE(pair);
    auto host_end = std::make_shared<std::unique_ptr<ssh::Stream>>(std::move(pair->first));
    after.insert(after.begin(), Join(host_end));
    script_.OnRelay(relay, std::move(after));
    return std::shared_ptr<ssh::Stream>(std::move(pair->second));
  }

  // Reads the code at the time of the call, so wait until the host shows one first. The 10 s
  // deadline covers the handshake alone and is lifted afterwards, or it would cut off the session
  // later.
  std::shared_ptr<ssh::Connection> PairOver(std::shared_ptr<ssh::Stream> stream) {
    stream->SetDeadline(std::chrono::steady_clock::now() + 10s);
    Result<std::shared_ptr<ssh::Connection>> conn =
        ssh::ClientHandshake(stream, PairingConfig(host_->Snapshot().code));
    stream->SetDeadline(ssh::kNoDeadline);
    // ASSERT works only in functions returning void, so a failure is noted here and null is
    // returned for the caller to assert on.
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().text());
    return conn ? *conn : nullptr;
  }

  Script script_;
};

// An invalid address leaves the host unconfigured. Setting the same list again makes no new relay
// call, while swapping the order restarts with the new first entry, so the calls are exactly a,
// then b.
TEST_F(LifecycleTest, RelayListIsParsedAndOnlyAChangeRestarts) {
  EXPECT_FALSE(host_->SetRelay("ftp://relay.example"));
  EXPECT_EQ(host_->Snapshot().phase, kPhaseUnconfigured);

  const std::string a = Relay("wss://a.example"), b = Relay("wss://b.example");
  script_.OnRelay(a, {Register()});
  script_.OnRelay(b, {Register()});
  ASSERT_TRUE(host_->SetRelay("wss://a.example, wss://b.example"));
  ASSERT_TRUE(WaitStatus([&](const host::Status& s) { return s.relay == a; }));
  const host::Status registered = host_->Snapshot();
  EXPECT_EQ(registered.phase, kPhaseAvailable);
  EXPECT_FALSE(registered.code.empty());

  ASSERT_TRUE(host_->SetRelay("wss://a.example, wss://b.example"));
  EXPECT_EQ(host_->Snapshot().code, registered.code);  // nothing restarted
  EXPECT_EQ(host_->Snapshot().relay, a);

  ASSERT_TRUE(host_->SetRelay("wss://b.example, wss://a.example"));  // order matters
  ASSERT_TRUE(WaitStatus([&](const host::Status& s) { return s.relay == b; }));
  EXPECT_EQ(script_.Calls(), (std::vector<std::string>{a, b}));

  host_->Close();
  EXPECT_EQ(host_->Snapshot().phase, kPhaseUnconfigured);
  EXPECT_TRUE(host_->Snapshot().code.empty());
}

// Relay a is unreachable, so b is called without a wait. When the session on b ends, the list
// starts over from a, which fails again and gives way to b: a, b, a, b with no delay recorded.
TEST_F(LifecycleTest, UnreachableRelayFailsOverAtOnceAndPrimaryIsTriedAfterASession) {
  const std::string a = Relay("wss://a.example"), b = Relay("wss://b.example");
  script_.OnRelay(a, {Fail(std::string(protocol::kCodeRelayUnreachable))});
  std::shared_ptr<ssh::Stream> controller = JoinNext(b, {Register()});
  ASSERT_TRUE(host_->SetRelay("wss://a.example, wss://b.example"));
  ASSERT_TRUE(WaitStatus([&](const host::Status& s) { return s.relay == b; }));

  std::shared_ptr<ssh::Connection> conn = PairOver(controller);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WaitStatus([](const host::Status& s) { return s.phase == kPhaseConnected; }));
  conn->Close();
  ASSERT_TRUE(script_.WaitUntil([&] { return script_.calls() >= 4; }));
  ASSERT_TRUE(WaitStatus([&](const host::Status& s) { return s.relay == b; }));
  EXPECT_EQ(script_.Calls(), (std::vector<std::string>{a, b, a, b}));
  EXPECT_TRUE(script_.Waits().empty());
  EXPECT_EQ(host_->Snapshot().detail, "会话已结束");
}

// The delay doubles from 1 s to 8 s and then stops at 10 s instead of 16. The sixth failure asks
// for 90 s and gets 60. Six free waits cover the six failures, so the seventh call registers
// without real time passing.
TEST_F(LifecycleTest, FailuresBackOffAndRetryAfterIsCappedAtSixtySeconds) {
  const std::string a = Relay("wss://a.example");
  script_.OnRelay(a, {Fail(""), Fail(""), Fail(""), Fail(""), Fail(""),
                      Fail(std::string(protocol::kCodeRateLimited), 90s), Register()});
  script_.AllowWaits(6);
  ASSERT_TRUE(host_->SetRelay("wss://a.example"));
  ASSERT_TRUE(WaitStatus([&](const host::Status& s) { return s.relay == a; }));
  using std::chrono::nanoseconds;
  EXPECT_EQ(script_.Waits(), (std::vector<nanoseconds>{1s, 2s, 4s, 8s, 10s, 60s}));
  // Registration clears the relay trouble shown meanwhile.
  const host::Status status = host_->Snapshot();
  EXPECT_EQ(status.phase, kPhaseAvailable);
  EXPECT_EQ(status.detail, "");
  EXPECT_EQ(status.detail_code, "");
}

// With no free waits, the host stays blocked after the first failure. The error has no code of its
// own, so the status shows the relay-unreachable code.
TEST_F(LifecycleTest, RelayFailureIsShownWhileWaiting) {
  const std::string a = Relay("wss://a.example");
  script_.OnRelay(a, {Fail("")});
  ASSERT_TRUE(host_->SetRelay("wss://a.example"));
  ASSERT_TRUE(script_.WaitUntil([&] { return script_.waits() == 1; }));
  const host::Status status = host_->Snapshot();
  EXPECT_EQ(status.phase, kPhaseStarting);
  EXPECT_EQ(status.detail, "中继：boom");
  EXPECT_EQ(status.detail_code, protocol::kCodeRelayUnreachable);
  EXPECT_EQ(status.relay, "");
}

TEST_F(LifecycleTest, DisconnectCancelsTheRunningJobAndShowsANewCode) {
  Signal started;
  Signal cancelled;
  runner_->Set([&](const Context& ctx, const protocol::Job&, protocol::Writer&,
                   protocol::Writer&) {
    started.close();
    ctx.wait();
    cancelled.close();
    return protocol::Result{.code = 1};
  });
  ASSERT_TRUE(host_->ConfigurePermission("all", "", nullptr));
  const std::string a = Relay("wss://a.example");
  std::shared_ptr<ssh::Stream> controller = JoinNext(a, {Register()});
  ASSERT_TRUE(host_->SetRelay("wss://a.example"));
  // The relay appears once the host has registered; the code to compare with later is read after
  // that.
  ASSERT_TRUE(WaitStatus([&](const host::Status& s) { return s.relay == a; }));
  const std::string first_code = host_->Snapshot().code;
  std::shared_ptr<ssh::Connection> conn = PairOver(controller);
  ASSERT_TRUE(conn);
  Result<std::shared_ptr<ssh::Channel>> channel = OpenJob(*conn, RunJob("sleep 100"));
  ASSERT_TRUE(channel);
  ASSERT_TRUE(started.wait_for(10s));

  host_->Disconnect();
  EXPECT_TRUE(cancelled.wait_for(10s));
  // Disconnect doesn't promise the new code on return, so both the phase and a non-empty code are
  // awaited.
  ASSERT_TRUE(WaitStatus([&](const host::Status& s) {
    return s.phase == kPhaseAvailable && !s.code.empty();
  }));
  EXPECT_NE(host_->Snapshot().code, first_code);
  EXPECT_TRUE(conn->WaitFor(10s));
}

TEST_F(LifecycleTest, LanListenerServesAndRestartsAfterAddressChange) {
  ASSERT_TRUE(host_->ConfigurePermission("all", "", nullptr));
  host_->SetLAN();
  ASSERT_TRUE(WaitStatus([](const host::Status& s) { return s.phase == kPhaseAvailable; }));
  EXPECT_EQ(host_->Snapshot().address, "10.0.0.5:4000");

  // A partner on the LAN: admitted, and the code comes back when it leaves.
  auto pair = ssh::StreamPair();
  ASSERT_TRUE(pair);
  script_.PushLan(LanConn{std::move(pair->first), "10.0.0.9:5555"});
  std::shared_ptr<ssh::Connection> conn = PairOver(std::move(pair->second));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WaitStatus([](const host::Status& s) { return s.phase == kPhaseConnected; }));
  conn->Close();
  // The phase was Available before the session too; the detail text shows that this is the state
  // after it.
  ASSERT_TRUE(WaitStatus([](const host::Status& s) {
    return s.phase == kPhaseAvailable && s.detail == "会话已结束" && !s.code.empty();
  }));

  // A changed address restarts the listener at once; another error waits 2 s first.
  script_.PushLan(lan::AddressChangedError());
  ASSERT_TRUE(script_.WaitUntil([&] { return script_.lanListens() == 2; }));
  EXPECT_TRUE(script_.Waits().empty());
  // Unlike the address change, this error leads to a wait, which blocks here and keeps the host in
  // the starting phase with no address.
  script_.PushLan(Error("accept failed"));
  ASSERT_TRUE(script_.WaitUntil([&] { return script_.waits() == 1; }));
  EXPECT_EQ(script_.Waits()[0], std::chrono::nanoseconds(kLanRetry));
  const host::Status status = host_->Snapshot();
  EXPECT_EQ(status.phase, kPhaseStarting);
  EXPECT_EQ(status.detail, "accept failed");
  EXPECT_EQ(status.address, "");
}

TEST_F(LifecycleTest, WaitChangeWakesOnAChangeAndEndsWithItsContext) {
  const std::uint64_t before = host_->Version();
  auto [over, end_over] = WithCancel(Background());
  end_over();
  EXPECT_EQ(host_->WaitChange(over, before), before);  // nothing changed

  // The change may come before the wait begins. Since WaitChange compares with `before`, it still
  // returns a newer version; the timeout merely bounds a failure.
  auto [wait_ctx, end_wait] = WithTimeout(Background(), 10s);
  std::thread opener([&] { (void)host_->Open(); });
  const std::uint64_t after = host_->WaitChange(wait_ctx, before);
  opener.join();
  end_wait();
  EXPECT_GT(after, before);
  EXPECT_EQ(host_->Snapshot().phase, kPhaseAvailable);
}

TEST_F(LifecycleTest, CloseReleasesTheSharedDirectory) {
  const std::filesystem::path shared = root_ / "shared";
  std::filesystem::create_directories(shared);
  Result<workspace::Scope> opened = workspace::Open(shared.string(), {});
  ASSERT_TRUE(opened) << opened.error().text();
  auto scope = std::make_shared<workspace::Scope>(std::move(*opened));
  // A weak pointer observes the scope without keeping it alive. After the move below, the host
  // holds what keeps it alive, so expiry shows that Close let go.
  std::weak_ptr<workspace::Scope> watch = scope;
  const std::string dir = scope->Directory();
  ASSERT_TRUE(host_->ConfigurePermission("workspace", dir, std::move(scope)));
  host_->SetLAN();
  EXPECT_FALSE(watch.expired());
  host_->Close();
  EXPECT_TRUE(watch.expired());
}

// The bucket holds 10 tokens and regains 0.5 per second. After ten calls it is empty; one second
// gives 0.5, too little, and the next makes it 1, enough for one call. The refused call in between
// must not use up the half token.
TEST(LanLimiterTest, BurstThenHalfATokenPerSecond) {
  auto clock = std::make_shared<ManualClock>();
  lanIPLimiter limiter(0.5, 10, 256, std::chrono::minutes(10), clock);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.Allow("10.0.0.9")) << i;
  EXPECT_FALSE(limiter.Allow("10.0.0.9"));
  EXPECT_TRUE(limiter.Allow("10.0.0.10"));  // another address has its own bucket
  clock->advance(1s);
  EXPECT_FALSE(limiter.Allow("10.0.0.9"));
  clock->advance(1s);
  EXPECT_TRUE(limiter.Allow("10.0.0.9"));
  EXPECT_FALSE(limiter.Allow("10.0.0.9"));
}

// The table holds two addresses with one token each. At 1 s, "c" needs room; "a" is far from ten
// minutes idle, so it goes for being the oldest.
TEST(LanLimiterTest, FullTableDropsIdleThenOldestEntries) {
  auto clock = std::make_shared<ManualClock>();
  lanIPLimiter limiter(0.5, 1, 2, std::chrono::minutes(10), clock);
  EXPECT_TRUE(limiter.Allow("a"));
  clock->advance(1s);
  EXPECT_TRUE(limiter.Allow("b"));
  EXPECT_TRUE(limiter.Allow("c"));  // evicts "a", the oldest
  EXPECT_FALSE(limiter.Allow("b"));  // "b" kept its empty bucket
  EXPECT_TRUE(limiter.Allow("a"));   // a fresh bucket again
}

// IPv4 addresses count singly, also when mapped into IPv6. IPv6 addresses share one key per /64,
// so changing the lower half of an address doesn't yield a new bucket; the zone is dropped. A bare
// "::1" must not lose its end as if it were a port, and other text is used as it is, minus a port.
TEST(LanLimiterTest, RemoteKeys) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"10.0.0.9:5555", "10.0.0.9"},
      {"10.0.0.9", "10.0.0.9"},
      {"[::ffff:10.0.0.9]:22", "10.0.0.9"},
      {"[2001:db8:1:2:aaaa::1]:22", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:bbbb::7]:9", "2001:db8:1:2::/64"},
      {"[fe80::1%eth0]:22", "fe80::/64"},
      {"::1", "::/64"},
      {"printer.local:631", "printer.local"},
      {"garbage", "garbage"},
  };
  for (const auto& c : cases) EXPECT_EQ(lanRemoteKey(c.address), c.key) << c.address;
}

// A key store that can be told to fail.
class MemoryKeyStore final : public KeyStore {
 public:
  Result<crypto::Bytes> Load() override { return seed; }
  Result<void> Save(crypto::ByteView value) override {
    // Fails before touching `seed`, so a failed save leaves the stored key as it was.
    if (fail) return Error("disk full");
    seed.assign(value.begin(), value.end());
    return Ok();
  }
  crypto::Bytes seed;
  bool fail = false;
};

// Renewal is refused without a store and while the host accepts connections, and it fails if the
// key can't be saved. Success returns a separate new host, unconfigured, while the old object
// keeps its ID.
TEST_F(LifecycleTest, RenewIdentity) {
  MemoryKeyStore store;
  Result<RenewedIdentity> none = host_->RenewIdentity(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "缺少设备密钥存储");

  host_->SetLAN();
  Result<RenewedIdentity> busy = host_->RenewIdentity(&store);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "请先关闭「允许接入」");
  EXPECT_TRUE(store.seed.empty());
  host_->Close();

  store.fail = true;
  Result<RenewedIdentity> failed = host_->RenewIdentity(&store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "无法保存新设备 ID：disk full");
  EXPECT_TRUE(store.seed.empty());

  store.fail = false;
  Result<RenewedIdentity> renewed = host_->RenewIdentity(&store);
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_NE(renewed->host->ID(), host_->ID());
  EXPECT_EQ(renewed->host->ID(), protocol::DeviceID(crypto::Ed25519PublicOf(renewed->key)));
  // The store receives the first 32 bytes of the private key, the seed from which the key pair can
  // be derived again.
  EXPECT_EQ(store.seed, crypto::Bytes(renewed->key.begin(), renewed->key.begin() + 32));
  EXPECT_EQ(renewed->host->Snapshot().phase, kPhaseUnconfigured);
}

}  // namespace
}  // namespace tovix::host::testing
