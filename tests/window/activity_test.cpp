// The activity windows, the terminal panel, the access-request and agent dialogs, the ID
// rotation's confirmation and the popup menus, driven against real devices in temporary
// data directories (offscreen Qt platform; partners meet on loopback). Refreshes are run
// by the test instead of the timer.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QComboBox>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <fstream>
#include <thread>

#include "desktop/device_fixture.h"
#include "e2e/e2e_fixture.h"
#include "main_window.h"
#include "window/window_fixture.h"

namespace tovix::window {
namespace {

using namespace desktop::testing;
using namespace window::testing;

// Gives an empty string when the box is missing, so conditions polled by Pump need no null check.
QString Plain(QWidget& root, const char* name) {
  auto* box = Find<QPlainTextEdit>(root, name);
  return box != nullptr ? box->toPlainText() : QString();
}

// The popup menu once it is open: `act` chooses (or dismisses) from inside QMenu::exec.
void OnMenu(std::function<void(QMenu&)> act) {
  // Must be called before the click that opens the menu, because QMenu::exec blocks that click
  // until the menu closes. The finder returns null while no menu is the active popup, and its
  // qobject_cast is what makes the static_cast below valid.
  OnModal([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); },
          [act = std::move(act)](QWidget& w) { act(static_cast<QMenu&>(w)); });
}

// Highlights the entry and then sends Return straight to the menu, so keyboard focus does not
// matter. `index` must be within the menu's actions.
void Choose(QMenu& menu, int index) {
  menu.setActiveAction(menu.actions().at(index));
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(&menu, &press);
}

// Escape closes the menu without triggering an action, so exec returns as if nothing was chosen.
void Dismiss(QMenu& menu) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(&menu, &press);
}

// A host device and its window; a partner device, connected on demand, and its window.
class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application object must exist before any widget is made. Each device gets its own
    // directory, so the two share no stored state.
    App();
    host_dir_ = TestDir("host");
    peer_dir_ = TestDir("peer");
    auto host = OpenDevice(host_dir_);
    auto peer = OpenDevice(peer_dir_, PeerOptions());
    ASSERT_TRUE(host && peer);
    host_ = std::move(*host);
    peer_ = std::move(*peer);
    // Alerts are collected instead of shown, since a real message box would block the test. Both
    // windows report into the same list.
    env_ = Env{.palette = MakePalette(false),
               .alert = [this](QWidget*, const QString&, const QString& text) { alerts_ << text; },
               .command_path = command_path_};
    host_window_ = std::make_unique<MainWindow>(*host_, WindowOptions{.env = env_});
    peer_window_ = std::make_unique<MainWindow>(*peer_, WindowOptions{.env = env_});
    host_window_->show();
    peer_window_->show();
  }
  void TearDown() override {
    // The order matters. The thread may still be using a device, so it is joined first; the
    // windows were built on references to the devices, so they go before them; the directories go
    // last. The null checks cover a SetUp that stopped before both devices were open.
    if (job_.joinable()) job_.join();
    peer_window_.reset();
    host_window_.reset();
    if (peer_) peer_->Close();
    if (host_) host_->Close();
    peer_.reset();
    host_.reset();
    fs::remove_all(host_dir_);
    fs::remove_all(peer_dir_);
    // An alert that no test expected is a failure. A test that provokes one has to take it out of
    // the list.
    EXPECT_TRUE(alerts_.isEmpty()) << alerts_.join("\n").toStdString();
  }

  // Opens incoming access on the host with `permission`; the host's state then.
  desktop::State Available(const std::string& permission) {
    EXPECT_TRUE(host_->SetPermission(permission, ""));
    EXPECT_TRUE(host_->Allow(true));
    desktop::State s;
    // Waits for the code as well as the phase, because Connect reads the code from the host's
    // state.
    EXPECT_TRUE(WaitState(*host_, [](const desktop::State& state) {
      return state.incoming.phase == "available" && !state.incoming.code.empty();
    }, &s)) << s.incoming.detail;
    return s;
  }

  // Connects the partner with the host's current pairing code.
  void Connect() {
    const desktop::State s = host_->State();
    // Needs a host that is already available. The action only starts the connection, so the phase
    // is awaited afterwards. A failed ASSERT in here leaves this helper, not the calling test.
    ASSERT_TRUE(peer_->HandlePartnerAction("connect", "", "", s.id, s.incoming.code, s.incoming.address));
    desktop::State seen;
    ASSERT_TRUE(WaitState(*peer_, [](const desktop::State& state) {
      return state.outgoing.phase == "connected";
    }, &seen)) << seen.outgoing.message;
  }

  // Pumps events with the partner's window refreshing, until `done` holds.
  bool PumpPeer(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    // The refresh runs in each round before `done` is asked, so the condition sees widgets that
    // match the device's current state.
    return Pump([&] {
      peer_window_->Refresh();
      return done();
    }, limit);
  }

  fs::path host_dir_, peer_dir_;
  std::string command_path_;
  std::unique_ptr<desktop::Device> host_, peer_;
  Env env_;
  std::unique_ptr<MainWindow> host_window_, peer_window_;
  // Texts of the alerts raised by either window, in order of arrival; it must be empty by the end
  // of TearDown.
  QStringList alerts_;
  // Runs a blocking device call beside the test. One thread at a time: assigning to it while it is
  // still joinable would end the program.
  std::thread job_;
};

