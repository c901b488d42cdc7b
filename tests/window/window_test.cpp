// The main window and the approval dialog driven against real devices in temporary data
// directories (offscreen Qt platform; partners meet on loopback). Controls are found by
// object name; refreshes are run by the test instead of the timer, so every step is
// deterministic.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/change_counter.h"
#include "controller/connect.h"
#include "desktop/device_fixture.h"
#include "e2e/e2e_fixture.h"
#include "main_window.h"
#include "window/window_fixture.h"
#include "ssh/stream_posix.h"

// fontconfig keeps its font cache until the process ends; that is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace tovix::window {
namespace {

using namespace desktop::testing;
using namespace window::testing;

// Runs `act` on the approval dialog from inside its modal loop once it is shown.
void OnDialog(std::function<void(QDialog&)> act) {
  // Returns at once after arming a poll timer, so it must be called before the step that opens the
  // dialog. The cast is unchecked: ModalNamed compares the object name alone, so that name has to
  // belong to a QDialog.
  OnModal(ModalNamed(QStringLiteral("approvalDialog")),
          [act = std::move(act)](QWidget& w) { act(static_cast<QDialog&>(w)); });
}

// Holds one host device in a temporary directory and a window over it. The fixture shows the
// window but does not call Start, so tests call Refresh after a change they want to see drawn.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs the application object before the first widget is built. Later calls get the same
    // object back.
    App();
    dir_ = TestDir("host");
    auto device = OpenDevice(dir_);
    ASSERT_TRUE(device);
    device_ = std::move(*device);
    // Alerts land in a list instead of a message box, which would block the test. Tests end by
    // checking that the list is empty and print its text if it is not.
    Env env{.palette = MakePalette(false),
            .alert = [this](QWidget*, const QString&, const QString& text) { alerts_ << text; },
            .command_path = ""};
    // Both callbacks read the fixture when they are called, not now, so a test may set clock_ or
    // shared_ after the window exists. The window is given a reference to the device, which
    // therefore has to outlive it.
    window_ = std::make_unique<MainWindow>(
        *device_, WindowOptions{.env = env,
                                .period = 200ms,
                                .now = [this] { return clock_ != 0 ? clock_.load() : SystemMillis(); },
                                .choose_folder = [this](QWidget*) {
                                  return QString::fromStdString(shared_.string());
                                }});
    // A child widget reports isVisible() only while its window is shown, so the visibility checks
    // in the tests depend on this call.
    window_->show();
  }
  // The window goes first because it refers to the device, and the directory goes last, when the
  // device that works in it is gone. gtest runs this even after a failed assertion in SetUp, so
  // the pointers may be null here; resetting them is harmless.
  void TearDown() override {
    window_.reset();
    device_.reset();
    fs::remove_all(dir_);
    if (!shared_.empty()) fs::remove_all(shared_);
  }

  fs::path dir_;
  fs::path shared_;  // what the folder browser "chooses"
  std::unique_ptr<desktop::Device> device_;
  std::unique_ptr<MainWindow> window_;
  QStringList alerts_;
  // Milliseconds since the epoch, the same unit as SystemMillis and an approval's expires_at.
  // Changing it moves the time the window sees, not the time of the device.
  std::atomic<std::int64_t> clock_{0};  // 0: the system clock
};

