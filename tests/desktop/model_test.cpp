// The pure parts of the App's model: view models, sharing texts, the diagnostic log, the
// recent-device list and the settings files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/countdown.h"
#include "desktop/diag_log.h"
#include "desktop/recent.h"
#include "desktop/settings.h"
#include "desktop/state.h"
#include "protocol/errors.h"

namespace tovix::desktop {
namespace {

namespace fs = std::filesystem;

// A path that can't be opened gives an empty string, not an error, so a match with non-empty text
// also shows that the file exists. Binary mode keeps the bytes as they are on disk.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test a directory of its own. The process ID and the test name are both part of the
// path, so tests that run at the same time in separate processes don't share files.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tovix-desktop-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process IDs are reused, so a run that died early may have left a folder of the same name.
    // Tests here count directory entries and rely on missing files, so they must start empty.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // SettingsFiles takes the write permission away from the directory. Without it the entries
    // could not be unlinked, so it is given back before the removal.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// The state's own device ID; kOther stands for a partner. Repeating one letter gives the right
// length but not always a canonical ID, which is enough for the view models. The recent-list tests
// build theirs with Id().
const std::string kSelf = "t1-" + std::string(52, 'a');
const std::string kOther = "t1-" + std::string(52, 'b');

// The common starting point: LAN mode with access left off, no relay and no partner. Tests change
// the fields they are about and build the view models afterwards, because those are computed from
// the state as it stands at the call.
State Base() {
  State s;
  s.id = kSelf;
  s.mode = "lan";
  s.incoming.phase = "unconfigured";
  s.permission.mode = "approval";
  return s;
}

// ---- View models ----

TEST(ViewModels, RelaySummary) {
  // Blank entries are dropped before counting, so " , ," is the same as no relay. The number is
  // the list size less one: three addresses give +2. An active address equal to the first changes
  // nothing, while a later one takes over the summary and is marked as the backup in place of the
  // count. The tooltip keeps the whole list with its schemes.
  struct Case {
    std::string relay, active, summary, tooltip;
  } cases[] = {
      {"", "", "未配置", ""},
      {"   ", "", "未配置", ""},
      {" , ,", "", "未配置", ""},
      {"wss://a.example", "", "a.example", "wss://a.example"},
      {"wss://a.example, wss://b.example", "", "a.example（+1 备用）", "wss://a.example, wss://b.example"},
      {"wss://a.example, wss://b.example", "wss://a.example", "a.example（+1 备用）",
       "wss://a.example, wss://b.example"},
      {"wss://a.example, wss://b.example", "wss://b.example", "b.example（备用）",
       "wss://a.example, wss://b.example"},
      {"wss://a.example, wss://b.example, wss://c.example", "", "a.example（+2 备用）",
       "wss://a.example, wss://b.example, wss://c.example"},
  };
  for (const Case& c : cases) {
    auto [summary, tooltip] = relayDisplaySummary(c.relay, c.active);
    EXPECT_EQ(summary, c.summary) << c.relay << " / " << c.active;
    EXPECT_EQ(tooltip, c.tooltip) << c.relay;
  }
}

TEST(ViewModels, ConnectButton) {
  // An empty code means applying for access; anything else needs exactly eight ASCII digits, so
  // seven, nine or eight full-width digits disable the button. The caption follows the code even
  // while disabled. A running attempt overrides the rest: the button then cancels and stays
  // enabled with no ID and nothing configured.
  struct Case {
    bool configured, connecting;
    std::string id, code, text;
    bool enabled;
  } cases[] = {
      {true, false, kOther, "", "申请接入", true},
      {true, false, kOther, "12345678", "连接", true},
      {true, false, kOther, "00000001", "连接", true},
      {true, false, kOther, "1234567", "连接", false},
      {true, false, kOther, "123456789", "连接", false},
      {true, false, kOther, "１２３４５６７８", "连接", false},
      {true, false, "   ", "", "申请接入", false},
      {false, false, kOther, "", "申请接入", false},
      {false, true, "", "", "取消连接", true},
  };
  for (const Case& c : cases) {
    ControlVM vm = PartnerConnectButtonState(c.configured, c.connecting, c.id, c.code);
    EXPECT_TRUE(vm.visible);
    EXPECT_FALSE(vm.checked);
    EXPECT_TRUE(vm.hint.empty());
    EXPECT_EQ(vm.text, c.text) << c.code;
    EXPECT_EQ(vm.enabled, c.enabled) << c.id << " " << c.code;
  }
}

TEST(ViewModels, AccessPanelPhases) {
  // Text and tone are chosen separately: the cooldown detail turns the tone to warning but leaves
  // the text alone. A guest without a name is shown with a general word for partner, and the
  // starting text depends on the mode.
  struct Case {
    std::string mode, relay, phase, detail_code, guest, text, tone;
  } cases[] = {
      {"lan", "", "starting", "", "", "正在开启直连", "blue"},
      {"relay", "wss://r", "starting", "", "", "正在连接中继", "blue"},
      {"lan", "", "available", "", "", "等待接入", "blue"},
      {"lan", "", "available", "cooldown", "", "等待接入", "warning"},
      {"lan", "", "connected", "", "书房电脑", "书房电脑 已接入", "green"},
      {"lan", "", "connected", "", "", "伙伴已接入", "green"},
      {"lan", "", "awaiting-connection", "", "", "有接入申请", "blue"},
      {"lan", "", "unconfigured", "", "", "接入已关闭", "muted"},
  };
  for (const Case& c : cases) {
    State s = Base();
    // With access off the phase line is hidden, as AccessPanelOffAndGuestConnected checks, so the
    // visibility check below needs it on.
    s.allowed = true;
    s.mode = c.mode;
    s.relay = c.relay;
    s.incoming.phase = c.phase;
    s.incoming.detail_code = c.detail_code;
    s.incoming.device.name = c.guest;
    AccessPanelVM vm = BuildAccessPanelVM(s);
    EXPECT_TRUE(vm.phase.visible);
    EXPECT_EQ(vm.phase.text, c.text) << c.phase;
    EXPECT_EQ(vm.phase.tone, c.tone) << c.phase;
  }
}

TEST(ViewModels, AccessPanelWaitingForAPartner) {
  State s = Base();
  s.allowed = true;
  s.incoming.phase = "available";
  s.incoming.address = "192.168.1.5:4000";
  s.incoming.code = "01234567";
  s.incoming.seconds = 300;
  // Just the single approval field is filled and the approvals list stays empty. The panel must
  // still produce a queue with one entry, and count and caption must agree with it.
  s.incoming.approval = host::Approval{.id = 7, .kind = "run", .text = "ls"};
  AccessPanelVM vm = BuildAccessPanelVM(s);
  EXPECT_TRUE(vm.allow_toggle.enabled);
  EXPECT_TRUE(vm.allow_toggle.checked);
  EXPECT_EQ(vm.allow_toggle.text, "允许接入");
  EXPECT_TRUE(vm.copy_connection.visible && vm.copy_connection.enabled);
  EXPECT_EQ(vm.copy_connection.hint, "复制设备 ID、连接方式和当前连接码");
  EXPECT_FALSE(vm.disconnect_guest.visible);
  EXPECT_TRUE(vm.pairing_code.visible && vm.pairing_code.copy_button.enabled);
  EXPECT_EQ(vm.pairing_code.countdown, "5:00");
  EXPECT_EQ(vm.pairing_code.copy_button.text, "复制码");
  EXPECT_TRUE(vm.direct_address.visible);
  EXPECT_EQ(vm.direct_address.address, "192.168.1.5:4000");
  ASSERT_EQ(vm.pending.queue.size(), 1u);
  EXPECT_EQ(vm.pending.count, 1);
  EXPECT_EQ(vm.pending.text, "待批准（1）");
  EXPECT_EQ(vm.pending.button_text, "查看请求…");
  // While access is on, the ID and the permission can't be changed. The hint of a disabled button
  // gives the reason, and the hint of the same button when enabled gives its purpose; the next
  // test checks that second form.
  EXPECT_FALSE(vm.rotate_id.enabled);
  EXPECT_EQ(vm.rotate_id.hint, "请先断开连接并关闭「允许接入」");
  EXPECT_FALSE(vm.permission.edit_button.enabled);
  EXPECT_EQ(vm.permission.edit_button.hint, "关闭「允许接入」后可以修改");
  EXPECT_EQ(vm.permission.mode_title, "请求批准");

  // The countdown is minutes, unpadded, and seconds padded to two digits: 300 gives 5:00, 59 gives
  // 0:59 and 7 gives 0:07.
  s.incoming.seconds = 59;
  EXPECT_EQ(BuildAccessPanelVM(s).pairing_code.countdown, "0:59");
  s.incoming.seconds = 7;
  EXPECT_EQ(BuildAccessPanelVM(s).pairing_code.countdown, "0:07");
  // Address and code are still set here, so the button must follow the phase and not merely the
  // presence of something to copy.
  s.incoming.phase = "starting";
  vm = BuildAccessPanelVM(s);
  EXPECT_FALSE(vm.copy_connection.enabled);
  EXPECT_EQ(vm.copy_connection.hint, "本设备进入「等待接入」后即可复制连接信息");
}

TEST(ViewModels, AccessPanelOffAndGuestConnected) {
  State s = Base();
  // Assigning the whole permission resets fields not named here. The workspace mode is the one
  // that carries a directory, so the panel must show the directory row even while access is off.
  s.permission = {.mode = "workspace", .directory = "/srv/share"};
  AccessPanelVM off = BuildAccessPanelVM(s);
  // One true flag makes the joined condition true, so this demands that the whole incoming section
  // is hidden.
  EXPECT_FALSE(off.incoming_visible || off.phase.visible || off.copy_connection.visible ||
               off.pairing_code.visible || off.pending.visible);
  EXPECT_TRUE(off.rotate_id.enabled);
  EXPECT_EQ(off.rotate_id.hint, "生成新的设备 ID");
  EXPECT_EQ(off.permission.mode_title, "完全访问 · 指定目录");
  EXPECT_TRUE(off.permission.directory_visible);
  EXPECT_EQ(off.permission.edit_button.hint, "设置伙伴设备的操作权限");
  EXPECT_TRUE(off.copy_id.enabled);

  // The address is filled in on purpose: that its row is hidden then comes from the connected
  // phase and not from an empty value.
  s.allowed = true;
  s.incoming.phase = "connected";
  s.incoming.address = "192.168.1.5:4000";
  AccessPanelVM on = BuildAccessPanelVM(s);
  EXPECT_TRUE(on.disconnect_guest.visible && on.disconnect_guest.enabled);
  EXPECT_FALSE(on.copy_connection.visible);
  EXPECT_FALSE(on.direct_address.visible);  // hidden while a guest is busy
  ConnectionBarVM bar = BuildConnectionBarVM(s);
  // With a guest connected, a change of mode or relay would pull the connection away, so both
  // controls are locked.
  EXPECT_FALSE(bar.mode_enabled);
  EXPECT_FALSE(bar.relay_apply_enabled);
}

TEST(ViewModels, RelayModeWithoutRelay) {
  State s = Base();
  s.mode = "relay";
  AccessPanelVM access = BuildAccessPanelVM(s);
  // Relay mode with no address blocks both directions: access can't be switched on, and the
  // partner panel reports itself as not configured. That flag is handed on to the connect button,
  // which must be disabled although the partner ID is filled in.
  EXPECT_FALSE(access.allow_toggle.enabled);
  EXPECT_EQ(access.allow_toggle.hint, "请先设置公网中继");
  PartnerPanelVM partner = BuildPartnerPanelVM(s);
  EXPECT_FALSE(partner.configured);
  EXPECT_FALSE(PartnerConnectButtonState(partner.configured, false, kOther, "").enabled);
  ConnectionBarVM bar = BuildConnectionBarVM(s);
  EXPECT_TRUE(bar.relay_bar_visible);
  EXPECT_EQ(bar.relay_summary, "未配置");
  // Searching backwards from position 0 can match at the start only, so this is a prefix test.
  EXPECT_EQ(bar.relay_placeholder.rfind("https://", 0), 0u);
  EXPECT_TRUE(bar.relay_placeholder.ends_with("（主备逗号分隔）"));
}

TEST(ViewModels, ConnectionBarLiveButton) {
  State s = Base();
  EXPECT_EQ(BuildConnectionBarVM(s).live_button.text, "实时");
  EXPECT_FALSE(BuildConnectionBarVM(s).live_button.checked);
  // The caption gets a number when calls are active, and the checked look follows the same count.
  // Activity alone does not lock the mode selector, as the last check shows.
  s.activity.active = 3;
  ConnectionBarVM bar = BuildConnectionBarVM(s);
  EXPECT_EQ(bar.live_button.text, "实时（3）");
  EXPECT_TRUE(bar.live_button.checked && bar.live_button.visible && bar.live_button.enabled);
  EXPECT_TRUE(bar.mode_enabled);
}

TEST(ViewModels, PartnerPanel) {
  // The badge text is filled in for each phase but is visible when connected only, so the table
  // lists it for idle rows too. An empty mode leaves out the suffix. A message replaces the
  // default text while connecting. Of the error codes here, upgrade_required and rate_limited give
  // the warning tone, while peer_offline stays muted.
  struct Case {
    std::string phase, mode, message, code, badge, detail, tone;
    bool detail_visible;
  } cases[] = {
      {"idle", "", "", "", "已连接", "", "muted", false},
      {"connecting", "relay", "", "", "已连接 · 公网中继", "正在连接 · 公网中继", "muted", true},
      {"connecting", "lan", "正在查找", "", "已连接 · 局域网直连", "正在查找", "muted", true},
      {"idle", "relay", "需要升级", "upgrade_required", "已连接 · 公网中继", "需要升级", "warning", true},
      {"idle", "relay", "太频繁", "rate_limited", "已连接 · 公网中继", "太频繁", "warning", true},
      {"idle", "relay", "离线", "peer_offline", "已连接 · 公网中继", "离线", "muted", true},
      {"connected", "lan", "", "", "已连接 · 局域网直连", "", "muted", false},
  };
  for (const Case& c : cases) {
    State s = Base();
    s.outgoing.phase = c.phase;
    s.outgoing.mode = c.mode;
    s.outgoing.message = c.message;
    s.outgoing.error_code = c.code;
    PartnerPanelVM vm = BuildPartnerPanelVM(s);
    EXPECT_EQ(vm.status_badge.text, c.badge) << c.phase << c.mode;
    EXPECT_EQ(vm.status_badge.visible, c.phase == "connected");
    EXPECT_EQ(vm.detail.text, c.detail) << c.phase;
    EXPECT_EQ(vm.detail.visible, c.detail_visible) << c.phase << c.message;
    EXPECT_EQ(vm.detail.code, c.code);
    EXPECT_EQ(vm.detail_tone, c.tone) << c.code;
    EXPECT_EQ(vm.inputs_enabled, c.phase != "connecting");
    EXPECT_EQ(vm.cancel_button.visible, c.phase == "connecting");
    EXPECT_EQ(vm.disconnect_button.visible, c.phase == "connected");
  }

  State s = Base();
  // The designated initialisers reset the fields they don't name, so no message or error is
  // carried into the connected state. The waiting count comes from the activity, not from the
  // connection.
  s.outgoing = {.phase = "connected", .name = "客厅", .peer_version = "1.0.1", .mode = "relay",
                .permission = "all"};
  s.activity.waiting = 2;
  PartnerPanelVM vm = BuildPartnerPanelVM(s);
  EXPECT_EQ(vm.peer_name, "客厅");
  EXPECT_EQ(vm.peer_permission, "完全访问 · 所有目录");
  EXPECT_EQ(vm.peer_version_text, "版本 1.0.1");
  EXPECT_EQ(vm.waiting_approval.text, "等待伙伴批准（2）");
  EXPECT_TRUE(vm.copy_instructions.visible && vm.copy_instructions.enabled);
  EXPECT_EQ(vm.copy_instructions.text, "复制操作说明");
}

TEST(ViewModels, RecentButtonNeedsAnotherDevice) {
  State s = Base();
  // Three ways to have nothing to choose from or no right to choose: no list at all, a list that
  // holds just this device, and a connection attempt in progress. The device's own ID does not
  // count as a choice.
  EXPECT_FALSE(BuildPartnerPanelVM(s).recent_enabled);
  s.recent = std::make_shared<const RecentDevices>(RecentDevices{{{kSelf, "我"}}, ""});
  EXPECT_FALSE(BuildPartnerPanelVM(s).recent_enabled);
  s.recent = std::make_shared<const RecentDevices>(RecentDevices{{{kSelf, "我"}, {kOther, "他"}}, ""});
  EXPECT_TRUE(BuildPartnerPanelVM(s).recent_enabled);
  s.outgoing.phase = "connecting";
  EXPECT_FALSE(BuildPartnerPanelVM(s).recent_enabled);
}

TEST(ViewModels, StateEquality) {
  State a = Base();
  a.recent = std::make_shared<const RecentDevices>(RecentDevices{{{kOther, "他"}}, ""});
  State b = a;
  EXPECT_TRUE(a.Equal(b));
  // Equal compares the recent list by pointer, so a new snapshot counts as a change even with
  // equal content. That fits RecentList, which keeps the same pointer when nothing changed.
  b.recent = std::make_shared<const RecentDevices>(*a.recent);  // same content, new object
  EXPECT_FALSE(a.Equal(b));
  b = a;
  b.incoming.approvals.push_back(host::Approval{.id = 1, .device = {.id = "x", .name = "n"}});
  EXPECT_FALSE(a.Equal(b));
  // Copying the approvals first leaves the nested device name as the sole difference, so the
  // comparison must reach into the entries.
  a.incoming.approvals = b.incoming.approvals;
  a.incoming.approvals[0].device.name = "m";
  EXPECT_FALSE(a.Equal(b));
  a = b;
  b.local_review = LocalReview{.id = 1, .title = "t"};
  EXPECT_FALSE(a.Equal(b));
  // Built separately from the one in b, so equality here proves that local_review is compared by
  // value, unlike the recent list.
  a.local_review = LocalReview{.id = 1, .title = "t"};
  EXPECT_TRUE(a.Equal(b));
  a.update.progress = 5;
  EXPECT_FALSE(a.Equal(b));
}

TEST(ViewModels, StateJsonKeysAndRoundTrip) {
  State s = Base();
  s.version = "1.0.1";
  s.allowed = true;
  s.incoming.phase = "available";
  s.incoming.code = "12345678";
  // The panels are computed from the fields at this moment, so they must be built after those are
  // set. Built earlier, they would encode an outdated phase and code.
  s.connection_bar = BuildConnectionBarVM(s);
  s.access_panel = BuildAccessPanelVM(s);
  s.partner_panel = BuildPartnerPanelVM(s);
  const std::string json = EncodeState(s);
  // Keys are camelCase in the JSON. The update entry checks a whole default object, which shows
  // that its empty fields are left out and not written as zero or empty text.
  for (const char* key : {"\"connectionBar\":", "\"accessPanel\":", "\"partnerPanel\":",
                          "\"update\":{\"enabled\":false,\"phase\":\"idle\"}", "\"incoming\":",
                          "\"relayPlaceholder\":", "\"buttonText\":\"查看请求…\"", "\"deviceId\":"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key << "\n" << json;
  }
  Result<boost::json::value> top = ParseJson(json);
  ASSERT_TRUE(top);
  // Unset values must be missing, not null. The text is parsed and the top object is asked,
  // because a plain search could find the same key inside a nested object.
  for (const char* absent : {"recent", "localReview", "message"}) {
    EXPECT_FALSE(top->as_object().contains(absent)) << absent;
  }
  Result<State> back = DecodeJson<State>(json);
  ASSERT_TRUE(back) << back.error().text();
  // This can hold because recent is null on both sides. A decoded list would be a new object, and
  // Equal compares that field by pointer.
  EXPECT_TRUE(back->Equal(s));
}

// ---- Sharing texts ----

TEST(Sharing, ConnectionInfo) {
  State relay = Base();
  relay.mode = "relay";
  relay.relay = "wss://a.example, wss://b.example";
  relay.allowed = true;
  relay.incoming.phase = "available";
  relay.incoming.code = "01234567";
  // With a code set, the text has a line for it and explains that it works once. The LAN state
  // below has no code, so that line goes and the closing sentence tells the partner to leave the
  // field blank and ask for approval.
  EXPECT_EQ(*relay.ConnectionInfo(),
            "tovix 连接信息\n连接方式：公网中继\n伙伴设备 ID：" + kSelf +
                "\n中继地址：https://a.example, wss://b.example\n连接码：01234567\n\n打开 tovix，"
                "选择上述连接方式并填入信息。点「连接」。连接码只可用一次，会自动轮换；若已失效，可留空并点「申请接入」，等我批准。");

  State lan = Base();
  lan.allowed = true;
  lan.incoming.phase = "available";
  lan.incoming.address = "192.168.1.5:4000";
  EXPECT_EQ(*lan.ConnectionInfo(),
            "tovix 连接信息\n连接方式：局域网直连\n伙伴设备 ID：" + kSelf +
                "\n直连地址：192.168.1.5:4000\n\n在同一局域网内打开 tovix，"
                "选择上述连接方式并填入信息。连接码留空，点「申请接入」，等我批准。");

  // The address is still set, so the phase alone must refuse. The check and the text function have
  // to agree, and the error text is the same one the disabled copy button shows as its hint.
  lan.incoming.phase = "starting";
  EXPECT_FALSE(lan.CanCopyConnectionInfo());
  Result<std::string> refused = lan.ConnectionInfo();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "本设备进入「等待接入」后即可复制连接信息");
  lan.incoming.phase = "available";
  // The reverse case: the right phase, but in LAN mode a partner can't connect without the
  // address.
  lan.incoming.address.clear();
  EXPECT_FALSE(lan.CanCopyConnectionInfo());
}

TEST(Sharing, MCPConfig) {
  // The flag picks the format: true gives JSON, false gives TOML.
  EXPECT_EQ(MCPConfig("/opt/tovix/tovix", true),
            "{\n  \"mcpServers\": {\n    \"tovix\": {\n      \"command\": \"/opt/tovix/tovix\",\n"
            "      \"args\": [\"mcp\"]\n    }\n  }\n}\n");
  EXPECT_EQ(MCPConfig("/opt/tovix/tovix", false),
            "[mcp_servers.tovix]\ncommand = \"/opt/tovix/tovix\"\nargs = [\"mcp\"]\n"
            "tool_timeout_sec = 150\n");
  const std::string odd = "C:\\Tools\\a&b\\tovix.exe";
  for (bool json : {true, false}) {
    const std::string text = MCPConfig(odd, json);
    EXPECT_NE(text.find("\"C:\\\\Tools\\\\a\\u0026b\\\\tovix.exe\""), std::string::npos) << text;
  }
  // The literal is split because "\x7fb" would be read as one longer hex escape. TOML does not
  // allow a raw DEL in a basic string, so it must be escaped.
  EXPECT_NE(MCPConfig("/a\x7f" "b", false).find("\"/a\\u007Fb\""), std::string::npos);
}

// ---- Diagnostic log ----

TEST_F(TempDir, DiagLogRotatesBeforeTheLimit) {
  const std::string path = (dir_ / "logs" / "tovix.log").string();
  auto writer = RotatingLogWriter::Open(path, 1000);
  ASSERT_TRUE(writer);
  // 948 bytes plus the next 100 would make 1048, over the limit of 1000. The writer must move the
  // old file aside first, so that no record is split and the file never passes the limit with this
  // write.
  const std::string old(948, 'o');
  ASSERT_TRUE((*writer)->Write(old));
  const std::string record(100, 'n');
  ASSERT_TRUE((*writer)->Write(record));
  EXPECT_EQ(ReadAll(path + ".1"), old);
  EXPECT_EQ(ReadAll(path), record);
  // A record larger than the limit goes whole into a fresh file.
  const std::string huge(1500, 'h');
  // 100 + 1500 is over the limit too, so the file rotates again and the earlier content of the .1
  // file is replaced.
  ASSERT_TRUE((*writer)->Write(huge));
  EXPECT_EQ(ReadAll(path), huge);
  EXPECT_EQ(ReadAll(path + ".1"), record);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE((*writer)->Close());
  // A closed writer reports an error instead of opening the file again.
  EXPECT_FALSE((*writer)->Write("x"));

  // Reopening continues the size of the file that is there.
  auto again = RotatingLogWriter::Open(path, 1600);
  ASSERT_TRUE(again);
  // The file already holds 1500 bytes, and 1500 + 200 passes 1600. A writer that started counting
  // from zero would append here and leave the .1 file as it was.
  ASSERT_TRUE((*again)->Write(std::string(200, 'z')));
  EXPECT_EQ(ReadAll(path + ".1"), huge);
}

TEST_F(TempDir, DiagLogRecords) {
  // The clock is passed in, fixed at a quarter of a second past a whole second, so the expected
  // lines can be written out in full.
  auto log = DiagLogger::Open(dir_.string(), kDiagLogLimit, [] {
    return TimePoint(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250));
  });
  ASSERT_TRUE(log->writing());
  const std::string target = "t1-" + std::string(52, 'q');
  // Attributes keep their order and their types: booleans and numbers are written without quotes.
  // Device IDs are cut to the prefix and five characters, so the full ID does not reach the log.
  // An error without a code gives an empty error_code.
  log->Warn("connect_failed", {{"mode", "relay"},
                               {"target_id", target},
                               {"via_code", true},
                               {"duration_ms", std::int64_t{12}},
                               {"error_code", errCodeAttr(Error("plain"))},
                               {"error", "plain"}});
  // "t1-abc" is shorter than the cut and stays whole, while the long ID becomes "t1-qqqqq".
  log->Info("identity_rotated", {{"old_device_id", "t1-abc"}, {"new_device_id", target}});
  log->Close();
  log->Info("device_closed", {{"device_id", target}});  // after Close: dropped
  const std::string text = ReadAll(dir_ / "logs" / "tovix.log");
  const std::string time = FormatRfc3339(TimePoint(std::chrono::seconds(1'700'000'000) +
                                                   std::chrono::milliseconds(250)));
  EXPECT_EQ(text, "{\"time\":\"" + time +
                      "\",\"level\":\"WARN\",\"msg\":\"connect_failed\",\"mode\":\"relay\","
                      "\"target_id\":\"t1-qqqqq\",\"via_code\":true,\"duration_ms\":12,"
                      "\"error_code\":\"\",\"error\":\"plain\"}\n"
                      "{\"time\":\"" + time +
                      "\",\"level\":\"INFO\",\"msg\":\"identity_rotated\",\"old_device_id\":"
                      "\"t1-abc\",\"new_device_id\":\"t1-qqqqq\"}\n");
  // The code is found through the wrapping error, so adding context with %w does not lose it.
  EXPECT_EQ(errCodeAttr(Errorf("wrapped: %w", Error("x").WithCode("peer_offline"))), "peer_offline");
}

TEST_F(TempDir, DiagLogWithoutAFileDropsRecords) {
  // A plain file takes the name of the log folder, so the folder can't be created. Open must still
  // return a usable logger, and the calls below must simply return.
  std::ofstream(dir_ / "logs") << "a file where the folder should be";
  auto log = DiagLogger::Open(dir_.string());
  EXPECT_FALSE(log->writing());
  log->Info("device_started");
  log->Close();
}

// ---- Recent devices ----

// A canonical device ID (the last base32 digit carries one bit only).
std::string Id(char c) { return "t1-" + std::string(51, c) + "a"; }

TEST_F(TempDir, RecentRemember) {
  auto list = RecentList::Load(dir_.string());
  // No file means a null snapshot, not an empty list.
  EXPECT_EQ(list->snapshot(), nullptr);
  for (char c : {'a', 'b', 'c', 'd', 'e'}) list->remember(Id(c), std::string(1, c));
  // Each new partner goes to the front, so the order is now e, d, c, b, a. The pointer is kept to
  // see later whether the snapshot was replaced.
  auto before = list->snapshot();
  ASSERT_EQ(before->items.size(), 5u);
  EXPECT_EQ(before->items[0].id, Id('e'));

  // The same first partner with the same name writes nothing.
  fs::remove(dir_ / "recent-devices.json");
  list->remember(Id('e'), "e");
  EXPECT_EQ(list->snapshot(), before);
  EXPECT_FALSE(fs::exists(dir_ / "recent-devices.json"));
  // A new name rewrites; the fifth moves to the front, the others keep their order.
  list->remember(Id('e'), "E");
  list->remember(Id('a'), "a");
  std::vector<std::string> order;
  for (const auto& item : list->snapshot()->items) order.push_back(item.name);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "E", "d", "c", "b"}));
  // The file holds the bare array of items and a newline; the error text is part of the snapshot
  // but is not saved.
  EXPECT_EQ(ReadAll(dir_ / "recent-devices.json"),
            EncodeJson(list->snapshot()->items) + "\n");

  // Adds f to t, fifteen names to the five present, which reaches exactly 20 with nothing dropped.
  // The oldest is then b, so the next new partner pushes out b and leaves c last.
  for (char c = 'f'; c < 'f' + 15; ++c) list->remember(Id(c), std::string(1, c));
  EXPECT_EQ(list->snapshot()->items.size(), 20u);
  EXPECT_EQ(list->snapshot()->items.back().name, "b");
  list->remember(Id('v'), "new");  // with 20 entries, a new partner pushes out the oldest
  EXPECT_EQ(list->snapshot()->items.size(), 20u);
  EXPECT_EQ(list->snapshot()->items.front().name, "new");
  EXPECT_EQ(list->snapshot()->items.back().name, "c");

  auto reloaded = RecentList::Load(dir_.string());
  EXPECT_EQ(reloaded->snapshot()->items, list->snapshot()->items);
}