TEST_F(ActivityTest, TerminalPanelRunsALineCommandAndCancelsOne) {
  const desktop::State host = Available("all");
  Connect();
  peer_window_->Refresh();
  Find<QPushButton>(*peer_window_, "live")->click();
  QWidget& live = *peer_window_->LiveWindow()->Form();
  EXPECT_TRUE(live.isVisible());
  EXPECT_EQ(Find<QTabWidget>(live, "liveTabs")->currentIndex(), 0) << "the terminal tab first";
  auto* input = Find<QLineEdit>(live, "terminalInput");
  auto* run = Find<QPushButton>(live, "terminalRun");
  auto* cancel = Find<QPushButton>(live, "terminalCancel");
  EXPECT_EQ(Find<QLabel>(live, "terminalTarget")->text(), QString::fromStdString(host.name));
  EXPECT_EQ(Find<QLabel>(live, "terminalPrompt")->text(), "$");
  EXPECT_EQ(input->accessibleName(), "远端命令");
  EXPECT_TRUE(input->isEnabled());
  EXPECT_FALSE(run->isEnabled()) << "nothing typed yet";
  EXPECT_EQ(run->text(), "执行");

  // The shell has to work out the sum. The typed text contains "$((40+2))", so "window-42" can
  // appear only as real output and not as an echo of the command.
  input->setText(QStringLiteral("echo window-$((40+2))"));
  ASSERT_TRUE(run->isEnabled());
  run->click();
  EXPECT_TRUE(input->text().isEmpty());
  ASSERT_TRUE(PumpPeer([&] { return Plain(live, "terminalOutput").contains("window-42"); }))
      << Plain(live, "terminalOutput").toStdString();
  EXPECT_FALSE(Find<QLabel>(live, "terminalProblem")->isVisible());

  // A long command: "执行" is disabled while it runs, "取消" ends it.
  input->setText(QStringLiteral("sleep 30"));
  // The signal is emitted directly, which takes the route of the Enter key instead of the button
  // used above.
  emit input->returnPressed();
  ASSERT_TRUE(PumpPeer([&] { return cancel->isEnabled(); }));
  // Cancelled once it runs on the partner (a cancel before that submits nothing): the
  // partner's archive holds it then, while this side's record opens before it is sent.
  ASSERT_TRUE(WaitState(*host_, [](const desktop::State& s) { return s.activity.active > 0; }));
  // Text is put in the field so that an empty input cannot be the reason for the disabled button;
  // the running command must be.
  input->setText(QStringLiteral("echo next"));
  EXPECT_FALSE(run->isEnabled());
  EXPECT_TRUE(Find<QLabel>(live, "terminalStatus")->isVisible());
  cancel->click();
  // "echo next" is still in the field, so the button becomes usable as soon as the cancelled
  // command is over.
  ASSERT_TRUE(PumpPeer([&] { return run->isEnabled(); }));
  EXPECT_FALSE(cancel->isEnabled());

  // The live window's own button opens the history window, which lists both commands.
  Find<QPushButton>(live, "terminalHistory")->click();
  ASSERT_NE(peer_window_->HistoryWindow(), nullptr);
  QWidget& history = *peer_window_->HistoryWindow()->Form();
  EXPECT_TRUE(history.isVisible());
  // The two records are the first echo and the sleep. "echo next" was typed but not submitted, so
  // a third record would be wrong.
  ASSERT_TRUE(PumpPeer([&] { return Find<QListWidget>(history, "historyList")->count() == 2; }))
      << Find<QListWidget>(history, "historyList")->count() << " "
      << peer_->Activity().History({}).items.size();

  // Closing the live window only hides it; opening it again shows the same form.
  live.close();
  EXPECT_FALSE(live.isVisible());
  peer_window_->OpenLive();
  EXPECT_EQ(peer_window_->LiveWindow()->Form(), &live);
  EXPECT_TRUE(live.isVisible());
}