TEST_F(WindowTest, IdleRefreshRedrawsNothingAndAllowShowsTheCode) {
  window_->Refresh();
  const desktop::State first = device_->State();
  EXPECT_EQ(Find<QLabel>(*window_, "deviceId")->text(), QString::fromStdString(first.id));
  EXPECT_FALSE(Find<QWidget>(*window_, "incoming")->isVisible());
  EXPECT_EQ(Find<QComboBox>(*window_, "mode")->accessibleName(), "连接方式");
  EXPECT_EQ(Find<QPushButton>(*window_, "connect")->text(), "申请接入");
  // One redraw so far: the first Refresh drew the snapshot, and showing the window did not count
  // as one.
  const std::uint64_t drawn = window_->Redraws();
  EXPECT_EQ(drawn, 1u);
  // The program icon comes once the window has been drawn.
  EXPECT_TRUE(Pump([&] { return !window_->windowIcon().isNull(); }));
  for (int i = 0; i < 3; ++i) window_->Refresh();
  EXPECT_EQ(window_->Redraws(), drawn) << "an unchanged snapshot redraws nothing";

  ASSERT_TRUE(device_->SetPermission("all", ""));
  // The permission changed the snapshot, so this refresh has to add exactly one redraw, from 1 to
  // 2.
  window_->Refresh();
  EXPECT_EQ(window_->Redraws(), drawn + 1);
  auto* allow = Find<QCheckBox>(*window_, "allow");
  ASSERT_TRUE(allow->isEnabled());
  // click() toggles the box and emits the signals of a real click; setChecked() would not emit
  // clicked.
  allow->click();  // what the user does
  desktop::State s;
  // The phase and the code are awaited together, because the checks below need a code to compare
  // and the phase alone does not promise one.
  ASSERT_TRUE(WaitState(*device_, [](const desktop::State& state) {
    return state.incoming.phase == "available" && !state.incoming.code.empty();
  }, &s)) << s.incoming.detail;
  window_->Refresh();
  // Taken again right after the refresh: the countdown moves on, so the snapshot from WaitState
  // could be older than the text the window has just drawn.
  s = device_->State();
  EXPECT_TRUE(allow->isChecked());
  EXPECT_TRUE(Find<QWidget>(*window_, "incoming")->isVisible());
  EXPECT_TRUE(Find<QWidget>(*window_, "codeRow")->isVisible());
  EXPECT_EQ(Find<QLabel>(*window_, "pairingCode")->text(),
            QString::fromStdString(s.access_panel.pairing_code.code));
  EXPECT_EQ(Find<QLabel>(*window_, "countdown")->text(),
            QString::fromStdString(s.access_panel.pairing_code.countdown));
  // The comparison above would also pass with two empty strings; this rules that out.
  EXPECT_FALSE(Find<QLabel>(*window_, "countdown")->text().isEmpty());
  EXPECT_EQ(Find<QLabel>(*window_, "phase")->text(), "等待接入");
  // The same blue that PaletteTest expects for a tone name without a colour of its own.
  EXPECT_EQ(Find<QLabel>(*window_, "phase")->palette().color(QPalette::WindowText),
            QColor(0x20, 0x56, 0xBD));
  EXPECT_TRUE(Find<QPushButton>(*window_, "copyConnection")->isEnabled());

  // "复制码" copies the code of a fresh snapshot.
  Find<QPushButton>(*window_, "copyCode")->click();
  // The expected value is read from the device again, not from s, because the button works on a
  // snapshot of its own.
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            QString::fromStdString(device_->State().access_panel.pairing_code.code));
  EXPECT_TRUE(alerts_.isEmpty()) << alerts_.join("\n").toStdString();
}

TEST_F(WindowTest, ModeSelectorShowsTheRelayBarAndEditor) {
  window_->Refresh();
  auto* mode = Find<QComboBox>(*window_, "mode");
  EXPECT_EQ(mode->currentIndex(), 0);
  // Relay mode with no relay configured opens the relay editor by itself.
  mode->setCurrentIndex(1);
  // The selector changes the device's mode; the bar and the editor follow when the window draws
  // the new snapshot.
  window_->Refresh();
  EXPECT_EQ(device_->State().mode, "relay");
  EXPECT_TRUE(Find<QWidget>(*window_, "relayBar")->isVisible());
  // Compared with the device's own relay list, so the check holds whether or not the test device
  // comes with a relay: an empty list means an open editor, a filled one a closed editor.
  EXPECT_EQ(Find<QWidget>(*window_, "relayEditor")->isVisible(), device_->State().relay.empty());
  mode->setCurrentIndex(0);
  window_->Refresh();
  EXPECT_EQ(device_->State().mode, "lan");
  EXPECT_FALSE(Find<QWidget>(*window_, "relayBar")->isVisible());
  EXPECT_TRUE(alerts_.isEmpty()) << alerts_.join("\n").toStdString();
}