TEST_F(TempDir, RecentSaveFailureKeepsTheListAndClearsLater) {
  auto list = RecentList::Load(dir_.string());
  // Made after Load, so that loading still finds nothing. A file can't be renamed over a
  // directory, even by root, so this failure does not depend on who runs the test.
  fs::create_directory(dir_ / "recent-devices.json");  // the file cannot be replaced
  // The new entry stays in memory although it could not be saved, and the failure is reported
  // through the snapshot.
  list->remember(Id('a'), "a");
  ASSERT_NE(list->snapshot(), nullptr);
  EXPECT_EQ(list->snapshot()->items.size(), 1u);
  EXPECT_EQ(list->snapshot()->error, "无法保存最近设备");
  fs::remove(dir_ / "recent-devices.json");
  list->remember(Id('a'), "a");  // same list, but the error forbids the short cut
  EXPECT_EQ(list->snapshot()->error, "");
  EXPECT_TRUE(fs::exists(dir_ / "recent-devices.json"));
}

TEST_F(TempDir, RecentLoad) {
  std::string entries = "[";
  // The first four entries try the filters: spaces around an ID are trimmed, a repeated ID loses
  // to the first one, and an empty name or a malformed ID drops the entry.
  entries += "{\"id\":\"  " + Id('a') + "  \",\"name\":\"a\"},";
  entries += "{\"id\":\"" + Id('a') + "\",\"name\":\"dup\"},";
  entries += "{\"id\":\"" + Id('b') + "\",\"name\":\"\"},";
  entries += "{\"id\":\"bad\",\"name\":\"x\"},";
  // Adds c to z, 24 entries. With a that makes 25 usable ones, which must be cut to 20, keeping
  // the front of the list.
  for (char c = 'c'; c < 'c' + 24; ++c) {
    entries += "{\"id\":\"" + Id(c) + "\",\"name\":\"" + std::string(1, c) + "\"},";
  }
  // Turns the last comma into the closing bracket, which makes the text valid JSON.
  entries.back() = ']';
  std::ofstream(dir_ / "recent-devices.json") << entries;
  auto list = RecentList::Load(dir_.string());
  ASSERT_NE(list->snapshot(), nullptr);
  EXPECT_EQ(list->snapshot()->items.size(), 20u);
  EXPECT_EQ(list->snapshot()->items[0].id, Id('a'));
  EXPECT_EQ(list->snapshot()->items[0].name, "a");
  // The entry after a is c, so the three rejected ones left no gap.
  EXPECT_EQ(list->snapshot()->items[1].id, Id('c'));

  // An object, text that is not JSON, and null are each reported as unreadable, with an empty list
  // beside the error.
  for (const char* broken : {"{\"items\":[]}", "not json", "null"}) {
    std::ofstream(dir_ / "recent-devices.json", std::ios::trunc) << broken;
    auto bad = RecentList::Load(dir_.string());
    ASSERT_NE(bad->snapshot(), nullptr) << broken;
    EXPECT_EQ(bad->snapshot()->error, "无法读取最近设备");
    EXPECT_TRUE(bad->snapshot()->items.empty());
  }
  std::ofstream(dir_ / "recent-devices.json", std::ios::trunc) << "[{\"id\":\"bad\",\"name\":\"x\"}]";
  // A proper array whose entries are all rejected is no read error; the result is the same as with
  // no file.
  EXPECT_EQ(RecentList::Load(dir_.string())->snapshot(), nullptr);
}