TEST_F(ActivityTest, TerminalPanelInteractiveTerminal) {
  Available("all");
  Connect();
  peer_window_->OpenLive();
  QWidget& live = *peer_window_->LiveWindow()->Form();
  auto* toggle = Find<QPushButton>(live, "ptyToggle");
  auto* run = Find<QPushButton>(live, "terminalRun");
  auto* input = Find<QLineEdit>(live, "terminalInput");
  auto* ctrl_c = Find<QPushButton>(live, "ptyCtrlC");
  ASSERT_TRUE(toggle->isVisible()) << "the partner offers a PTY";
  EXPECT_EQ(toggle->text(), "开启 PTY");
  EXPECT_FALSE(ctrl_c->isVisible());
  toggle->click();
  // The "Ctrl+C" button becoming usable is the sign that the terminal is open; a problem text is
  // printed if it does not.
  ASSERT_TRUE(PumpPeer([&] { return ctrl_c->isEnabled(); }))
      << Find<QLabel>(live, "terminalProblem")->text().toStdString();
  EXPECT_EQ(toggle->text(), "关闭 PTY");
  // While the terminal is open the same button sends a line to the shell instead of running a
  // separate command. Cancelling and choosing a directory do not apply then, so one is hidden and
  // the other disabled.
  EXPECT_EQ(run->text(), "发送");
  EXPECT_FALSE(Find<QPushButton>(live, "terminalCancel")->isVisible());
  EXPECT_FALSE(Find<QLineEdit>(live, "terminalDirectory")->isEnabled());
  // Waits for the shell's prompt after `marker` in the output.
  auto prompt_after = [&](const QString& marker) {
    return PumpPeer([&] {
      const QString out = Plain(live, "terminalOutput");
      // Output arrives in pieces, so the marker alone does not show that the shell is ready for
      // the next line. The text must also end in a prompt, "# " for root or "$ " for other users.
      const qsizetype at = out.lastIndexOf(marker);
      return at >= 0 && (out.endsWith(QStringLiteral("# ")) || out.endsWith(QStringLiteral("$ ")));
    });
  };
  input->setText(QStringLiteral("echo pty-$((6*7))"));
  run->click();
  // The line break in the marker ties the match to the start of a line, where the result is
  // printed; the echoed command follows the prompt.
  ASSERT_TRUE(prompt_after(QStringLiteral("\npty-42"))) << Plain(live, "terminalOutput").toStdString();
  // "Ctrl+C" types the interrupt character into the terminal (its line discipline echoes
  // it as "^C").
  input->setText(QStringLiteral("sleep 30"));
  run->click();
  // Waits for the terminal to echo the command, so that the interrupt comes after it and not
  // before.
  ASSERT_TRUE(PumpPeer([&] { return Plain(live, "terminalOutput").contains("sleep 30"); }));
  ctrl_c->click();
  ASSERT_TRUE(PumpPeer([&] { return Plain(live, "terminalOutput").contains("^C"); }))
      << Plain(live, "terminalOutput").toStdString();
  EXPECT_FALSE(Find<QLabel>(live, "terminalProblem")->isVisible());
  toggle->click();
  // Closing takes a moment, so both the caption and the enabled state are awaited. After that the
  // panel must be back in its mode for single commands.
  ASSERT_TRUE(PumpPeer([&] { return toggle->text() == "开启 PTY" && toggle->isEnabled(); }));
  EXPECT_EQ(run->text(), "执行");
  EXPECT_TRUE(Find<QPushButton>(live, "terminalCancel")->isVisible());
}

