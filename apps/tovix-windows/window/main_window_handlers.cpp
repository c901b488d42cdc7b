// The main window's control handlers, its start and its run loop.
#include <signal.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <thread>

#include "main_window.h"

namespace tovix::window {
namespace {

using Clock = std::chrono::steady_clock;
// How long the MCP and connection buttons keep their "copied" label. Refresh restores the label on
// its first tick past the deadline, so with the 200 ms period it stays for roughly 2.0 to 2.2 s.
constexpr auto kFeedback = std::chrono::seconds(2);

}  // namespace

// Runs once the controls exist, since it dereferences them. Qt calls these handlers on the UI
// thread, and an action's error goes straight to the user through ShowError.
void MainWindow::connectHandlers() {
  connect(mcp_, &QPushButton::clicked, this, &MainWindow::onMcp);
  connect(live_, &QPushButton::clicked, this, [this] { OpenLive(); });
  connect(history_, &QPushButton::clicked, this, [this] { OpenHistory(false); });
  connect(mode_, &QComboBox::currentIndexChanged, this, &MainWindow::onMode);
  connect(relay_toggle_, &QPushButton::clicked, this, [this] {
    relay_editor_->setVisible(!relay_editor_->isVisible());
    if (relay_editor_->isVisible()) relay_field_->setFocus();
  });
  connect(relay_apply_, &QPushButton::clicked, this, [this] {
    Result<void> done = device_.HandlePartnerAction("relay", "", S(relay_field_->text()), "", "", "");
    if (!done) return options_.env.ShowError(this, done.error());
    // Reached only on success: after an error the editor stays open with the typed text, ready to
    // be corrected.
    relay_editor_->hide();
  });
  connect(check_update_, &QPushButton::clicked, this, [this] { device_.CheckForUpdate(true); });
  connect(update_now_, &QPushButton::clicked, this, [this] {
    if (Result<void> done = device_.ApplyUpdate(); !done) options_.env.ShowError(this, done.error());
  });
  connectAccessHandlers();
  connectPartnerHandlers();
}

// The checkbox is wired to clicked, which Qt emits for user input but not for setChecked. That is
// why drawAccess and onAllow can set the box without a guard, unlike the mode box.
void MainWindow::connectAccessHandlers() {
  connect(allow_, &QCheckBox::clicked, this, &MainWindow::onAllow);
  connect(copy_connection_, &QPushButton::clicked, this, &MainWindow::onCopyConnection);
  connect(disconnect_guest_, &QPushButton::clicked, this, [this] {
    Result<std::string> done = device_.HandleAccessAction("disconnect-guest", false, "", "", 0);
    if (!done) options_.env.ShowError(this, done.error());
  });
  connect(view_requests_, &QPushButton::clicked, this, &MainWindow::openApproval);
  connect(view_review_, &QPushButton::clicked, this, &MainWindow::openReview);
  connect(copy_code_, &QPushButton::clicked, this, [this] {
    copyFresh([](const desktop::State& s) { return s.access_panel.pairing_code.code; });
  });
  connect(copy_address_, &QPushButton::clicked, this, [this] {
    copyFresh([](const desktop::State& s) { return s.access_panel.direct_address.address; });
  });
  connect(copy_id_, &QPushButton::clicked, this,
          [this] { copyFresh([](const desktop::State& s) { return s.id; }); });
  connect(rotate_id_, &QPushButton::clicked, this, &MainWindow::onRotate);
  connect(edit_permission_, &QPushButton::clicked, this, [this] {
    Result<void> done = EditPermission(this, device_, options_.env, options_.choose_folder);
    if (!done) options_.env.ShowError(this, done.error());
  });
}

void MainWindow::connectPartnerHandlers() {
  connect(partner_id_, &QLineEdit::textChanged, this, &MainWindow::updateConnectButton);
  connect(partner_code_, &QLineEdit::textChanged, this, &MainWindow::updateConnectButton);
  auto* f4 = new QShortcut(QKeySequence(Qt::Key_F4), partner_id_);
  // The shortcut fires only while the partner ID field itself has the focus, not anywhere else in
  // the window.
  f4->setContext(Qt::WidgetShortcut);
  connect(f4, &QShortcut::activated, this, &MainWindow::onRecent);
  connect(recent_, &QPushButton::clicked, this, &MainWindow::onRecent);
  connect(connect_, &QPushButton::clicked, this, &MainWindow::onConnect);
  connect(partner_code_, &QLineEdit::returnPressed, this, [this] {
    // Enter in the code field does not go through the button, so the button's enabled state has to
    // be checked here.
    if (connect_->isEnabled()) onConnect();
  });
  connect(disconnect_peer_, &QPushButton::clicked, this, [this] {
    Result<void> done = device_.HandlePartnerAction("disconnect-peer", "", "", "", "", "");
    if (!done) options_.env.ShowError(this, done.error());
  });
  connect(copy_guide_, &QPushButton::clicked, this, &MainWindow::onCopyGuide);
}

// Takes a new snapshot at the click instead of reading last_, which can be one timer period old; a
// code or address that has just changed is therefore copied in its current form.
void MainWindow::copyFresh(const std::function<std::string(const desktop::State&)>& pick) {
  (void)CopyText(options_.env, this, pick(device_.State()));
}

void MainWindow::onMcp() {
  Result<int> chosen = PickMenuItem(
      this, mcp_, {QStringLiteral("复制 Codex 配置（TOML）"), QStringLiteral("复制通用配置（JSON）")});
  if (!chosen) return options_.env.ShowError(this, chosen.error());
  // A negative index means no entry was picked and ends the handler without a message. Index 0 is
  // the TOML entry and index 1 the JSON entry, which is what the comparison with 1 below passes
  // on.
  if (*chosen < 0 || !CheckCommandLine(options_.env, this)) return;
  if (CopyText(options_.env, this, desktop::MCPConfig(options_.env.command_path, *chosen == 1))) {
    mcp_->setText(QStringLiteral("已复制 MCP 配置"));
    mcp_until_ = Clock::now() + kFeedback;
  }
}

// Index 0 stands for "lan" and 1 for "relay", as in drawSettings; both places must agree.
// currentIndexChanged also fires for changes made in code, so mode_guard_ keeps those from being
// sent to the device as user choices.
void MainWindow::onMode(int index) {
  if (mode_guard_ || index < 0) return;
  Result<void> done = device_.HandlePartnerAction("mode", index == 1 ? "relay" : "lan", "", "", "", "");
  if (done) return;
  options_.env.ShowError(this, done.error());
  // The box already shows the refused choice. Say the device is in "lan" and switching to "relay"
  // failed: the index goes from 1 back to 0, and without the guard that would send a second "mode"
  // action.
  mode_guard_ = true;
  mode_->setCurrentIndex(device_.State().mode == "relay" ? 1 : 0);
  mode_guard_ = false;
}

void MainWindow::onAllow(bool checked) {
  Result<std::string> done = device_.HandleAccessAction("allow", checked, "", "", 0);
  if (done) return;
  options_.env.ShowError(this, done.error());
  // The click has already flipped the box, so after a failure it is set back to what the device
  // reports.
  allow_->setChecked(device_.State().allowed);
}

void MainWindow::onCopyConnection() {
  Result<std::string> text = device_.HandleAccessAction("copy-connection-info", false, "", "", 0);
  if (!text) return options_.env.ShowError(this, text.error());
  if (CopyText(options_.env, this, *text)) {
    copy_connection_->setText(QStringLiteral("已复制连接信息"));
    copied_until_ = Clock::now() + kFeedback;
  }
}

void MainWindow::onRotate() {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("更换本设备 ID？"),
                  QStringLiteral("旧 ID 将失效。伙伴设备需要使用新 ID 重新连接。"),
                  QMessageBox::Yes | QMessageBox::No, this);
  // Enter and Escape both end in No, so the ID is replaced only on an explicit Yes.
  box.setDefaultButton(QMessageBox::No);
  if (box.exec() != QMessageBox::Yes) return;
  Result<std::string> done = device_.HandleAccessAction("rotate-id", false, "", "", 0);
  if (!done) options_.env.ShowError(this, done.error());
}