// ---- Settings files ----

TEST_F(TempDir, SettingsFiles) {
  ASSERT_TRUE(saveSetting(dir_.string(), "mode", "relay"));
  EXPECT_EQ(ReadAll(dir_ / "mode"), "relay\n");
  EXPECT_EQ(fs::status(dir_ / "mode").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A failed write leaves the old file as it was and no temporary file behind.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {
    EXPECT_FALSE(saveSetting(dir_.string(), "mode", "lan"));
    EXPECT_EQ(ReadAll(dir_ / "mode"), "relay\n");
  }
  // The steps below create and remove files here, so write permission must come back first.
  fs::permissions(dir_, fs::perms::owner_all);
  // The single entry is the mode file itself; a leftover temporary file would make this two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // The value must match exactly in lower case, after whitespace and line ends around it are
  // trimmed. Anything else falls back to lan, and so does a missing file.
  struct Case {
    const char* content;
    std::string mode;
  } modes[] = {{"relay\n", "relay"}, {"Relay", "lan"}, {"relay x", "lan"}, {" relay \r\n", "relay"}};
  for (const Case& c : modes) {
    std::ofstream(dir_ / "mode", std::ios::trunc) << c.content;
    EXPECT_EQ(loadMode(dir_.string()), c.mode) << c.content;
  }
  fs::remove(dir_ / "mode");
  EXPECT_EQ(loadMode(dir_.string()), "lan");

  // The default applies when there is no file. A file that exists wins, even if blank, and then
  // gives an empty address.
  EXPECT_EQ(loadRelay(dir_.string(), "wss://default.example"), "wss://default.example");
  std::ofstream(dir_ / "relay.url") << "\n";
  EXPECT_EQ(loadRelay(dir_.string(), "wss://default.example"), "");
  // Shows the clean-up of a list: the scheme is matched without regard to case and becomes wss,
  // the trailing slash goes, and a semicolon separates entries as a comma does.
  std::ofstream(dir_ / "relay.url", std::ios::trunc) << "HTTPS://a.example/x/;wss://b.example\n";
  EXPECT_EQ(loadRelay(dir_.string(), ""), "wss://a.example/x, wss://b.example");
  std::ofstream(dir_ / "relay.url", std::ios::trunc) << "ftp://nope";
  // An address with an unsupported scheme gives an empty result and does not bring back the
  // default.
  EXPECT_EQ(loadRelay(dir_.string(), "wss://default.example"), "");

  // A directory belongs to the workspace mode and must be absolute. A relative path, a directory
  // beside another mode, an unknown mode or damaged text all fall back to approval with no
  // directory, so a bad file does not grant full access.
  struct PermissionCase {
    const char* content;
    std::string mode, directory;
  } permissions[] = {
      {"{\"mode\":\"all\"}", "all", ""},
      {"{\"mode\":\"workspace\",\"directory\":\"/srv/x\"}", "workspace", "/srv/x"},
      {"{\"mode\":\"workspace\",\"directory\":\"relative\"}", "approval", ""},
      {"{\"mode\":\"all\",\"directory\":\"/srv\"}", "approval", ""},
      {"{\"mode\":\"root\"}", "approval", ""},
      {"garbage", "approval", ""},
  };
  for (const PermissionCase& c : permissions) {
    std::ofstream(dir_ / "permission.json", std::ios::trunc) << c.content;
    host::Permission p = loadPermission(dir_.string());
    EXPECT_EQ(p.mode, c.mode) << c.content;
    EXPECT_EQ(p.directory, c.directory) << c.content;
  }
}

}  // namespace
}  // namespace tovix::desktop