TEST(TranscriptBoxTest, FollowsTheEndUnlessTheUserLooksElsewhere) {
  App();
  QPlainTextEdit box;
  // The box is small and shown so that it gets a real layout: 200 lines in a height of 120 need a
  // scroll range, which the ASSERT below confirms.
  box.resize(300, 120);
  box.show();
  QString text;
  for (int i = 0; i < 200; ++i) text += QStringLiteral("line %1\n").arg(i);
  // The third argument resets the box, the fourth says whether it follows the end.
  SetTranscript(&box, text, true, true);
  QScrollBar* bar = box.verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  // At the end: new output keeps it there.
  text += QStringLiteral("more\n");
  SetTranscript(&box, text, false, true);
  EXPECT_EQ(bar->value(), bar->maximum());
  // Scrolled up: the same first line stays in view.
  bar->setValue(10);
  text += QStringLiteral("again\n");
  SetTranscript(&box, text, false, true);
  EXPECT_EQ(bar->value(), 10);
  // Text selected at the end: the selection is kept, the view does not jump.
  bar->setValue(bar->maximum());
  QTextCursor cursor = box.textCursor();
  // The first call places the anchor and the second extends from it, which selects the characters
  // from 5 up to 9.
  cursor.setPosition(5);
  cursor.setPosition(9, QTextCursor::KeepAnchor);
  box.setTextCursor(cursor);
  // Read after setTextCursor, because setting a cursor may itself scroll the view to make it
  // visible.
  const int at = bar->value();
  text += QStringLiteral("third\n");
  SetTranscript(&box, text, false, true);
  EXPECT_EQ(box.textCursor().selectionStart(), 5);
  EXPECT_EQ(box.textCursor().selectionEnd(), 9);
  EXPECT_EQ(bar->value(), at);
  // A reset of a box that does not follow goes to the start.
  SetTranscript(&box, text, true, false);
  EXPECT_EQ(bar->value(), 0);
}

TEST_F(ActivityTest, TerminalPanelWithAFilesOnlyPartner) {
  const fs::path shared = TestDir("shared");
  fs::create_directories(shared);
  // Does the work of Available() by hand, since a workspace permission also needs the shared
  // directory.
  ASSERT_TRUE(host_->SetPermission("workspace", shared.string()));
  ASSERT_TRUE(host_->Allow(true));
  ASSERT_TRUE(WaitState(*host_, [](const desktop::State& s) {
    return s.incoming.phase == "available" && !s.incoming.code.empty();
  }));
  Connect();
  peer_window_->OpenLive();
  QWidget& live = *peer_window_->LiveWindow()->Form();
  EXPECT_EQ(Find<QLabel>(live, "terminalStatus")->text(), "伙伴只允许文件操作");
  EXPECT_FALSE(Find<QLineEdit>(live, "terminalInput")->isEnabled());
  EXPECT_FALSE(Find<QLineEdit>(live, "terminalDirectory")->isEnabled());
  EXPECT_FALSE(Find<QPushButton>(live, "ptyToggle")->isVisible());
  // setText works on a disabled field too. With text present, the run button can be disabled only
  // because of the partner's permission.
  Find<QLineEdit>(live, "terminalInput")->setText("ls");
  EXPECT_FALSE(Find<QPushButton>(live, "terminalRun")->isEnabled());
  fs::remove_all(shared);
}

// Archives `count` finished incoming records; the first has `big` bytes of stdout and the
// second some stderr.
void Archive(desktop::Device& device, int count, std::size_t big) {
  activity::Log log = device.Activity();
  for (int i = 0; i < count; ++i) {
    protocol::Job job{.kind = "run", .text = "echo " + std::to_string(i), .timeout = 10};
    Result<activity::Record> record = log.Begin(activity::kIncoming, "partner", "/tmp", job);
    ASSERT_TRUE(record) << record.error().text();
    // Record 0 gets `big` bytes of "x"; each later one gets its own number and a line break, so a
    // test can tell which record it sees.
    const std::string out = i == 0 ? std::string(big, 'x') : std::to_string(i) + "\n";
    // Frames of kind 1 are read back as stdout and those of kind 2, below, as stderr.
    ASSERT_TRUE(record->Observe(protocol::Frame{.kind = 1, .data = crypto::Bytes(out.begin(), out.end())}));
    if (i == 1) {
      const std::string err = "warning\n";
      ASSERT_TRUE(record->Observe(protocol::Frame{.kind = 2, .data = crypto::Bytes(err.begin(), err.end())}));
    }
    // Code 0 finishes the record, which the history then shows as "已完成".
    ASSERT_TRUE(record->Complete(protocol::Result{.code = 0}));
  }
}