void MainWindow::onRecent() {
  // F4 reaches this handler without the button, so the button's enabled state is checked again.
  if (!recent_->isEnabled()) return;
  Result<std::string> chosen = PickRecentDevice(this, recent_, partners_);
  if (!chosen) return options_.env.ShowError(this, chosen.error());
  if (chosen->empty()) return;
  // Code and address belong to one partner and are dropped when another is chosen. Case and
  // surrounding spaces do not count: with " ab-1 " in the field, choosing "AB-1" keeps both.
  if (partner_id_->text().trimmed().compare(Q(*chosen), Qt::CaseInsensitive) != 0) {
    partner_code_->clear();
    partner_address_->clear();
  }
  partner_id_->setText(Q(*chosen));
  partner_code_->setFocus();
}

// One button both connects and cancels. The choice follows a fresh snapshot, so an attempt that
// began after the last drawing is cancelled rather than started twice.
void MainWindow::onConnect() {
  const desktop::State s = device_.State();
  Result<void> done = Ok();
  if (s.partner_panel.connecting) {
    done = device_.HandlePartnerAction("disconnect-peer", "", "", "", "", "");
  } else {
    // The code is copied out before the field is cleared. The field is emptied whatever the
    // outcome, so another attempt needs the code entered again.
    const std::string code = S(partner_code_->text());
    partner_code_->clear();
    // Text left in the address field while it is hidden is not sent; the device gets an empty
    // address instead.
    const std::string address =
        s.partner_panel.direct_address_visible ? S(partner_address_->text()) : std::string();
    done = device_.HandlePartnerAction("connect", "", "", S(partner_id_->text()), code, address);
  }
  if (!done) options_.env.ShowError(this, done.error());
}

