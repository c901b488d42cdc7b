// Two devices, each with its own key and archive, meeting through tovix-relay on 127.0.0.1
// with TLS: pairing by code and by access request, jobs with real shell output, approvals,
// workspace refusals, relay failover and a rate-limited relay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activity/log.h"
#include "e2e/e2e_fixture.h"
#include "base/context.h"
#include "base/json.h"
#include "controller/manager.h"
#include "controller/run.h"
#include "crypto/ed25519.h"
#include "host/host.h"
#include "protocol/frame.h"
#include "protocol/local.h"
#include "protocol/result.h"
#include "tunnel/relay_fixture.h"
#include "workspace/scope.h"

namespace tovix {
namespace {

using namespace std::chrono_literals;
using tunnel::testing::ChildProcess;
using tunnel::testing::RelayProcess;
using tunnel::testing::TestPki;
using e2e::testing::Device;
using e2e::testing::WaitFor;
using e2e::testing::FrameCollector;

// The certificates and both relay processes are started once and shared by the suite; host,
// manager and archives are new for each test. A test usually opens the host with StartHost,
// connects the manager with the code it returns and waits for a phase, because connecting
// completes in the background.
class RelayEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = TestPki::Create().release();
    ASSERT_NE(pki_, nullptr) << "cannot make the test certificates";
    // Has to be set before the first TLS client loads its default trust store, or the relay's test
    // certificate would be rejected.
    setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
    // The tests share one relay, so its limits are raised far beyond what they need; the
    // rate-limit test uses the scripted relay instead.
    relay_ = RelayProcess::Start(
                 *pki_, {"--upgrades-per-minute", "100000", "--dials-per-minute", "100000"})
                 .release();
    ASSERT_NE(relay_, nullptr) << "cannot start tovix-relay";
    scripted_ = ChildProcess::Start({"/usr/bin/python3", TOVIX_SCRIPTED_RELAY, pki_->cert_file,
                                     pki_->key_file})
                    .release();
    ASSERT_NE(scripted_, nullptr);
    auto line = scripted_->WaitForLine("port ", 10s);
    ASSERT_TRUE(line) << "the scripted relay did not start";
    scripted_url_ = "wss://127.0.0.1:" + line->substr(5);
  }
  // The processes go before the certificates they were started with. After a set-up that failed
  // halfway some pointers are still null, which delete accepts.
  static void TearDownTestSuite() {
    delete relay_;
    delete scripted_;
    delete pki_;
  }