TEST_F(ActivityTest, HistoryPagesRecordsOutputAndStreams) {
  // One record more than a page holds gives a full first page and a single record on the second.
  // The output of record 0 is 100 characters longer than a page, so its second page must be
  // exactly 100 times "x".
  Archive(*host_, activity::kListPageSize + 1, activity::kOutputPageSize + 100);
  host_window_->OpenHistory(false);
  QWidget& history = *host_window_->HistoryWindow()->Form();
  auto* list = Find<QListWidget>(history, "historyList");
  EXPECT_EQ(list->accessibleName(), "历史任务");
  ASSERT_EQ(list->count(), activity::kListPageSize);
  auto* pager = Find<QWidget>(history, "记录列表分页");
  auto* next = Find<QPushButton>(history, "记录列表下一页");
  auto* prev = Find<QPushButton>(history, "记录列表上一页");
  EXPECT_TRUE(pager->isVisible());
  EXPECT_EQ(next->accessibleName(), "记录列表下一页");
  EXPECT_EQ(Find<QLabel>(history, "记录列表页码")->text(), "1 / 2");
  EXPECT_FALSE(prev->isEnabled());
  EXPECT_TRUE(next->isEnabled());
  // The newest record is shown first, and selected.
  EXPECT_EQ(list->currentRow(), 0);
  EXPECT_EQ(Find<QLabel>(history, "title")->text(), "终端命令");
  EXPECT_EQ(Find<QLabel>(history, "status")->text(), "已完成");
  EXPECT_EQ(Find<QLabel>(history, "status")->palette().color(QPalette::WindowText), QColor(0x06, 0x74, 0x56));
  EXPECT_TRUE(Find<QWidget>(history, "openFolder")->isVisible());
  const activity::Snapshot first = host_->Activity().History({});
  ASSERT_FALSE(first.items.empty());
  // The row shows the time without its first five characters, then two spaces and the title.
  EXPECT_EQ(list->item(0)->text(),
            QString::fromStdString(first.items[0].time.substr(5) + "  " + first.items[0].title));

  next->click();
  EXPECT_EQ(list->count(), 1);
  EXPECT_EQ(Find<QLabel>(history, "记录列表页码")->text(), "2 / 2");
  EXPECT_FALSE(next->isEnabled());
  EXPECT_TRUE(prev->isEnabled());
  // The oldest record: its output has two pages.
  list->setCurrentRow(0);
  EXPECT_EQ(Plain(history, "input"), "echo 0");
  EXPECT_TRUE(Find<QWidget>(history, "输出分页")->isVisible());
  EXPECT_EQ(Find<QLabel>(history, "输出页码")->text(), "1 / 2");
  EXPECT_EQ(Plain(history, "output").size(), activity::kOutputPageSize);
  Find<QPushButton>(history, "输出下一页")->click();
  EXPECT_EQ(Find<QLabel>(history, "输出页码")->text(), "2 / 2");
  EXPECT_EQ(Plain(history, "output"), QString(100, 'x'));

  // A record without stderr shows "暂无输出" for it; the record with stderr shows it.
  Find<QComboBox>(history, "stream")->setCurrentIndex(1);
  EXPECT_EQ(Plain(history, "output"), "暂无输出");
  EXPECT_FALSE(Find<QWidget>(history, "输出分页")->isVisible());
  prev->click();
  // The list runs from newest to oldest. With a page size of N the records are N down to 0, so the
  // first page holds N down to 1 and its last row, N - 1, is record 1.
  const int second = activity::kListPageSize - 1;  // "echo 1", the last of the first page
  list->setCurrentRow(second);
  EXPECT_EQ(Plain(history, "input"), "echo 1");
  EXPECT_EQ(Find<QComboBox>(history, "stream")->currentIndex(), 0) << "a new record starts on stdout";
  EXPECT_EQ(Plain(history, "output"), "1\n");
  Find<QComboBox>(history, "stream")->setCurrentIndex(1);
  EXPECT_EQ(Plain(history, "output"), "warning\n");

  // Closed and opened again: the same form on the same record.
  history.close();
  EXPECT_FALSE(history.isVisible());
  host_window_->OpenHistory(false);
  EXPECT_EQ(host_window_->HistoryWindow()->Form(), &history);
  EXPECT_EQ(list->currentRow(), second);
  EXPECT_EQ(Plain(history, "input"), "echo 1");
  // Unchanged archive: the timer's refresh redraws nothing (the selection stays).
  Find<QPlainTextEdit>(history, "output")->selectAll();
  host_window_->Refresh();
  EXPECT_TRUE(Find<QPlainTextEdit>(history, "output")->textCursor().hasSelection());
}