TEST_F(WindowTest, PermissionEditorSavesAChosenDirectory) {
  window_->Refresh();
  shared_ = TestDir("shared");
  // canonical() fails on a path that does not exist, so the directory is created first. Resolving
  // links matters because the saved directory is compared with shared_ as path text further down.
  fs::create_directories(shared_);
  shared_ = fs::canonical(shared_);
  // Each flag starts at the opposite of what is expected, so the test fails if the dialog never
  // opens and the callback never runs.
  bool save_before = true, save_after = false;
  QString explanation;
  // The timer has to be running before the click on "editPermission", since that call does not
  // return until the editor closes. Its ticks are delivered by the editor's own modal loop.
  auto* poll = new QTimer();
  QObject::connect(poll, &QTimer::timeout, [&, poll] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || dialog->objectName() != "permissionEditor") return;
    // Stopped before anything is clicked, so a nested event loop cannot enter this callback a
    // second time. Deletion is deferred because the timer is still emitting the signal that runs
    // this code.
    poll->stop();
    poll->deleteLater();
    Find<QComboBox>(*dialog, "批准方式")->setCurrentIndex(1);
    Find<QComboBox>(*dialog, "目录范围")->setCurrentIndex(1);
    save_before = Find<QPushButton>(*dialog, "保存")->isEnabled();
    // Reaches choose_folder from SetUp, which answers with shared_ without opening a folder
    // dialog. Save is read before and after, to show that the chosen directory is what enables it.
    Find<QPushButton>(*dialog, "browse")->click();
    save_after = Find<QPushButton>(*dialog, "保存")->isEnabled();
    explanation = Find<QLabel>(*dialog, "explanation")->text();
    Find<QPushButton>(*dialog, "保存")->click();
    if (dialog->isVisible()) dialog->reject();  // the save failed: do not hang
  });
  poll->start(5);
  Find<QPushButton>(*window_, "editPermission")->click();  // returns when the editor closes
  EXPECT_FALSE(save_before) << "no directory chosen yet";
  EXPECT_TRUE(save_after);
  EXPECT_EQ(explanation, "伙伴可直接操作该目录中的文件。终端命令和远端 Codex 不可用。");
  const desktop::State s = device_->State();
  EXPECT_EQ(s.permission.mode, "workspace");
  EXPECT_EQ(fs::path(s.permission.directory), shared_);
  window_->Refresh();
  EXPECT_TRUE(Find<QWidget>(*window_, "directory")->isVisible());
  EXPECT_TRUE(alerts_.isEmpty()) << alerts_.join("\n").toStdString();
}

