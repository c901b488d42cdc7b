// The device model on its own: start-up from each state of the settings files, incoming
// access, mode, relay, permission, identity renewal, connect input rules, updates without
// an update source, and the diagnostic records these write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "desktop/device.h"
#include "desktop/settings.h"
#include "desktop/device_fixture.h"
#include "tovix/build_settings.h"

namespace tovix::desktop {
namespace {

using namespace testing;

// Reads the log from disk again on each call. The checks often run while the device is still open,
// so they need records to have reached the file already. A missing file gives an empty list.
std::vector<std::string> LogLines(const fs::path& dir) {
  std::vector<std::string> lines;
  std::ifstream in(dir / "logs" / "tovix.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The needle has to fit within one record. A needle that ends in "}" also fixes the record's last
// field, so adding a field after it breaks the check; one without the brace leaves later fields
// free.
bool Logged(const fs::path& dir, const std::string& needle) {
  for (const std::string& line : LogLines(dir)) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(DeviceStartUp, FromTheSettingsFiles) {
  // Each row is one start-up: the files put in the data directory, then the state expected from
  // them. The rows show how strictly the files are read: "relay\n" selects relay mode but "Relay"
  // and "relay x" fall back to lan, and "true\r\n" restores access but "TRUE" does not.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string mode, relay;
    bool allowed;
    std::string message;
    // Whether allow-incoming exists after start-up, checked again after Close. An unrecognised
    // value such as "TRUE" leaves the file in place, while a restore that was tried and failed
    // removes it.
    bool allow_file_after;
    // Rows that leave this out expect "approval", which is also the fallback when permission.json
    // pairs "all" with a directory.
    std::string permission = "approval";
  } cases[] = {
      {"empty", {}, "lan", "wss://default.example", false, "", false},
      {"relay-mode", {{"mode", "relay\n"}}, "relay", "wss://default.example", false, "", false},
      {"capital-relay", {{"mode", "Relay"}}, "lan", "wss://default.example", false, "", false},
      {"relay-and-text", {{"mode", "relay x"}}, "lan", "wss://default.example", false, "", false},
      {"empty-relay", {{"relay.url", ""}}, "lan", "", false, "", false},
      {"relay-list",
       {{"relay.url", "https://a.example/p/, WSS://b.example:8443\n"}},
       "lan", "wss://a.example/p, wss://b.example:8443", false, "", false},
      {"bad-relay", {{"relay.url", "ftp://x"}}, "lan", "", false, "", false},
      {"restore-crlf", {{"allow-incoming", "true\r\n"}}, "lan", "wss://default.example", true, "", true},
      {"restore-upper", {{"allow-incoming", "TRUE"}}, "lan", "wss://default.example", false, "", true},
      {"restore-fails",
       {{"mode", "relay"}, {"relay.url", ""}, {"allow-incoming", "true"}},
       "relay", "", false, "未恢复「允许接入」：请先设置公网中继", false},
      {"permission-all", {{"permission.json", "{\"mode\":\"all\"}"}}, "lan",
       "wss://default.example", false, "", false, "all"},
      {"permission-bad", {{"permission.json", "{\"mode\":\"all\",\"directory\":\"/x\"}"}}, "lan",
       "wss://default.example", false, "", false, "approval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is part of the path, so rows of this one test do not share a directory.
    // TestDir removes old content but creates nothing, hence the create_directories call before
    // the files are written.
    const fs::path dir = TestDir(c.name);
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the device opens. Empty content still creates a file, which matters for relay.url: a missing
    // file gives the default relay, an empty one gives no relay.
    for (const auto& [name, content] : c.files) std::ofstream(dir / name) << content;
    Result<std::unique_ptr<Device>> device = OpenDevice(dir, TestOptions("wss://default.example"));
    ASSERT_TRUE(device) << device.error().text();
    State state = (*device)->State();
    EXPECT_EQ(state.mode, c.mode);
    EXPECT_EQ(state.relay, c.relay);
    EXPECT_EQ(state.allowed, c.allowed);
    EXPECT_EQ(state.message, c.message);
    EXPECT_EQ(state.permission.mode, c.permission);
    EXPECT_EQ(state.version, build::kVersion);
    EXPECT_EQ(fs::exists(dir / "allow-incoming"), c.allow_file_after);
    if (!c.allowed) {
      EXPECT_EQ(state.incoming.phase, "unconfigured");
    }
    EXPECT_EQ(state.update.enabled, false);
    EXPECT_EQ(state.update.phase, "idle");
    EXPECT_EQ(state.update.current_version, build::kVersion);
    EXPECT_TRUE(fs::exists(dir / "device.key"));
    EXPECT_TRUE(fs::is_directory(dir / "records"));
    // Restored access comes up in the background, so the phase, code and address are waited for
    // rather than read from the first snapshot.
    if (c.allowed) {
      EXPECT_TRUE(WaitState(**device, [](const State& s) {
        return s.incoming.phase == "available" && !s.incoming.code.empty() &&
               s.incoming.address.starts_with("127.0.0.1:");
      }));
    }
    // The log holds the first 8 characters of the device ID, not the whole of it. For the
    // relay-mode row the needle ends in "mode":"relay","allowed":false}.
    const std::string started = "\"msg\":\"device_started\",\"device_id\":\"" +
                                state.id.substr(0, 8) + "\",\"version\":\"" +
                                std::string(build::kVersion) + "\",\"mode\":\"" + c.mode +
                                "\",\"allowed\":" + (c.allowed ? "true" : "false") + "}";
    EXPECT_TRUE(Logged(dir, started)) << ReadAll(dir / "logs" / "tovix.log");
    if (!c.message.empty()) {
      // The record carries the bare reason, while the state's message puts a prefix in front of
      // the same reason to say that access was not restored.
      EXPECT_TRUE(Logged(dir, "\"msg\":\"incoming_restore_failed\",\"error\":\"请先设置公网中继\",\"error_code\":\"\""));
      // The message stays until the user next toggles access.
      EXPECT_EQ((*device)->State().message, c.message);
      // The conditional turns the Result into a plain bool, so this passes when Allow(false)
      // succeeds. Access is already off here, so the call must also succeed when there is nothing
      // to turn off.
      EXPECT_FALSE((*device)->Allow(false) ? false : true);
      EXPECT_EQ((*device)->State().message, "");
    }
    (*device)->Close();
    EXPECT_TRUE(Logged(dir, "\"msg\":\"device_closed\",\"device_id\":\"" + state.id.substr(0, 8) + "\"}"));
    // Closing leaves the saved access as it was.
    EXPECT_EQ(fs::exists(dir / "allow-incoming"), c.allow_file_after);
    // This resets the unique_ptr held in the Result and so destroys the device before its
    // directory is deleted.
    device->reset();
    fs::remove_all(dir);
  }
}

TEST(DeviceStartUp, TheSameKeyAcrossStartsAndAnUnsafeKeyFileStopsStartUp) {
  const fs::path dir = TestDir("key");
  std::string id;
  {
    // The inner block ends this device's life before the next one opens the same directory, so the
    // second start has to take its key from disk.
    auto device = OpenDevice(dir);
    ASSERT_TRUE(device);
    id = (*device)->State().id;
    // The mask keeps the nine rwx bits and ignores special bits such as setgid. The data directory
    // must be 0700.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  {
    auto device = OpenDevice(dir);
    ASSERT_TRUE(device);
    EXPECT_EQ((*device)->State().id, id);
  }
  // This makes the key file 0644. Read access for group and others is enough for the next start to
  // be refused, even though the key itself is unchanged.
  fs::permissions(dir / "device.key", fs::perms::owner_read | fs::perms::owner_write |
                                          fs::perms::group_read | fs::perms::others_read);
  auto refused = OpenDevice(dir);
  ASSERT_FALSE(refused);
  // The record is found although no device was returned, so logging has to be running before the
  // key is loaded.
  EXPECT_TRUE(Logged(dir, "\"level\":\"ERROR\",\"msg\":\"keystore_load_failed\""));
  fs::remove_all(dir);

  // A data directory that cannot be made.
  const fs::path file = TestDir("file");
  std::ofstream(file) << "x";
  EXPECT_FALSE(OpenDevice(file));
  fs::remove(file);
}

TEST(DeviceStartUp, WithoutALogFileTheDeviceStillStarts) {
  const fs::path dir = TestDir("nolog");
  fs::create_directories(dir);
  // A regular file takes the place of the log directory, so tovix.log cannot be created beneath
  // it.
  std::ofstream(dir / "logs") << "not a folder";
  auto device = OpenDevice(dir);
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_FALSE((*device)->Diag()->writing());
  // Turning access on normally writes a record, so this checks that an operation still succeeds
  // when the logger cannot write.
  ASSERT_TRUE((*device)->Allow(true));
  device->reset();
  fs::remove_all(dir);
}

// Gives each test a device in lan mode on an empty data directory, with no relay and access off.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TestDir("a");
    Result<std::unique_ptr<Device>> device = OpenDevice(dir_);
    // A fatal failure here skips the test body but TearDown still runs; it then resets a null
    // pointer, which does nothing.
    ASSERT_TRUE(device) << device.error().text();
    device_ = std::move(*device);
  }
  void TearDown() override {
    device_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<Device> device_;
};

// One long sequence in which each step depends on the state left by the one before: access on in
// lan mode, off through relay mode, on again with relays, back to lan, then off so that the
// permission can change.
TEST_F(DeviceTest, AccessModeRelayAndPermission) {
  const std::uint64_t before = device_->Version();
  ASSERT_TRUE(device_->Allow(true));
  EXPECT_GT(device_->Version(), before);
  EXPECT_EQ(ReadAll(dir_ / "allow-incoming"), "true\n");
  State state;
  // Allow returns before the listener is ready, so the phase is waited for. The state that
  // satisfied the predicate is kept for the checks below.
  ASSERT_TRUE(WaitState(*device_, [](const State& s) { return s.incoming.phase == "available"; },
                        &state));
  EXPECT_TRUE(state.CanCopyConnectionInfo());
  Result<std::string> info = device_->HandleAccessAction("copy-connection-info", false, "", "", 0);
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("直连地址：127.0.0.1:"), std::string::npos);
  EXPECT_TRUE(Logged(dir_, "\"msg\":\"incoming_enabled\",\"mode\":\"lan\",\"permission\":\"approval\"}"));

  // While access is on: the permission is locked, the ID cannot be renewed.
  Result<void> permission = device_->SetPermission("all", "");
  ASSERT_FALSE(permission);
  EXPECT_EQ(permission.error().text(), "请先关闭「允许接入」再修改权限");
  Result<void> rotate = device_->RotateID();
  ASSERT_FALSE(rotate);
  EXPECT_EQ(rotate.error().text(), "请先断开连接并关闭「允许接入」");

  // Relay mode without a relay turns access off.
  EXPECT_EQ(device_->SetMode("bogus").error().text(), "未知连接方式");
  ASSERT_FALSE(device_->SetRelay(" , "));  // nothing to parse: nothing changes
  EXPECT_EQ(device_->State().relay, "");
  // The mode change itself succeeds and is saved. Its side effect is that access goes off and
  // allow-incoming is deleted, so a restart would not turn access back on.
  ASSERT_TRUE(device_->SetMode("relay"));
  state = device_->State();
  EXPECT_FALSE(state.allowed);
  EXPECT_EQ(state.mode, "relay");
  EXPECT_FALSE(fs::exists(dir_ / "allow-incoming"));
  EXPECT_EQ(ReadAll(dir_ / "mode"), "relay\n");
  Result<void> allow = device_->Allow(true);
  ASSERT_FALSE(allow);
  EXPECT_EQ(allow.error().text(), "请先设置公网中继");
  // This snapshot was taken after the mode change and before the refused Allow, so the toggle is
  // already disabled before the user tries it.
  EXPECT_FALSE(state.access_panel.allow_toggle.enabled);

  // A relay that refuses connections on loopback: access is on, the host keeps trying.
  ASSERT_TRUE(device_->SetRelay("https://127.0.0.1:1/r/;wss://127.0.0.1:2"));
  EXPECT_EQ(device_->State().relay, "wss://127.0.0.1:1/r, wss://127.0.0.1:2");
  EXPECT_TRUE(Logged(dir_, "\"msg\":\"relay_changed\",\"relay_count\":2}"));
  ASSERT_TRUE(device_->Allow(true));
  // The phase stays "starting" while relays fail, so the non-empty detail is what shows that
  // something has been reported about the attempt.
  ASSERT_TRUE(WaitState(*device_, [](const State& s) {
    return s.incoming.phase == "starting" && !s.incoming.detail.empty();
  }, &state));
  EXPECT_EQ(state.access_panel.phase.text, "正在连接中继");
  // The summary shows the first relay without its scheme and counts the rest: two relays give one
  // address and +1.
  EXPECT_EQ(state.connection_bar.relay_summary, "127.0.0.1:1/r（+1 备用）");
  // The same list typed with https changes nothing (and writes nothing).
  const auto written = fs::last_write_time(dir_ / "relay.url");
  ASSERT_TRUE(device_->SetRelay("https://127.0.0.1:1/r, https://127.0.0.1:2"));
  // An equal modification time shows that the file was not written again, which comparing its
  // content could not tell.
  EXPECT_EQ(fs::last_write_time(dir_ / "relay.url"), written);
  ASSERT_TRUE(device_->SetMode("lan"));  // switches the listener, access stays on
  ASSERT_TRUE(WaitState(*device_, [](const State& s) {
    return s.allowed && s.incoming.phase == "available" && !s.incoming.address.empty();
  }));

  ASSERT_TRUE(device_->Allow(false));
  EXPECT_FALSE(fs::exists(dir_ / "allow-incoming"));
  EXPECT_EQ(device_->State().incoming.phase, "unconfigured");
  // This same call was refused earlier in the test; it succeeds now because access is off.
  ASSERT_TRUE(device_->SetPermission("all", ""));
  EXPECT_EQ(ReadAll(dir_ / "permission.json"), "{\"mode\":\"all\"}\n");
  EXPECT_EQ(device_->SetPermission("all", "/tmp").error().text(), "请选择有效的接入权限或指定目录");
  // Reads the file back directly: the refused call above must leave the saved permission as it
  // was.
  EXPECT_EQ(loadPermission(dir_.string()).mode, "all");
  // The record says whether a directory was set and does not include its path.
  EXPECT_TRUE(Logged(dir_, "\"msg\":\"permission_changed\",\"mode\":\"all\",\"workspace_set\":false}"));
}

TEST_F(DeviceTest, WorkspacePermission) {
  const fs::path share = TestDir("share");
  fs::create_directories(share / "real");
  fs::create_directory_symlink(share / "real", share / "link");
  ASSERT_TRUE(device_->SetPermission("workspace", (share / "link").string()));
  // The stored path is the link's target, not the link the user chose, so changing the link later
  // does not move the shared directory.
  EXPECT_EQ(device_->State().permission.directory, (share / "real").string());
  EXPECT_EQ(device_->State().access_panel.permission.mode_title, "完全访问 · 指定目录");
  // Neither the device's own data directory nor a folder inside it can be shared; the key file is
  // kept there.
  EXPECT_FALSE(device_->SetPermission("workspace", dir_.string()));
  EXPECT_FALSE(device_->SetPermission("workspace", (dir_ / "records").string()));

  // The chosen directory replaced by a link after it was saved.
  fs::rename(share / "real", share / "moved");
  // The saved path still leads to a directory, but now through a link to "moved". Checking mere
  // existence would accept it, so Allow has to notice that the path no longer resolves to itself.
  fs::create_directory_symlink(share / "moved", share / "real");
  Result<void> allow = device_->Allow(true);
  ASSERT_FALSE(allow);
  EXPECT_EQ(allow.error().text(), "指定目录已变更，请重新选择");
  EXPECT_FALSE(device_->State().allowed);
  EXPECT_FALSE(fs::exists(dir_ / "allow-incoming"));
  fs::remove_all(share);
}

TEST_F(DeviceTest, RotateID) {
  // The ID and key are both read before the renewal, to show that the new ID comes with a new key
  // file and not just a new label.
  const std::string old_id = device_->State().id;
  const std::string old_key = ReadAll(dir_ / "device.key");
  ASSERT_TRUE(device_->HandleAccessAction("rotate-id", false, "", "", 0));
  const std::string new_id = device_->State().id;
  EXPECT_NE(new_id, old_id);
  EXPECT_NE(ReadAll(dir_ / "device.key"), old_key);
  EXPECT_TRUE(Logged(dir_, "\"msg\":\"identity_rotated\",\"old_device_id\":\"" +
                               old_id.substr(0, 8) + "\",\"new_device_id\":\"" +
                               new_id.substr(0, 8) + "\"}"));
  // The new host got the same set-up: access on the loopback listener works.
  ASSERT_TRUE(device_->Allow(true));
  EXPECT_TRUE(WaitState(*device_, [](const State& s) {
    return s.incoming.address.starts_with("127.0.0.1:");
  }));
  // A restart keeps the new identity.
  device_.reset();
  // The fixture's device is destroyed first so that two devices never hold this directory. The new
  // one is local and ends before TearDown deletes the directory.
  auto again = OpenDevice(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->State().id, new_id);
}

TEST_F(DeviceTest, ConnectInputRules) {
  const std::string own = device_->State().id;
  // A well-formed ID that belongs to no device here: the prefix and 52 characters. It gets past
  // the format check, so the rows using it reach the later rules.
  const std::string peer = "t1-" + std::string(51, 'q') + "a";
  struct Case {
    // The error is the exact text shown to the user. An empty mode means the device's own mode,
    // lan here, and an empty code is valid because it asks for approval instead. The row with
    // full-width digits has eight characters but 24 bytes in UTF-8; it is refused because the code
    // must be ASCII digits.
    std::string id, mode, address, relay, code, error;
  } cases[] = {
      {"t1-short", "", "", "", "", "设备 ID 格式不正确"},
      {own, "", "", "", "", "请输入伙伴设备的 ID"},
      {"  " + own + "  ", "", "", "", "", "请输入伙伴设备的 ID"},
      {peer, "", "", "", "1234567", "请输入伙伴设备上的 8 位连接码，留空则申请接入"},
      {peer, "", "", "", "123456789", "请输入伙伴设备上的 8 位连接码，留空则申请接入"},
      {peer, "", "", "", "１２３４５６７８", "请输入伙伴设备上的 8 位连接码，留空则申请接入"},
      {peer, "", "127.0.0.1:1", "https://r.example", "", "直连方式不使用中继地址"},
      {peer, "relay", "127.0.0.1:1", "", "", "公网中继方式不使用直连地址"},
      {peer, "relay", "", "", "", "请先设置公网中继"},
      {peer, "relay", "", "ftp://x", "", "请输入中继的 HTTPS 地址，例如 " + std::string(build::kExampleRelay)},
      {peer, "carrier-pigeon", "", "", "", "未知连接方式，请用 lan 或 relay"},
  };
  for (const Case& c : cases) {
    Result<controller::Status> status = device_->connect(c.id, c.mode, c.address, c.relay, c.code);
    ASSERT_FALSE(status) << c.id << " " << c.code;
    EXPECT_EQ(status.error().text(), c.error) << c.id << " " << c.code;
  }
  // Refused input must not start an attempt or leave the outgoing side in a failed phase.
  EXPECT_EQ(device_->State().outgoing.phase, "idle");
  // This matches the row that gives both an address and a relay: its empty mode is logged as lan,
  // its empty code as via_code false, and its ID is cut to 8 characters, "t1-qqqqq".
  EXPECT_TRUE(Logged(dir_, "\"msg\":\"connect_failed\",\"mode\":\"lan\",\"target_id\":\"t1-qqqqq\",\"via_code\":false"));

  // A valid code with leading zeros starts an attempt (to a closed loopback port).
  ASSERT_TRUE(device_->HandlePartnerAction("connect", "", "", peer, "00000001", "127.0.0.1:1"));
  // The attempt runs in the background, so the snapshot taken right after the call shows it in
  // progress, with the inputs locked and the cancel button visible.
  State state = device_->State();
  EXPECT_EQ(state.outgoing.phase, "connecting");
  EXPECT_TRUE(state.partner_panel.cancel_button.visible);
  EXPECT_FALSE(state.partner_panel.inputs_enabled);
  // Renewing the ID or changing the mode is refused while an attempt runs.
  EXPECT_EQ(device_->RotateID().error().text(), "请先断开连接并关闭「允许接入」");
  EXPECT_EQ(device_->SetMode("relay").error().text(), "请先断开当前连接");
  ASSERT_TRUE(device_->HandlePartnerAction("disconnect-peer", "", "", "", "", ""));
  // The return to idle is waited for because the attempt may still be winding down when the
  // disconnect call returns.
  EXPECT_TRUE(WaitState(*device_, [](const State& s) { return s.outgoing.phase == "idle"; }));
  EXPECT_TRUE(Logged(dir_, "\"msg\":\"disconnect_peer\"}"));
  EXPECT_TRUE(Logged(dir_, "\"msg\":\"connect_started\",\"mode\":\"lan\",\"target_id\":\"t1-qqqqq\",\"via_code\":true"));
  EXPECT_EQ(device_->HandlePartnerAction("fly", "", "", "", "", "").error().text(), "未知连接面板操作");
  EXPECT_EQ(device_->HandleAccessAction("fly", false, "", "", 0).error().text(), "未知接入面板操作");
  // The connection code must not appear in any log line, although the attempt that used it is
  // logged.
  for (const std::string& line : LogLines(dir_)) EXPECT_EQ(line.find("00000001"), std::string::npos);
}

TEST(DeviceSharing, MCPConfigNamesTheConsoleProgramBesideTheApp) {
  const fs::path self = programPath();
  // Ties the test to the name of its own executable, so renaming the build target breaks it. The
  // console path is worked out from the directory of the running program.
  EXPECT_EQ(self.filename(), "desktop_device_tests");
  EXPECT_EQ(consoleCommandPath(), (self.parent_path() / "tovix").string());
  EXPECT_NE(MCPConfig(consoleCommandPath(), true).find("\"command\": \"" + consoleCommandPath() + "\""),
            std::string::npos);
}

TEST_F(DeviceTest, UpdatesWithoutAnUpdateSource) {
  device_->CheckForUpdate(true);
  Result<void> apply = device_->ApplyUpdate();
  ASSERT_FALSE(apply);
  EXPECT_EQ(apply.error().text(), "当前版本未配置更新源");
  // A refused update must leave the quit signal open, since closing it tells the application to
  // exit.
  EXPECT_FALSE(device_->UpdateQuitCh().closed());
  EXPECT_EQ(device_->State().update.page_url, build::kDownloadPage);
}

// A stand-in update manager that records what the device asks of it.
class RecordingUpdates final : public Updates {
 public:
  // The logger has to arrive here before Apply is called, because Apply uses it without a null
  // check.
  void Start(std::shared_ptr<DiagLogger> log) override { log_ = std::move(log); }
  UpdateStatus Snapshot() const override { return {.enabled = true, .phase = "available"}; }
  void Check(bool interactive) override { checks.push_back(interactive); }
  Result<void> Apply() override {
    ++applies;
    log_->Info("update_applying", {{"version", "9.9.9"}});
    // Closing the signal stands for an update that is ready to replace the program; the device is
    // expected to expose it through UpdateQuitCh.
    quit_.close();
    return Ok();
  }
  const Signal& QuitSignal() const override { return quit_; }
  void Close() override { closed = true; }
  std::uint64_t Version() const override { return 0; }  // the status never changes
  // Blocks until the context ends, as there is no change to report. Returning at once would make a
  // loop around it spin.
  std::uint64_t WaitChange(const Context& ctx, std::uint64_t) const override {
    ctx.wait();
    return 0;
  }