TEST_F(ActivityTest, LiveWindowOpensOnTasksWhileAPartnerWorksHere) {
  Available("all");
  Connect();
  // RunTarget blocks until the job ends, so it runs beside the test. Its result is ignored; the
  // host's view of the job is what counts here.
  job_ = std::thread([this] {
    e2e::testing::FrameCollector out;
    (void)peer_->Peer().RunTarget(Background(), std::nullopt, out,
                                  protocol::Job{.kind = "run", .text = "echo started; sleep 30", .timeout = 40});
  });
  // The window is opened only after the job counts as active, since that decides the first tab:
  // tasks here, the terminal when nothing runs.
  ASSERT_TRUE(WaitState(*host_, [](const desktop::State& s) { return s.activity.active > 0; }));
  host_window_->OpenLive();
  QWidget& live = *host_window_->LiveWindow()->Form();
  EXPECT_EQ(Find<QTabWidget>(live, "liveTabs")->currentIndex(), 1);
  EXPECT_EQ(Find<QTabWidget>(live, "liveTabs")->tabText(1), "任务（1）");
  // PumpPeer would refresh the partner's window, but here the host's own window has to be
  // refreshed.
  ASSERT_TRUE(Pump([&] {
    host_window_->Refresh();
    return Plain(live, "output").contains("started");
  }));
  EXPECT_TRUE(Plain(live, "output").startsWith("标准输出\n")) << Plain(live, "output").toStdString();
  EXPECT_EQ(Find<QLabel>(live, "status")->text(), "运行中");
  EXPECT_EQ(Plain(live, "input"), "echo started; sleep 30");
  // Ends the job long before its 30 seconds are over, which also keeps the join in TearDown short.
  peer_->DisconnectPeer();
  ASSERT_TRUE(Pump([&] {
    host_window_->Refresh();
    return Find<QLabel>(live, "title")->text() == "没有正在运行的任务";
  }));
  EXPECT_EQ(Find<QTabWidget>(live, "liveTabs")->tabText(1), "任务");
  EXPECT_EQ(Plain(live, "output"), "等待任务输出…");
}

TEST_F(ActivityTest, LookupAfterACutDelivery) {
  Available("all");
  Connect();
  // Written by the job's thread and read by the test, hence atomic.
  std::atomic<bool> done{false};
  job_ = std::thread([&] {
    e2e::testing::FrameCollector out;
    (void)peer_->Peer().RunTarget(Background(), std::nullopt, out,
                                  protocol::Job{.kind = "run", .text = "echo cut; sleep 10", .timeout = 20});
    done = true;
  });
  // The delivery is cut once the partner's output has started to arrive.
  activity::Log log = peer_->Activity();
  // Output in this side's own archive shows that the job was sent and has begun to answer. Cutting
  // earlier could leave a job that did not start.
  ASSERT_TRUE(Pump([&] {
    activity::Snapshot s = log.Live(0);
    return s.detail && s.detail->stdout_text.find("cut") != std::string::npos;
  }));
  peer_->DisconnectPeer();
  ASSERT_TRUE(Pump([&] { return done.load(); }));
  // The old job must be gone and a code must be offered again before Connect can read it. The
  // final state is not needed, hence the null pointer.
  ASSERT_TRUE(WaitState(*host_, [](const desktop::State& s) {
    return s.incoming.phase == "available" && !s.incoming.code.empty() && s.activity.active == 0;
  }, nullptr, 20s));
  // A lookup asks the partner, so the connection has to be up again first.
  Connect();

  peer_window_->OpenHistory(false);
  QWidget& history = *peer_window_->HistoryWindow()->Form();
  auto* lookup = Find<QPushButton>(history, "lookup");
  ASSERT_TRUE(lookup->isVisible()) << Find<QLabel>(history, "status")->text().toStdString();
  EXPECT_TRUE(Find<QWidget>(history, "taskRow")->isVisible());
  EXPECT_EQ(Find<QLineEdit>(history, "taskId")->text().size(), 64);
  const QString before = Find<QLabel>(history, "status")->text();
  // How much was recorded before the cut decides which of the two lookups is offered. Both are
  // accepted, and the caption during the lookup must match the one seen here.
  const bool recover = lookup->text() == "同步远端记录";
  EXPECT_TRUE(recover || lookup->text() == "查询远端结果") << lookup->text().toStdString();
  lookup->click();
  // The caption changes during the click itself, so it is checked before any events are pumped;
  // afterwards the answer may already have replaced it.
  EXPECT_EQ(lookup->text(), recover ? "正在同步…" : "正在查询…");
  EXPECT_FALSE(lookup->isEnabled());
  ASSERT_TRUE(PumpPeer([&] { return !peer_window_->HistoryWindow()->LookupRunning(); }));
  EXPECT_TRUE(lookup->isEnabled());
  // The partner's answer settles the record (the job ended with the cut connection); a
  // record that still allows lookups shows the answer's summary instead.
  const QString after = Find<QLabel>(history, "status")->text();
  EXPECT_NE(after, before);
  EXPECT_EQ(after, "已取消");
  auto* text = Find<QLabel>(history, "lookupText");
  EXPECT_TRUE(!lookup->isVisible() || (text->isVisible() && !text->text().isEmpty()));
  // What arrived before the cut must survive the lookup.
  EXPECT_TRUE(Plain(history, "output").contains("cut"));
}