  void SetUp() override {
    // The process ID separates parallel runs and the counter separates tests within one, as in
    // tovix-e2e-4711-0 and tovix-e2e-4711-1.
    root_ = std::filesystem::temp_directory_path() /
            ("tovix-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(root_);
    host_device_ = Device::Create(root_ / "host");
    controller_device_ = Device::Create(root_ / "controller");
    Result<std::unique_ptr<host::Host>> host =
        host::Host::New(host_device_.key, host::ProcessRunner(), host_device_.log, {},
                        host::HostOptions{.name = "受控端"});
    ASSERT_TRUE(host);
    host_ = std::move(*host);
    manager_ = std::make_unique<controller::Manager>(
        tunnel::Client{}, controller_device_.log,
        [this](const std::string& id, const std::string& name) {
          // Writes to a member of the fixture, so the manager must be gone before remembered_ is;
          // TearDown sees to that.
          remembered_.push_back(id + " " + name);
        },
        controller::LocalIdentity{controller_device_.KeyBytes(), "控制端"});
  }
  // Both ends are shut down before the directories with their archives are deleted.
  void TearDown() override {
    manager_.reset();
    host_.reset();
    std::filesystem::remove_all(root_);
  }

  // Switches the host on at `relays` with `mode` and waits for its code.
  std::string StartHost(const std::string& relays, std::string_view mode = "all",
                        std::shared_ptr<workspace::Scope> scope = nullptr) {
    // Read before the next line moves scope away.
    const std::string dir = scope ? scope->Directory() : "";
    // The mode is set before the relay because the host refuses such changes while it is open.
    EXPECT_TRUE(host_->ConfigurePermission(mode, dir, std::move(scope)));
    EXPECT_TRUE(host_->SetRelay(relays));
    // The code appears some time after SetRelay returns; an empty one would turn the later Connect
    // into an access request.
    EXPECT_TRUE(WaitFor(*host_, [&] { return !host_->Snapshot().code.empty(); }))
        << host_->Snapshot().detail;
    return host_->Snapshot().code;
  }

  // A missed phase is recorded as a failure without stopping the test, and the state actually
  // reached is returned for the checks that follow.
  controller::Status WaitController(std::string_view phase) {
    EXPECT_TRUE(WaitFor(*manager_, [&] { return manager_->Snapshot().phase == phase; }))
        << manager_->Snapshot().phase << " " << manager_->Snapshot().message;
    return manager_->Snapshot();
  }

  // Both sides get the same relay list, so they can meet on whichever entry works.
  controller::Status ConnectByCode(const std::string& relays) {
    const std::string code = StartHost(relays);
    EXPECT_TRUE(manager_->Connect(relays, host_->ID(), code));
    return WaitController(controller::kPhaseConnected);
  }

  static inline TestPki* pki_ = nullptr;
  static inline RelayProcess* relay_ = nullptr;
  static inline ChildProcess* scripted_ = nullptr;
  static inline std::string scripted_url_;
  static inline int counter_ = 0;

  std::filesystem::path root_;
  Device host_device_;
  Device controller_device_;
  std::unique_ptr<host::Host> host_;
  std::unique_ptr<controller::Manager> manager_;
  std::vector<std::string> remembered_;
};

// Sends one large output along the whole path and expects identical bytes in three places: the
// caller's frames, the host's archive and the controller's.
TEST_F(RelayEndToEndTest, PairingCodeAndARunJobWithMegabytesOfOutput) {
  const controller::Status connected = ConnectByCode(relay_->url);
  EXPECT_EQ(connected.name, "受控端");
  EXPECT_EQ(connected.id, host_->ID());
  EXPECT_EQ(connected.mode, "relay");
  EXPECT_TRUE(connected.job_status);
  EXPECT_EQ(host_->Snapshot().phase, host::kPhaseConnected);
  EXPECT_EQ(remembered_, (std::vector<std::string>{host_->ID() + " 受控端"}));

  // About 6.9 MB of deterministic output, written in many small pieces.
  const std::string command = "seq 1 1000000";
  std::string expected;
  // Comes to 6,888,896 bytes: nine numbers of 2 bytes with the newline, 90 of 3, and so on up to
  // 900000 of 7 and one of 8.
  for (int i = 1; i <= 1000000; ++i) expected += std::to_string(i) + "\n";
  FrameCollector out;
  // Without a target the job goes to the session that is current.
  Result<void> ran = manager_->RunTarget(
      Background(), std::nullopt, out,
      protocol::Job{.kind = "run", .text = command, .timeout = 120});
  ASSERT_TRUE(ran) << ran.error().text();
  FrameCollector::Parsed parsed = out.Parse();
  ASSERT_TRUE(parsed.result);
  EXPECT_EQ(parsed.result->code, 0);
  EXPECT_FALSE(parsed.result->request_id.empty());
  // Compared as a boolean, with just the size in the message, so that a failure does not print
  // megabytes.
  EXPECT_TRUE(parsed.out == expected) << "caller got " << parsed.out.size() << " bytes";
  for (const Device* device : {&host_device_, &controller_device_}) {
    std::vector<e2e::testing::StoredRecord> records;
    // The caller's result may arrive before the archives have closed their records, so each log is
    // waited for.
    ASSERT_TRUE(WaitFor(device->log, [&] {
      records = device->Finished();
      return !records.empty();
    }));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].stdout_log == expected) << device->dir;
  }

  manager_->Disconnect();
  EXPECT_EQ(manager_->Snapshot().phase, controller::kPhaseIdle);
  // The controller is idle as soon as Disconnect returns, while the host notices the end a little
  // later and has to be waited for.
  EXPECT_TRUE(WaitFor(*host_, [&] { return host_->Snapshot().phase == host::kPhaseAvailable; }));
}

TEST_F(RelayEndToEndTest, WorkspaceModeRefusesAShellJob) {
  std::filesystem::create_directories(root_ / "shared");
  Result<workspace::Scope> scope = workspace::Open((root_ / "shared").string(), {});
  ASSERT_TRUE(scope) << scope.error().text();
  const std::string code =
      StartHost(relay_->url, "workspace", std::make_shared<workspace::Scope>(std::move(*scope)));
  ASSERT_TRUE(manager_->Connect(relay_->url, host_->ID(), code));
  WaitController(controller::kPhaseConnected);
  FrameCollector out;
  Result<void> ran = manager_->RunTarget(Background(), std::nullopt, out,
                                         protocol::Job{.kind = "run", .text = "id", .timeout = 10});
  // The refusal is an ordinary result with code 77, not an error of the call: the connection
  // works, and the host answered that it did not run the job.
  ASSERT_TRUE(ran) << ran.error().text();
  FrameCollector::Parsed parsed = out.Parse();
  ASSERT_TRUE(parsed.result);
  EXPECT_EQ(parsed.result->code, 77);
  EXPECT_EQ(parsed.result->error, "受控端只允许指定目录中的文件操作，请使用 tovix files；任务未执行");
  EXPECT_TRUE(parsed.out.empty());
}