TEST_F(WindowTest, ConnectFromThePartnerCard) {
  ASSERT_TRUE(device_->SetPermission("all", ""));
  ASSERT_TRUE(device_->Allow(true));
  desktop::State host;
  // The partner needs the host's ID, code and address, so the snapshot is kept in host once a code
  // is there.
  ASSERT_TRUE(WaitState(*device_, [](const desktop::State& s) {
    return s.incoming.phase == "available" && !s.incoming.code.empty();
  }, &host)) << host.incoming.detail;

  const fs::path peer_dir = TestDir("peer");
  auto peer = OpenDevice(peer_dir, PeerOptions());
  ASSERT_TRUE(peer);
  {
    // The window lives in an inner block so that it is destroyed before the partner device is
    // closed and reset below. Its alerts go to the same list as those of the host's window.
    MainWindow window(**peer, WindowOptions{.env = Env{.palette = MakePalette(false),
                                                       .alert = [this](QWidget*, const QString&,
                                                                       const QString& text) {
                                                         alerts_ << text;
                                                       },
                                                       .command_path = ""}});
    window.show();
    window.Refresh();
    auto* connect = Find<QPushButton>(window, "connect");
    auto* id = Find<QLineEdit>(window, "partnerId");
    auto* code = Find<QLineEdit>(window, "partnerCode");
    auto* address = Find<QLineEdit>(window, "partnerAddress");
    EXPECT_EQ(id->accessibleName(), "伙伴设备 ID");
    EXPECT_EQ(code->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(address->isVisible());  // LAN mode
    id->setText(QString::fromStdString(host.id));
    code->setText(QString::fromStdString(host.incoming.code));
    address->setText(QString::fromStdString(host.incoming.address));
    // Asserted rather than expected: clicking a disabled button does nothing, and the wait for the
    // connection would then run until it gives up.
    ASSERT_TRUE(connect->isEnabled()) << connect->text().toStdString();
    connect->click();
    EXPECT_TRUE(code->text().isEmpty()) << "the code is not kept after use";
    desktop::State s;
    // The connection is made in the background after the click returns, so the device is polled
    // first and the window refreshed afterwards.
    ASSERT_TRUE(WaitState(**peer, [](const desktop::State& state) {
      return state.outgoing.phase == "connected";
    }, &s)) << s.outgoing.message;
    window.Refresh();
    EXPECT_TRUE(Find<QWidget>(window, "partnerConnected")->isVisible());
    EXPECT_FALSE(Find<QWidget>(window, "partnerInputs")->isVisible());
    EXPECT_TRUE(Find<QLabel>(window, "badge")->isVisible());
    EXPECT_EQ(Find<QLabel>(window, "badge")->text(), "已连接 · 局域网直连");
    EXPECT_EQ(Find<QLabel>(window, "peerName")->text(), QString::fromStdString(host.name));
    EXPECT_EQ(Find<QLabel>(window, "peerLine")->text(),
              "完全访问 · 所有目录 · 版本 " + QString::fromStdString(host.version));
    // Without the console program beside the App the guide is refused with the package error.
    Find<QPushButton>(window, "copyGuide")->click();
    // Asserted because takeFirst() must not be called on an empty list. Taking the alert out also
    // leaves the list empty for the check at the end of the test.
    ASSERT_EQ(alerts_.size(), 1);
    EXPECT_EQ(alerts_.takeFirst(),
              "请解压完整的 Windows 包，让 tovix.exe 与 tovix-windows.exe 位于同一目录");
    Find<QPushButton>(window, "disconnectPeer")->click();
    ASSERT_TRUE(WaitState(**peer, [](const desktop::State& state) {
      return state.outgoing.phase == "idle";
    }));
    window.Refresh();
    EXPECT_TRUE(Find<QWidget>(window, "partnerInputs")->isVisible());
    // After disconnecting, the ID field still holds the partner's ID, compared here with the
    // snapshot taken while connected, so the user need not type it again.
    EXPECT_EQ(id->text(), QString::fromStdString(s.outgoing.id));
  }
  (*peer)->Close();
  // Resets the device pointer inside the result, so the device is destroyed before its directory
  // is removed.
  peer->reset();
  fs::remove_all(peer_dir);
  EXPECT_TRUE(alerts_.isEmpty()) << alerts_.join("\n").toStdString();
}

TEST(GuideTest, ParagraphsFollowThePartner) {
  controller::Status status{.phase = "connected", .id = "t1-abc", .name = "Bob's Mac",
                            .platform = "darwin", .permission = "workspace"};
  std::string guide = Guide("/opt/it's/tovix", status);
  // PowerShell writes a quote inside a single-quoted string as two, so /opt/it's/tovix becomes
  // '/opt/it''s/tovix'. The partner's name below follows the same rule.
  EXPECT_NE(guide.find("本机入口（PowerShell）：& '/opt/it''s/tovix'"), std::string::npos) << guide;
  EXPECT_NE(guide.find("目标参数：--device 'Bob''s Mac'"), std::string::npos);
  EXPECT_NE(guide.find("\n\n指定目录权限只提供 files。"), std::string::npos);
  EXPECT_TRUE(guide.ends_with("\n\n取消本机调用可中止任务。"));

  status.permission = "approval";
  status.platform = "windows";
  status.job_status = true;
  guide = Guide("C:/tovix.exe", status);
  EXPECT_NE(guide.find("任务需要伙伴批准。请等待当前调用，避免重复提交。\nrun：把用户要求的 PowerShell 命令"),
            std::string::npos) << guide;
  EXPECT_TRUE(guide.ends_with("用 status 查询结果：在入口后依次传子命令和原任务 ID。"));
  // job_status is still true from the step before, so the ending with recover shows that
  // job_replay takes precedence over it.
  status.job_replay = true;
  // An empty permission gets a sentence of its own, that the partner reported none, and the
  // command paragraph still follows it.
  status.permission = "";
  status.platform = "linux";
  guide = Guide("C:/tovix.exe", status);
  EXPECT_NE(guide.find("伙伴未报告任务权限。\nrun：把用户要求的 zsh 命令"), std::string::npos);
  EXPECT_TRUE(guide.ends_with("用 recover 同步记录：在入口后依次传子命令和原任务 ID。"));
}

TEST(PaletteTest, HighContrastUsesNoColours) {
  EXPECT_TRUE(MakePalette(true).empty());
  // With high contrast there are no entries, so Tone returns an invalid QColor instead of the blue
  // it falls back to in the normal palette.
  EXPECT_FALSE(MakePalette(true).Tone("green").isValid());
  const Palette palette = MakePalette(false);
  EXPECT_EQ(palette.Tone("green"), QColor(0x06, 0x74, 0x56));
  EXPECT_EQ(palette.Tone("muted"), QColor(0x4D, 0x5B, 0x70));
  EXPECT_EQ(palette.Tone("warning"), QColor(0xAB, 0x37, 0x2D));
  // A name the palette does not know gets the blue fallback.
  EXPECT_EQ(palette.Tone("anything"), QColor(0x20, 0x56, 0xBD));
  // Only the last eight characters of a long ID are shown: t1-0123456789abcdef gives 89abcdef. The
  // five characters of t1-ab in the next check are fewer than eight and appear whole.
  EXPECT_EQ(RecentItemText({.id = "t1-0123456789abcdef", .name = "A&B"}), "A&B · 89abcdef");
  EXPECT_EQ(RecentItemText({.id = "t1-ab", .name = "C"}), "C · t1-ab");
}

// An update manager whose status the test sets.
class FakeUpdates final : public desktop::Updates {
 public:
  void Start(std::shared_ptr<desktop::DiagLogger>) override {}
  desktop::UpdateStatus Snapshot() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }
  // Records the request and nothing else. The status stays as the test set it, so a click on the
  // check button cannot disturb the following steps.
  void Check(bool interactive) override {
    std::lock_guard<std::mutex> lock(mu_);
    checks_.push_back(interactive);
  }
  // Installs nothing: closing the signal is the whole effect, which is what a window watching
  // QuitSignal has to react to.
  Result<void> Apply() override {
    quit_.close();
    return Ok();
  }
  const Signal& QuitSignal() const override { return quit_; }
  void Close() override {}
  std::uint64_t Version() const override { return changes_.Version(); }
  std::uint64_t WaitChange(const Context& ctx, std::uint64_t since) const override {
    return changes_.WaitChange(ctx, since);
  }

  // The status is stored before the counter moves, so a waiter woken by the new version finds the
  // new status in Snapshot. The lock is released before the bump, so that waiter does not have to
  // wait for it.
  void Set(desktop::UpdateStatus status) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      status_ = std::move(status);
    }
    changes_.Bump();
  }
  std::vector<bool> Checks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return checks_;
  }

 private:
  mutable std::mutex mu_;
  desktop::UpdateStatus status_;
  std::vector<bool> checks_;
  Signal quit_;
  mutable ChangeCounter changes_;
};