TEST_F(ActivityTest, AccessRequestDialogLetsThePartnerIn) {
  const desktop::State host = Available("approval");
  host_window_->Refresh();
  QString title, applicant, permission;
  // Set up before the request is made, because the dialog runs modally inside a refresh. The texts
  // are copied while it is open and compared later, when its widgets may be gone.
  OnModal(ModalNamed(QStringLiteral("approvalDialog")), [&](QWidget& dialog) {
    title = dialog.windowTitle();
    applicant = Find<QLineEdit>(dialog, "申请接入的设备 ID")->text();
    // The permission label is found by how its text begins, among all labels of the dialog.
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
      if (label->text().startsWith("接入权限：")) permission = label->text();
    }
    Find<QPushButton>(dialog, "yes")->click();
  });
  // An empty code asks the host's user to let this device in.
  ASSERT_TRUE(peer_->HandlePartnerAction("connect", "", "", host.id, "", host.incoming.address));
  // The host's refresh is what brings up the dialog; the connection completes only after "yes" has
  // been clicked in it.
  ASSERT_TRUE(Pump([&] {
    host_window_->Refresh();
    return peer_->State().outgoing.phase == "connected";
  })) << peer_->State().outgoing.message;
  EXPECT_EQ(title, "接入申请");
  EXPECT_EQ(applicant, QString::fromStdString(peer_->State().id));
  EXPECT_EQ(permission, "接入权限：请求批准");
}

TEST_F(ActivityTest, AgentReviewDialogApprovesTheChange) {
  host_window_->Refresh();
  std::string reply;
  job_ = std::thread([&] {
    // The call does not return until the review is answered, so it needs its own thread while the
    // test handles the dialog.
    Result<std::string> answer = host_->AgentControl(
        Background(), R"({"action":"review","change":{"action":"set_mode","mode":"relay"}})");
    reply = answer ? *answer : "error: " + answer.error().text();
  });
  // The refresh below can show a dialog only if the request has already reached the device's
  // state.
  ASSERT_TRUE(WaitState(*host_, [](const desktop::State& s) { return s.local_review.has_value(); }));
  QString title, detail;
  bool answered = false;
  OnModal(ModalNamed(QStringLiteral("approvalDialog")), [&](QWidget& dialog) {
    title = dialog.windowTitle();
    detail = Find<QPlainTextEdit>(dialog, "Agent 请求详情")->toPlainText();
    Find<QPushButton>(dialog, "yes")->click();
    answered = true;
  });
  host_window_->Refresh();
  // The mode proves that the approved change was really applied, not just that the dialog was
  // closed.
  ASSERT_TRUE(Pump([&] { return answered && host_->State().mode == "relay"; }));
  // `reply` belongs to the thread until it has ended, so the join must come before it is read.
  // TearDown then finds nothing left to join.
  job_.join();
  EXPECT_EQ(title, "Agent 请求");
  EXPECT_FALSE(detail.isEmpty());
  // Searching backwards from position 0 tests the start of the text only, so npos means that the
  // reply does not begin with "error".
  EXPECT_EQ(reply.rfind("error", 0), std::string::npos) << reply;
}