namespace tovix::desktop {
namespace {

// Samples a countdown that steps once a second toward `ends`, shown as whole seconds
// rounded up.
void Sample(CountdownTracker& tracker, CountdownTracker::TimePoint now,
            CountdownTracker::TimePoint ends, const std::string& what = "code") {
  // At the end nothing is on display any more, which the tracker is told with an empty name and
  // zero.
  if (now >= ends) return tracker.Sample(now, "", 0);
  // Rounding up means that 29.4 s left is shown as 30, and the number changes exactly when the
  // time left reaches a whole second.
  tracker.Sample(now, what, std::chrono::ceil<std::chrono::seconds>(ends - now).count());
}

TEST(CountdownTracker, FindsEachStepWithFewSamples) {
  using std::chrono::milliseconds;
  const CountdownTracker::TimePoint start{std::chrono::hours(1)};
  // The phase is how far the steps lie from the whole seconds of the start time. Zero puts a step
  // right on the first sample, and 1 and 999 ms put it just after and just before one.
  for (const milliseconds phase : {milliseconds(0), milliseconds(1), milliseconds(333),
                                   milliseconds(999)}) {
    CountdownTracker tracker;
    EXPECT_FALSE(tracker.Next()) << "nothing shown yet";
    const CountdownTracker::TimePoint ends = start + std::chrono::seconds(30) + phase;
    CountdownTracker::TimePoint now = start;
    Sample(tracker, now, ends);
    int samples = 1;
    // Follows the countdown for 20 s: every step is seen within the precision, and after
    // the first step one sample a step is enough.
    while (now < start + std::chrono::seconds(20)) {
      ASSERT_TRUE(tracker.Next());
      const CountdownTracker::TimePoint next = *tracker.Next();
      // A wake time that did not move forward would leave this loop, and a real timer, spinning in
      // place.
      ASSERT_GT(next, now);
      // The step after `now` (the countdown steps at ends - k seconds).
      const auto to_step = (ends - now) % std::chrono::seconds(1);
      // A remainder of zero means that now is itself a step, so the next one is a full second
      // away. With a phase of 333 ms the first step is 333 ms after the start. Both branches are
      // converted to nanoseconds to give the expression one type.
      const CountdownTracker::TimePoint step =
          now + (to_step == to_step.zero() ? std::chrono::nanoseconds(std::chrono::seconds(1))
                                           : std::chrono::nanoseconds(to_step));
      ASSERT_LE(next, step + CountdownTracker::kStepPrecision + milliseconds(1))
          << "a step would be shown late; phase " << phase.count();
      now = next;
      Sample(tracker, now, ends);
      ++samples;
    }
    // The bound is one sample for each of the 20 steps, plus one search through a single second in
    // strides of the precision, plus two to spare. Polling at that stride for the whole 20 s would
    // far exceed it.
    EXPECT_LE(samples, 20 + 1000 / CountdownTracker::kStepPrecision.count() + 2)
        << "phase " << phase.count();
  }
}

TEST(CountdownTracker, NothingShownMeansNoWakeAndARestartIsFollowed) {
  using std::chrono::milliseconds;
  const CountdownTracker::TimePoint t0{std::chrono::hours(2)};
  CountdownTracker tracker;
  tracker.Sample(t0, "old", 5);
  // The step fell somewhere in the 20 ms between the samples, so the following one is due by t0 +
  // 1020 ms. Waking one millisecond after that gives 1021.
  tracker.Sample(t0 + milliseconds(20), "old", 4);  // the step is found: next one a second on
  EXPECT_EQ(*tracker.Next(), t0 + milliseconds(1021));
  // A new code with another phase: its steps fall at t0 + 1.5 s, 2.5 s, ...
  const CountdownTracker::TimePoint ends = t0 + milliseconds(122500);
  // Goes on from the wake time planned for the old countdown. The changed name tells the tracker
  // that what it learned about the steps no longer holds.
  CountdownTracker::TimePoint now = *tracker.Next();
  // The count limit ends the test if the tracker moves on too slowly to reach 4 s.
  for (int i = 0; i < 200 && now < t0 + std::chrono::seconds(4); ++i) {
    Sample(tracker, now, ends);
    const CountdownTracker::TimePoint next = *tracker.Next();
    EXPECT_GT(next, now);
    now = next;
  }
  // Locked on the new phase: the first wake after t0 + 4 s is just after its step at 4.5 s.
  EXPECT_GT(now, t0 + milliseconds(4500));
  // 21 ms after the step is the same margin as in the 1021 ms above.
  EXPECT_LE(now, t0 + milliseconds(4521));

  // Once nothing is shown there is no wake time, so a caller can let its timer rest.
  tracker.Sample(now, "", 0);
  EXPECT_FALSE(tracker.Next());
}

}  // namespace
}  // namespace tovix::desktop