class UpdateAreaTest : public ::testing::Test {};

TEST_F(UpdateAreaTest, BarStatusAndQuit) {
  App();
  const fs::path dir = TestDir("updates");
  auto updates = std::make_shared<FakeUpdates>();
  // Set before the device is opened, so an update is already on offer at the window's first
  // refresh.
  updates->Set({.enabled = true, .phase = "available", .latest_version = "2.0.0", .notes = "fixes"});
  desktop::DeviceOptions options = TestOptions();
  // The test keeps its own pointer to the same object, so it can change the status while the
  // device uses it.
  options.updates = updates;
  auto device = OpenDevice(dir, std::move(options));
  ASSERT_TRUE(device);
  {
    MainWindow window(**device, WindowOptions{.env = Env{.palette = MakePalette(false)},
                                              .period = 10ms});
    window.show();
    window.Refresh();
    auto* bar = Find<QWidget>(window, "updateBar");
    auto* text = Find<QLabel>(window, "updateText");
    auto* now = Find<QPushButton>(window, "updateNow");
    auto* check = Find<QPushButton>(window, "checkUpdate");
    auto* status = Find<QLabel>(window, "updateStatus");
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(text->text(), "发现新版本 v2.0.0");
    EXPECT_EQ(text->toolTip(), "fixes");
    EXPECT_TRUE(now->isEnabled());
    EXPECT_EQ(now->toolTip(), "下载校验并重启应用完成更新");
    EXPECT_TRUE(check->isVisible());
    check->click();
    // Exactly one entry, and it is true: the click asked for an interactive check, and no other
    // check had been recorded by then.
    EXPECT_EQ(updates->Checks(), std::vector<bool>{true});

    updates->Set({.enabled = true, .phase = "downloading", .latest_version = "2.0.0", .progress = 42});
    window.Refresh();
    EXPECT_EQ(text->text(), "正在下载 v2.0.0（42%）");
    EXPECT_FALSE(now->isEnabled());
    EXPECT_FALSE(check->isEnabled());

    updates->Set({.enabled = true, .phase = "up-to-date", .message = "已是最新版本"});
    window.Refresh();
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->text(), "已是最新版本");
    EXPECT_EQ(check->text(), "检查更新");

    // Installing closes the window through the quit signal.
    updates->Set({.enabled = true, .phase = "available", .latest_version = "2.0.0"});
    window.Refresh();
    // Start is called only for this last step, because here the window has to react by itself: no
    // Refresh follows the click, and Pump merely runs the event loop until the window is hidden.
    window.Start();
    now->click();
    EXPECT_TRUE(Pump([&] { return !window.isVisible(); }, 5s));
  }
  (*device)->Close();
  fs::remove_all(dir);
}