TEST_F(ActivityTest, RotateIdAsksFirst) {
  host_window_->Refresh();
  const std::string before = host_->State().id;
  // Prepares the answer to the next message box. The arguments are captured by value because this
  // helper returns before the box opens; the string behind `text` must live until then.
  auto answer = [](QMessageBox::StandardButton which, QString* text) {
    OnModal([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); },
            [which, text](QWidget& w) {
              auto& box = static_cast<QMessageBox&>(w);
              *text = box.windowTitle() + "|" + box.text();
              box.button(which)->click();
            });
  };
  QString shown;
  answer(QMessageBox::No, &shown);
  // The box is modal, so click() returns after it was answered. `shown` is filled by then and the
  // ID can be compared at once.
  Find<QPushButton>(*host_window_, "rotateId")->click();
  EXPECT_EQ(shown, "更换本设备 ID？|旧 ID 将失效。伙伴设备需要使用新 ID 重新连接。");
  EXPECT_EQ(host_->State().id, before);
  answer(QMessageBox::Yes, &shown);
  Find<QPushButton>(*host_window_, "rotateId")->click();
  EXPECT_NE(host_->State().id, before);
  host_window_->Refresh();
  // The window shows the new ID only after a refresh, and its tooltip carries the ID in full.
  EXPECT_EQ(Find<QLabel>(*host_window_, "deviceId")->toolTip(), QString::fromStdString(host_->State().id));
}

TEST_F(ActivityTest, McpAndRecentMenus) {
  // The MCP menu: without the console program beside the App the choice is refused.
  QStringList items;
  // The captions are read while the menu is open, before the choice closes it.
  OnMenu([&](QMenu& menu) {
    for (QAction* a : menu.actions()) items << a->text();
    Choose(menu, 0);
  });
  Find<QPushButton>(*host_window_, "mcp")->click();
  EXPECT_EQ(items, QStringList({"复制 Codex 配置（TOML）", "复制通用配置（JSON）"}));
  ASSERT_EQ(alerts_.size(), 1);
  // Taking the alert out of the list also keeps the check in TearDown from failing on it.
  EXPECT_TRUE(alerts_.takeFirst().startsWith("请解压完整的 Windows 包"));

  // With the console program present, the JSON form goes to the clipboard.
  const fs::path tool = host_dir_ / "tovix";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the window below is made.
  std::ofstream(tool) << "#!/bin/sh\n";
  // A changed copy for one extra window; the fixture's two windows keep the environment they were
  // made with.
  Env env = env_;
  env.command_path = tool.string();
  {
    MainWindow window(*host_, WindowOptions{.env = env});
    window.show();
    window.Refresh();
    OnMenu([](QMenu& menu) { Choose(menu, 1); });
    Find<QPushButton>(window, "mcp")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(desktop::MCPConfig(tool.string(), true)));
    EXPECT_EQ(Find<QPushButton>(window, "mcp")->text(), "已复制 MCP 配置");
    // Dismissing the menu does nothing.
    QGuiApplication::clipboard()->clear();
    OnMenu([](QMenu& menu) { Dismiss(menu); });
    Find<QPushButton>(window, "mcp")->click();
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
  }

  // The recent menu lists the partner connected before; choosing it fills the ID field.
  const desktop::State host = Available("all");
  Connect();
  peer_->DisconnectPeer();
  // Disconnecting is not instant, and the menu needs at least one remembered partner.
  ASSERT_TRUE(WaitState(*peer_, [](const desktop::State& s) {
    return s.outgoing.phase == "idle" && s.recent && !s.recent->items.empty();
  }));
  peer_window_->Refresh();
  auto* id = Find<QLineEdit>(*peer_window_, "partnerId");
  // A different ID and a code are entered first, so both a wrong change on dismissal and the right
  // one on choice can be seen.
  id->setText("t1-something-else");
  Find<QLineEdit>(*peer_window_, "partnerCode")->setText("12345678");
  items.clear();
  OnMenu([&](QMenu& menu) { Dismiss(menu); });
  Find<QPushButton>(*peer_window_, "recent")->click();
  EXPECT_EQ(id->text(), "t1-something-else") << "dismissed: nothing changes";
  OnMenu([&](QMenu& menu) {
    for (QAction* a : menu.actions()) items << a->text();
    Choose(menu, 0);
  });
  Find<QPushButton>(*peer_window_, "recent")->click();
  ASSERT_EQ(items.size(), 1);
  // A single "&" in a menu caption marks a shortcut key, so one in the partner's name must be
  // doubled to appear as itself.
  EXPECT_EQ(items[0], RecentItemText({.id = host.id, .name = host.name}).replace("&", "&&"));
  // Compared in lower case, because the field may write the ID with other capitals than the device
  // does.
  EXPECT_EQ(id->text().toLower(), QString::fromStdString(host.id).toLower());
  EXPECT_TRUE(Find<QLineEdit>(*peer_window_, "partnerCode")->text().isEmpty())
      << "a different partner: the old code is cleared";
}

}  // namespace
}  // namespace tovix::window
