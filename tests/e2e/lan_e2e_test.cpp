// Two devices, each with its own key and archive, meeting on a LAN made of two network
// namespaces joined by a veth pair: the host listens in A (10.77.0.1/24), the controller
// dials from B (10.77.0.2/24), by mDNS discovery or by the host's direct address. Real
// shell jobs run through the connection; the host's Disconnect ends the controller's
// session. Nothing is sent on the machine's real interfaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity/log.h"
#include "e2e/e2e_fixture.h"
#include "activity/records.h"
#include "base/context.h"
#include "base/json.h"
#include "controller/connect.h"
#include "controller/manager.h"
#include "crypto/ed25519.h"
#include "host/host.h"
#include "lan/lan.h"
#include "lan/netns_fixture.h"
#include "protocol/device_id.h"
#include "protocol/frame.h"
#include "protocol/result.h"
#include "protocol/stream.h"

namespace tovix {
namespace {

using namespace std::chrono_literals;
using lan::testing::InNamespace;
using e2e::testing::Device;
using e2e::testing::WaitFor;
using e2e::testing::FrameCollector;
using Archived = e2e::testing::StoredRecord;

// lan::Listener made in namespace A, as the host's acceptor. Accept compares the links of
// the namespace it runs in with those found at Listen, so it runs in A as well.
class NamespacedAcceptor final : public host::LanAcceptor {
 public:
  // Takes ownership of the listener, which must already have been made in namespace A, as
  // lan_listen in SetUp does.
  explicit NamespacedAcceptor(std::unique_ptr<lan::Listener> listener)
      : listener_(std::move(listener)) {}
  Result<host::LanConn> Accept() override {
    // get() waits for the call made in the namespace, so Accept still blocks its caller as an
    // acceptor is expected to, and `this` stays valid for the lambda.
    return InNamespace('a', [this] { return acceptHere(); }).get();
  }
  std::string Address() const override { return listener_->Address(); }
  void Close() override { listener_->Close(); }

 private:
  // Runs inside namespace A. The listener fills in the remote address, the stream is moved into
  // the connection, and a failed accept is passed on as the error.
  Result<host::LanConn> acceptHere() {
    host::LanConn conn;
    Result<std::unique_ptr<ssh::Stream>> stream = listener_->Accept(&conn.remote);
    if (!stream) return stream.error();
    conn.stream = std::move(*stream);
    return conn;
  }

  std::unique_ptr<lan::Listener> listener_;
};

// The controller's LAN attempts, made from namespace B.
Result<std::shared_ptr<controller::Session>> ConnectFromB(
    const Context& ctx, std::string_view address, std::string_view peer_id, std::string_view code,
    const controller::LocalIdentity& local, const controller::Progress& progress) {
  // Capturing by reference works because get() below waits for the attempt, so the arguments and
  // the views they hold outlive it.
  auto attempt = [&] {
    return controller::connectLAN(ctx, address, peer_id, code, local, progress);
  };
  return InNamespace('b', attempt).get();
}

// Each test gets a fresh host and manager in this one process. Only the network calls are moved
// into the namespaces, so the tests can read both sides' state and archives directly.
class LanEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const lan::testing::LinkedPair pair = lan::testing::MakeLinkedPair();
    // A skip leaves SetUp at once, but TearDown still runs. That is why TearDown copes with null
    // pointers, an empty root_ and namespaces that were not made.
    if (!pair.skip.empty()) GTEST_SKIP() << pair.skip;
    // Noted before the check below, so that namespaces which were made but could not be linked are
    // still removed.
    namespaces_made_ = pair.made;
    ASSERT_TRUE(pair.linked) << "cannot set up the veth pair between the namespaces";

    root_ = std::filesystem::temp_directory_path() / ("tovix-e2e-lan-" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    host_device_ = Device::Create(root_ / "host");
    controller_device_ = Device::Create(root_ / "controller");

    host::HostOptions host_options{.name = "受控端"};
    const std::string id = protocol::DeviceID(crypto::Ed25519PublicOf(host_device_.key));
    // The id is captured by value because the host calls this function after SetUp has returned,
    // and again when it listens anew after a disconnect.
    host_options.lan_listen = [id]() -> Result<std::unique_ptr<host::LanAcceptor>> {
      Result<std::unique_ptr<lan::Listener>> listener =
          InNamespace('a', [&] { return lan::Listener::Listen(id); }).get();
      if (!listener) return listener.error();
      return std::unique_ptr<host::LanAcceptor>(
          std::make_unique<NamespacedAcceptor>(std::move(*listener)));
    };
    Result<std::unique_ptr<host::Host>> host = host::Host::New(
        host_device_.key, host::ProcessRunner(), host_device_.log, {}, std::move(host_options));
    ASSERT_TRUE(host) << host.error().text();
    host_ = std::move(*host);
    ASSERT_TRUE(host_->ConfigurePermission("all", "", nullptr));

    controller::Manager::Options options;
    // Replaces the manager's own LAN connect, so each attempt starts in namespace B, opposite the
    // host.
    options.connect_lan = ConnectFromB;
    manager_ = std::make_unique<controller::Manager>(
        tunnel::Client{}, controller_device_.log,
        [this](const std::string& id, const std::string& name) {
          remembered_.push_back(id + " " + name);
        },
        controller::LocalIdentity{controller_device_.KeyBytes(), "控制端"}, options);
  }