TEST_F(RelayEndToEndTest, ApprovalGatedJobReportsItsPhases) {
  const std::string code = StartHost(relay_->url, "approval");
  ASSERT_TRUE(manager_->Connect(relay_->url, host_->ID(), code));
  const controller::Status connected = WaitController(controller::kPhaseConnected);
  EXPECT_EQ(connected.permission, "approval");

  // RunTarget blocks until the job has its result, and the job waits for Decide, so the approval
  // must come from another thread.
  std::thread approver([&] {
    std::optional<host::Approval> approval;
    ASSERT_TRUE(WaitFor(*host_, [&] {
      approval = host_->Snapshot().approval;
      return approval.has_value();
    }));
    EXPECT_EQ(approval->text, "echo approved");
    EXPECT_TRUE(host_->Decide(approval->id, true));
  });
  FrameCollector out;
  // Names the device and the session, so the job is meant for this very connection and not for
  // whichever is current.
  const controller::SessionTarget target{.device_id = connected.id,
                                         .session_id = connected.session_id};
  Result<void> ran = manager_->RunTarget(
      Background(), target, out, protocol::Job{.kind = "run", .text = "echo approved", .timeout = 30});
  // Joined before the first assertion, because leaving the test with a running thread would
  // terminate the process.
  approver.join();
  ASSERT_TRUE(ran) << ran.error().text();
  FrameCollector::Parsed parsed = out.Parse();
  ASSERT_TRUE(parsed.result);
  EXPECT_EQ(parsed.result->code, 0);
  EXPECT_EQ(parsed.out, "approved\n");
  std::vector<std::string> phases;
  for (const auto& info : parsed.infos) phases.push_back(info.phase);
  // The first frame has no phase and carries the record's ID; the wait for approval and the start
  // follow in that order.
  EXPECT_EQ(phases, (std::vector<std::string>{"", "awaiting_approval", "running"}));
  ASSERT_FALSE(parsed.infos.empty());
  EXPECT_NE(parsed.infos[0].record_id, 0u);
}

// Connecting with an empty code files an access request that the host's user decides. The same
// host is used for both outcomes, the approved one first.
TEST_F(RelayEndToEndTest, AccessRequestApprovedAndDenied) {
  ASSERT_TRUE(host_->ConfigurePermission("all", "", nullptr));
  ASSERT_TRUE(host_->SetRelay(relay_->url));
  // Waits for the phase and not for a code, as none is used here.
  ASSERT_TRUE(WaitFor(*host_, [&] { return host_->Snapshot().phase == host::kPhaseAvailable; }));

  for (const bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approved" : "denied");
    ASSERT_TRUE(manager_->Connect(relay_->url, host_->ID(), ""));
    std::optional<host::Approval> approval;
    ASSERT_TRUE(WaitFor(*host_, [&] {
      approval = host_->Snapshot().approval;
      return approval.has_value();
    }));
    // Until the decision is made the host is neither available nor connected.
    EXPECT_EQ(host_->Snapshot().phase, host::kPhaseAwaitingConnection);
    ASSERT_TRUE(host_->Decide(approval->id, approve));
    if (approve) {
      const controller::Status connected = WaitController(controller::kPhaseConnected);
      EXPECT_EQ(connected.name, "受控端");
      manager_->Disconnect();
      // The next request must find the host available again, not still busy with the session that
      // just ended.
      ASSERT_TRUE(WaitFor(*host_, [&] { return host_->Snapshot().phase == host::kPhaseAvailable; }));
    } else {
      const controller::Status idle = WaitController(controller::kPhaseIdle);
      EXPECT_EQ(idle.message, "伙伴设备拒绝了接入申请");
    }
  }
}

TEST_F(RelayEndToEndTest, UnreachableFirstRelayFailsOverOnBothSides) {
  // Port 1 on loopback refuses connections at once.
  const std::string relays = "wss://127.0.0.1:1, " + relay_->url;
  const controller::Status connected = ConnectByCode(relays);
  EXPECT_EQ(connected.id, host_->ID());
  // The host was given both addresses but reports the single relay it registered with.
  EXPECT_EQ(host_->Snapshot().relay, relay_->url);  // registered with the second relay
}

// A relay that cannot be reached is skipped, as the test above shows, but one that answers with a
// rate limit ends the attempt. Moving on to the backup would get round the limit.
TEST_F(RelayEndToEndTest, RateLimitedRelayEndsTheAttemptWithoutBackup) {
  const std::string code = StartHost(relay_->url);
  // The host waits at the working relay alone, so the attempt would have succeeded had the
  // controller gone on to the second entry.
  const std::string relays = scripted_url_ + "/status-rate_limited, " + relay_->url;
  ASSERT_TRUE(manager_->Connect(relays, host_->ID(), code));
  const controller::Status idle = WaitController(controller::kPhaseIdle);
  EXPECT_EQ(idle.error_code, "rate_limited");
  EXPECT_EQ(idle.message, "请求过于频繁，请稍后再试");
  EXPECT_EQ(host_->Snapshot().phase, host::kPhaseAvailable);  // the backup was never dialled
}

}  // namespace
}  // namespace tovix