// A partner device connected with the host's code, in approval mode.
class ApprovalTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    peer_dir_ = TestDir("peer");
    auto peer = OpenDevice(peer_dir_, PeerOptions());
    ASSERT_TRUE(peer);
    peer_ = std::move(*peer);
    ASSERT_TRUE(device_->SetPermission("approval", ""));
    ASSERT_TRUE(device_->Allow(true));
    desktop::State host;
    ASSERT_TRUE(WaitState(*device_, [](const desktop::State& s) {
      return s.incoming.phase == "available" && !s.incoming.code.empty();
    }, &host)) << host.incoming.detail;
    // Uses the ID, code and address from the host's snapshot, just as a user would type them into
    // the partner card.
    ASSERT_TRUE(peer_->HandlePartnerAction("connect", "", "", host.id, host.incoming.code,
                                           host.incoming.address));
    desktop::State seen;
    // The action returns before the connection stands, and Submit needs a connected partner.
    ASSERT_TRUE(WaitState(*peer_, [](const desktop::State& s) {
      return s.outgoing.phase == "connected";
    }, &seen)) << seen.outgoing.message;
  }
  void TearDown() override {
    // The job thread uses peer_ and out_, so it has to end before either goes away. The base class
    // then removes the window and the host device.
    if (job_.joinable()) job_.join();
    if (peer_) peer_->Close();
    peer_.reset();
    fs::remove_all(peer_dir_);
    WindowTest::TearDown();
  }

  // Submits a command from the partner; it waits for the host's approval.
  void Submit(std::string text) {
    // Assigning to a std::thread that is still joinable ends the process. Joining also makes sure
    // the previous job no longer writes to the collector replaced below.
    if (job_.joinable()) job_.join();
    // Cleared before the thread starts; otherwise a Pump waiting for this job would see the true
    // left by the one before.
    done_ = false;
    out_ = std::make_unique<e2e::testing::FrameCollector>();
    // RunTarget does not return until the job has ended, while the dialog that decides on it needs
    // the test's own thread for its event loop. Hence a separate thread.
    job_ = std::thread([this, text = std::move(text)] {
      ran_ = peer_->Peer()
                 .RunTarget(Background(), std::nullopt, *out_,
                            protocol::Job{.kind = "run", .text = text, .timeout = 20})
                 .has_value();
      // Set last, so that whoever sees done_ can read ran_ and out_ without racing the job thread.
      done_ = true;
    });
    desktop::State s;
    ASSERT_TRUE(WaitState(*device_, [](const desktop::State& state) {
      return state.incoming.approval.has_value();
    }, &s));
    // A copy, because the expiry test needs the ID and expires_at later, whatever the device's
    // state has become by then.
    approval_ = *s.incoming.approval;
  }

  fs::path peer_dir_;
  std::unique_ptr<desktop::Device> peer_;
  std::thread job_;
  std::atomic<bool> done_{false};
  std::atomic<bool> ran_{false};
  std::unique_ptr<e2e::testing::FrameCollector> out_;
  host::Approval approval_;
};