  std::vector<bool> checks;
  int applies = 0;
  bool closed = false;

 private:
  std::shared_ptr<DiagLogger> log_;
  Signal quit_;
};

TEST(DeviceUpdates, DelegatesToTheUpdateManager) {
  const fs::path dir = TestDir("updates");
  // The test shares ownership with the device, so the recorded calls can still be read after the
  // device is destroyed.
  auto updates = std::make_shared<RecordingUpdates>();
  DeviceOptions options = TestOptions();
  options.updates = updates;
  auto device = OpenDevice(dir, std::move(options));
  ASSERT_TRUE(device);
  EXPECT_EQ((*device)->State().update.phase, "available");
  (*device)->CheckForUpdate(false);
  ASSERT_TRUE((*device)->ApplyUpdate());
  EXPECT_EQ(updates->checks, std::vector<bool>{false});
  EXPECT_EQ(updates->applies, 1);
  EXPECT_TRUE((*device)->UpdateQuitCh().closed());
  EXPECT_TRUE(Logged(dir, "\"msg\":\"update_applying\",\"version\":\"9.9.9\"}"));
  device->reset();
  // Destroying the device is enough to close the update manager; no explicit Close is needed.
  EXPECT_TRUE(updates->closed);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tovix::desktop

namespace tovix::desktop {
namespace {

// The window's timer, agents and settings changes at once: snapshots stay consistent and
// a waiter wakes for each change.
TEST_F(DeviceTest, OnlyAShownCountdownMovesTheVersionOfAnIdleDevice) {
  // Access off: nothing changes and nothing counts down, so a bounded wait sees no move.
  (void)device_->State();
  // Read after a snapshot has been taken, so a version move caused by that snapshot would not
  // count as a change during the wait.
  const std::uint64_t idle = device_->Version();
  {
    auto [ctx, cancel] = WithTimeout(Background(), 300ms);
    // When the context ends without a change, WaitChange returns the version it was given.
    EXPECT_EQ(device_->WaitChange(ctx, idle), idle);
  }
  EXPECT_EQ(device_->Version(), idle);

  // Access on: the pairing code counts down without any other event, and each second
  // it shows moves the version.
  ASSERT_TRUE(device_->Allow(true));
  State state;
  // More than one second must remain, so that a lower value can still appear under the same code
  // before it runs out.
  ASSERT_TRUE(WaitState(
      *device_, [](const State& s) { return s.access_panel.pairing_code.seconds > 1; }, &state));
  const PairingCodeVM shown = state.access_panel.pairing_code;
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  std::uint64_t version = device_->Version();
  for (;;) {
    version = device_->WaitChange(ctx, version);
    ASSERT_FALSE(ctx.is_done()) << "the countdown did not move the version";
    state = device_->State();
    const PairingCodeVM& now = state.access_panel.pairing_code;
    // Other events can also wake the wait, so the loop goes on until the same code shows fewer
    // seconds. Comparing the code rules out a renewed one, whose countdown starts afresh.
    if (now.code == shown.code && now.seconds < shown.seconds) break;
  }
  EXPECT_NE(state.access_panel.pairing_code.countdown, shown.countdown);
}

TEST_F(DeviceTest, ConcurrentSnapshotsChangesAndWaiters) {
  std::atomic<bool> stop{false};
  std::atomic<int> snapshots{0};
  std::atomic<int> wakes{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    // The readers take snapshots without pause while the main thread changes settings, checking
    // that the panel's toggle agrees with the access flag in the same snapshot.
    readers.emplace_back([&] {
      while (!stop.load()) {
        State s = device_->State();
        EXPECT_TRUE(s.mode == "lan" || s.mode == "relay");
        EXPECT_EQ(s.access_panel.allow_toggle.checked, s.allowed);
        (void)EncodeState(s);
        snapshots.fetch_add(1);
      }
    });
  }
  std::jthread waiter([&] {
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    std::uint64_t version = device_->Version();
    while (!stop.load() && !ctx.is_done()) {
      const std::uint64_t next = device_->WaitChange(ctx, version);
      // WaitChange can also return because the context ended, with the version unchanged, so a
      // wake counts only if the number grew.
      if (next > version) wakes.fetch_add(1);
      version = next;
    }
  });
  // The relay has to be set before the loop. Round 3 ends in relay mode and round 4 calls
  // Allow(true), which is refused in relay mode without a relay.
  ASSERT_TRUE(device_->SetRelay("wss://127.0.0.1:1"));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(device_->Allow(i % 2 == 0));
    ASSERT_TRUE(device_->SetMode(i % 3 == 0 ? "relay" : "lan"));
    device_->DisconnectPeer();
  }
  ASSERT_TRUE(device_->Allow(false));
  // The predicate ignores the state and reads the counter; WaitState is used for its bounded wait.
  EXPECT_TRUE(WaitState(*device_, [&](const State&) { return wakes.load() > 0; }));
  // The flag must be set before the joins. Clearing the vector joins the readers, while the waiter
  // may sit in WaitChange until the version moves or its 20-second context ends.
  stop = true;
  readers.clear();
  waiter.join();
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_FALSE(device_->State().allowed);
}

}  // namespace
}  // namespace tovix::desktop