  void TearDown() override {
    // The manager and then the host are destroyed first, since both may still use the network and
    // the archives. Only then are the namespaces and the files removed.
    manager_.reset();
    host_.reset();
    if (namespaces_made_) lan::testing::RemoveNamespaces("ab");
    // root_ is still empty if SetUp was left early, and then there is nothing to delete.
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // Waits until the host listens in A and shows a code.
  host::Status WaitHostAvailable() {
    // Both conditions are needed because Connect hands the code straight to the controller, and an
    // empty one could not pair. A timeout is recorded as a failure, but the latest status is still
    // returned.
    EXPECT_TRUE(WaitFor(*host_, [&] {
      const host::Status status = host_->Snapshot();
      return status.phase == host::kPhaseAvailable && !status.code.empty();
    })) << host_->Snapshot().phase
        << " " << host_->Snapshot().detail;
    return host_->Snapshot();
  }

  controller::Status WaitController(std::string_view phase) {
    EXPECT_TRUE(WaitFor(*manager_, [&] { return manager_->Snapshot().phase == phase; }))
        << manager_->Snapshot().phase << " " << manager_->Snapshot().message;
    return manager_->Snapshot();
  }

  // Connects by `address` (empty: discovery) with the host's current code.
  controller::Status Connect(const std::string& address) {
    // The code is read anew for each connection, because the host shows a different one after a
    // disconnect.
    const host::Status host = WaitHostAvailable();
    Result<controller::Status> started = manager_->ConnectLAN(address, host_->ID(), host.code);
    EXPECT_TRUE(started) << started.error().text();
    if (started) {
      // ConnectLAN only starts the attempt, so its answer must say "connecting". Whether the
      // attempt succeeds is learned from the wait below.
      EXPECT_EQ(started->phase, controller::kPhaseConnecting);
    }
    return WaitController(controller::kPhaseConnected);
  }

  FrameCollector::Parsed Run(const std::string& command) {
    FrameCollector out;
    // A command that exits with an error is still a successful run: "exit 3" returns without an
    // error here and its code arrives in the result frame. Only a job without a real result fails
    // this check.
    Result<void> ran =
        manager_->RunTarget(Background(), std::nullopt, out,
                            protocol::Job{.kind = "run", .text = command, .timeout = 60});
    EXPECT_TRUE(ran) << ran.error().text();
    return out.Parse();
  }

  // The one finished record of `device`, once it has ended (the host may write its result
  // just after the controller has read it).
  static std::optional<Archived> OnlyRecord(const Device& device) {
    std::vector<Archived> records;
    // The wait's own answer is not used, because a timeout leaves `records` empty and the size
    // check reports it. A second finished record fails too, so a test may run only one job before
    // calling this.
    WaitFor(device.log, [&] {
      records = device.Finished();
      return !records.empty();
    });
    EXPECT_EQ(records.size(), 1u);
    if (records.size() != 1) return std::nullopt;
    return records[0];
  }

  bool namespaces_made_ = false;
  std::filesystem::path root_;
  Device host_device_;
  Device controller_device_;
  std::unique_ptr<host::Host> host_;
  std::unique_ptr<controller::Manager> manager_;
  std::vector<std::string> remembered_;
};

TEST_F(LanEndToEndTest, DiscoveryByDeviceIdThenAJobWithHundredsOfKilobytes) {
  host_->SetLAN();
  const host::Status listening = WaitHostAvailable();
  EXPECT_TRUE(listening.address.starts_with("10.77.0.1:")) << listening.address;

  // The empty address forces discovery: the controller knows only the device id and the code and
  // has to find the host's address itself.
  const controller::Status connected = Connect("");
  EXPECT_EQ(connected.id, host_->ID());
  EXPECT_EQ(connected.name, "受控端");
  EXPECT_EQ(connected.mode, "lan");
  EXPECT_EQ(connected.permission, "all");
  EXPECT_EQ(connected.platform, "linux");
  EXPECT_TRUE(connected.job_status);
  // The manager must report the partner exactly once, with the name that the host gave itself.
  EXPECT_EQ(remembered_, (std::vector<std::string>{host_->ID() + " 受控端"}));
  const host::Status admitted = host_->Snapshot();
  EXPECT_EQ(admitted.phase, host::kPhaseConnected);
  EXPECT_EQ(admitted.device.name, "控制端");
  // The host must show the id that follows from the controller's public key, so the name and the
  // key are checked as belonging to the same partner.
  EXPECT_EQ(admitted.device.id,
            protocol::DeviceID(crypto::Ed25519PublicOf(controller_device_.key)));

  // About 282 KiB of deterministic output in many small writes.
  std::string expected;
  // The size follows from the digits plus a newline: 9 * 2 + 90 * 3 + 900 * 4 + 9000 * 5 + 40001 *
  // 6 = 288894 bytes.
  for (int i = 1; i <= 50000; ++i) expected += std::to_string(i) + "\n";
  const FrameCollector::Parsed parsed = Run("seq 1 50000");
  ASSERT_TRUE(parsed.result);
  EXPECT_EQ(parsed.result->code, 0u);
  EXPECT_FALSE(parsed.result->request_id.empty());
  // Compared inside EXPECT_TRUE so that a failure prints only the two sizes and not hundreds of
  // kilobytes of numbers.
  EXPECT_TRUE(parsed.out == expected)
      << "caller got " << parsed.out.size() << " of " << expected.size() << " bytes";

  for (const Device* device : {&host_device_, &controller_device_}) {
    const bool on_host = device == &host_device_;
    SCOPED_TRACE(on_host ? "host archive" : "controller archive");
    const std::optional<Archived> record = OnlyRecord(*device);
    ASSERT_TRUE(record);
    // The same job is archived on both sides and only the direction differs: incoming for the host
    // that ran it, outgoing for the controller that asked for it.
    EXPECT_EQ(record->meta.direction, on_host ? activity::kIncoming : activity::kOutgoing);
    EXPECT_EQ(record->meta.job.text, "seq 1 50000");
    EXPECT_EQ(record->outcome->exit_code, std::optional<std::uint32_t>(0));
    EXPECT_TRUE(record->stdout_log == expected) << "archived " << record->stdout_log.size() << " bytes";
  }
}

TEST_F(LanEndToEndTest, DirectAddressThenAJobWithStderrAndExitCode) {
  host_->SetLAN();
  const std::string address = WaitHostAvailable().address;
  const controller::Status connected = Connect(address);
  EXPECT_EQ(connected.id, host_->ID());
  EXPECT_EQ(connected.mode, "lan");

  // Each stream gets a different text, so output that was mixed or swapped shows up, and the
  // non-zero exit code cannot be mistaken for a default. The Chinese text also checks that
  // multi-byte characters arrive unchanged.
  const FrameCollector::Parsed parsed = Run("echo 标准输出; echo 标准错误 >&2; exit 3");
  ASSERT_TRUE(parsed.result);
  EXPECT_EQ(parsed.result->code, 3u);
  EXPECT_EQ(parsed.out, "标准输出\n");
  EXPECT_EQ(parsed.err, "标准错误\n");
  for (const Device* device : {&host_device_, &controller_device_}) {
    SCOPED_TRACE(device == &host_device_ ? "host archive" : "controller archive");
    const std::optional<Archived> record = OnlyRecord(*device);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->outcome->exit_code, std::optional<std::uint32_t>(3));
    EXPECT_EQ(record->stdout_log, "标准输出\n");
    EXPECT_EQ(record->stderr_log, "标准错误\n");
  }
}

TEST_F(LanEndToEndTest, HostDisconnectEndsTheSessionAndShowsANewCode) {
  host_->SetLAN();
  const host::Status before = WaitHostAvailable();
  const controller::Status connected = Connect(before.address);
  ASSERT_EQ(connected.phase, controller::kPhaseConnected);
  ASSERT_EQ(host_->Snapshot().phase, host::kPhaseConnected);

  // The host ends the session, so the controller has to notice it by itself; nothing is called on
  // the manager before the wait below.
  host_->Disconnect();
  const controller::Status ended = WaitController(controller::kPhaseIdle);
  EXPECT_EQ(ended.message, "伙伴会话已结束，可重新连接");
  // The idle status keeps the partner's id, the mode and the session id of the ended session, so
  // the user can see who it was and reconnect. The error code stays empty because an ended session
  // is not a failure.
  EXPECT_EQ(ended.id, host_->ID());
  EXPECT_EQ(ended.mode, "lan");
  EXPECT_EQ(ended.session_id, connected.session_id);
  EXPECT_TRUE(ended.error_code.empty());

  // The host listens anew in A with a fresh code, and the controller can come back with it.
  const host::Status after = WaitHostAvailable();
  // The old code must not be shown again, so coming back takes the new one. WaitHostAvailable has
  // already made sure that it is not empty.
  EXPECT_NE(after.code, before.code);
  EXPECT_TRUE(after.device.id.empty() && after.device.name.empty())
      << "the old partner is still shown";
  // The address is taken from the new status as well, since the host has opened a new listener. A
  // different session id then shows that this is a new session, and the job below proves that it
  // works.
  const controller::Status again = Connect(after.address);
  EXPECT_NE(again.session_id, connected.session_id);
  const FrameCollector::Parsed parsed = Run("echo wieder");
  ASSERT_TRUE(parsed.result);
  EXPECT_EQ(parsed.result->code, 0u);
  EXPECT_EQ(parsed.out, "wieder\n");
}

}  // namespace
}  // namespace tovix