void MainWindow::onCopyGuide() {
  const desktop::State s = device_.State();
  if (s.outgoing.phase != "connected" || !CheckCommandLine(options_.env, this)) return;
  if (CopyText(options_.env, this, Guide(options_.env.command_path, s.outgoing))) {
    copy_guide_->setText(QStringLiteral("已复制说明"));
  }
}

// The first Refresh fills last_, which the start-up message is read from. The timer is created
// only after that message has been handled, so no tick comes from it earlier.
void MainWindow::Start() {
  Refresh();
  if (last_ && !last_->message.empty()) options_.env.ShowError(this, last_->message);
  timer_ = new QTimer(this);
  timer_->setInterval(static_cast<int>(options_.period.count()));
  connect(timer_, &QTimer::timeout, this, [this] {
    // An update being installed ends the App: close the window like the user would.
    if (device_.UpdateQuitCh().closed()) {
      StopTimer();
      close();
      return;
    }
    Refresh();
  });
  timer_->start();
}

void MainWindow::StopTimer() {
  // The timer does not exist before Start, yet closing the window may already call this.
  if (timer_ != nullptr) timer_->stop();
}

void MainWindow::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (icon_set_) return;
  // Set before the icon is loaded, so further paint events do not queue it again. The zero timer
  // defers the decoding until control is back in the event loop.
  icon_set_ = true;
  QTimer::singleShot(0, this, [this] { setWindowIcon(ProgramIcon()); });
}

void MainWindow::closeEvent(QCloseEvent* event) {
  StopTimer();
  // An open dialog runs a nested event loop inside runDialog; cancelling it lets that call unwind.
  if (dialog_ != nullptr) dialog_->Cancel();
  // Closing the main window ends the program: the activity windows go with it.
  for (ActivityWindow* w : {live_window_.get(), history_window_.get()}) {
    // Hidden, not destroyed: the windows stay owned by their unique_ptr members. By default Qt
    // quits when the last visible primary window closes, so one left on screen could keep the loop
    // running.
    if (w != nullptr && w->Form() != nullptr) w->Form()->hide();
  }
  event->accept();
}

Result<void> RunMainWindow(desktop::Device& device, Env env) {
  MainWindow window(device, WindowOptions{.env = std::move(env)});
  window.show();
  window.Start();
  // SIGINT and SIGTERM are blocked in every thread: this one takes them and closes the
  // window on the UI thread.
  std::jthread stopper([&window](std::stop_token stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const timespec tick{.tv_sec = 0, .tv_nsec = 200'000'000};
    while (!stop.stop_requested()) {
      // Returns the signal number, or -1 when the wait times out; the latter just leads to another
      // look at the stop request.
      if (::sigtimedwait(&set, nullptr, &tick) > 0) {
        // Widgets may be touched on the UI thread only, so the close is queued there instead of
        // being called from this thread.
        QMetaObject::invokeMethod(&window, [&window] { window.close(); }, Qt::QueuedConnection);
        return;
      }
    }
  });
  QApplication::exec();
  window.StopTimer();
  return Ok();
}

}  // namespace tovix::window