TEST_F(ApprovalTest, ApproveDenyAndExpire) {
  window_->Refresh();

  // Approve: the dialog opens by itself with the command and a live countdown.
  Submit("echo approved");
  QString title, command, remaining;
  // Armed before Refresh, which finds the waiting approval and opens the dialog. The values are
  // copied out here because the dialog is gone when they are checked.
  OnDialog([&](QDialog& dialog) {
    title = dialog.windowTitle();
    // Read through the Qt property, so the test does not depend on the exact class of the text
    // widget.
    command = Find<QWidget>(dialog, "完整命令")->property("plainText").toString();
    remaining = Find<QLabel>(dialog, "remaining")->text();
    Find<QPushButton>(dialog, "yes")->click();
  });
  window_->Refresh();
  ASSERT_TRUE(Pump([&] { return done_.load(); }));
  EXPECT_EQ(title, "批准终端命令");
  EXPECT_EQ(command, "echo approved");
  EXPECT_TRUE(remaining.startsWith("剩余 ")) << remaining.toStdString();
  EXPECT_TRUE(ran_);
  EXPECT_EQ(out_->Parse().out, "approved\n");
  EXPECT_EQ(window_->OpenDialog(), nullptr);

  // Deny: the job ends without running.
  Submit("echo denied");
  OnDialog([&](QDialog& dialog) { Find<QPushButton>(dialog, "no")->click(); });
  window_->Refresh();
  ASSERT_TRUE(Pump([&] { return done_.load(); }));
  // Empty output is the evidence that the command did not run: an approved echo would have printed
  // its word.
  EXPECT_EQ(out_->Parse().out, "");

  // Expiry while the dialog is open: it says so, disables the answers, and the next
  // refresh of the main window closes it without an answer.
  Submit("echo late");
  QString ended, later;
  bool yes_enabled = true, no_enabled = true, closed = false;
  OnDialog([&](QDialog& dialog) {
    // 5500 ms are left and the label says 6 seconds, so a started second counts as a whole one.
    clock_ = approval_.expires_at - 5500;
    // The dialog is refreshed directly because a refresh of the main window would close it once
    // the time is up, before its final text and buttons could be read.
    window_->OpenDialog()->Refresh(device_->State());
    remaining = Find<QLabel>(dialog, "remaining")->text();
    clock_ = approval_.expires_at + 1;
    window_->OpenDialog()->Refresh(device_->State());
    ended = Find<QLabel>(dialog, "remaining")->text();
    later = Find<QPushButton>(dialog, "later")->text();
    yes_enabled = Find<QPushButton>(dialog, "yes")->isEnabled();
    no_enabled = Find<QPushButton>(dialog, "no")->isEnabled();
    QObject::connect(&dialog, &QDialog::finished, [&] { closed = true; });
    // Called from inside the dialog's modal loop, this makes the main window close it; the
    // finished signal then sets closed.
    window_->Refresh();
  });
  window_->Refresh();
  ASSERT_TRUE(Pump([&] { return closed; }));
  EXPECT_EQ(remaining, "剩余 6 秒");
  EXPECT_EQ(ended, "该请求已结束");
  EXPECT_EQ(later, "关闭");
  EXPECT_FALSE(yes_enabled);
  EXPECT_FALSE(no_enabled);
  Pump([&] { return window_->OpenDialog() == nullptr; });
  // The same approval does not open a dialog again; it is still waiting.
  clock_ = 0;
  // Only the window's clock had passed the expiry. On the device the request is still open, so the
  // window lists it in the pending row but does not show a dialog for it again.
  window_->Refresh();
  QCoreApplication::processEvents();
  EXPECT_EQ(window_->OpenDialog(), nullptr);
  EXPECT_FALSE(done_);
  EXPECT_TRUE(Find<QWidget>(*window_, "pendingRow")->isVisible());
  // Ends the waiting job. Without an answer the partner's thread would go on waiting, and TearDown
  // joins that thread.
  ASSERT_TRUE(device_->Decide(approval_.id, false));
  ASSERT_TRUE(Pump([&] { return done_.load(); }));
  EXPECT_TRUE(alerts_.isEmpty()) << alerts_.join("\n").toStdString();
}

}  // namespace
}  // namespace tovix::window
