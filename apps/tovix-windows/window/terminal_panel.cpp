/*
 * Runs the terminal page: one input line serves both single commands and an interactive PTY. Build
 * creates the widgets and must come before Refresh, which copies the device's state into current_
 * (terminal) and outgoing_ (connection) and redraws from these copies. The button handlers act on
 * the device and then call Refresh, so widgets are not switched by hand in each handler. Whether
 * something is allowed is worked out from the copies, that is, from what the user last saw.
 */
#include "terminal_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tovix::window {
namespace {

// The size is handed over once, when the PTY opens; resizing the window does not change it.
constexpr std::uint16_t kPTYColumns = 100;
constexpr std::uint16_t kPTYRows = 30;

// Returns the widget it was given, so that creating, naming and storing it fit in one expression.
template <typename W>
W* named(W* widget, const QString& object, const QString& accessible = {}) {
  widget->setObjectName(object);
  if (!accessible.isEmpty()) widget->setAccessibleName(accessible);
  return widget;
}

// Partner texts (names, statuses) are shown as plain text, never as markup.
QLabel* plainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// Refresh runs often; skipping an equal text spares the label a needless update.
void setText(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

void setButtonText(QPushButton* button, const QString& text) {
  if (button->text() != text) button->setText(text);
}

}  // namespace

TerminalPanel::TerminalPanel(desktop::Device& device, const Env& env) : device_(device), env_(env) {}

void TerminalPanel::Build(QWidget* page, std::function<void()> open_history) {
  const Palette& p = env_.palette;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(8);

  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  target_ = named(plainLabel(page), QStringLiteral("terminalTarget"));
  QFont bold = target_->font();
  bold.setPointSize(12);
  bold.setBold(true);
  target_->setFont(bold);
  status_ = named(plainLabel(page), QStringLiteral("terminalStatus"));
  // In high contrast this colour is invalid, and SetTextColor then applies the system's text
  // colour.
  SetTextColor(status_, p.muted);
  status_->hide();
  pty_ctrl_c_ = named(new QPushButton(QStringLiteral("Ctrl+C"), page), QStringLiteral("ptyCtrlC"));
  pty_ctrl_c_->hide();
  pty_toggle_ = named(new QPushButton(QStringLiteral("开启 PTY"), page), QStringLiteral("ptyToggle"));
  pty_toggle_->setToolTip(QStringLiteral("打开或关闭持久交互式终端（保持目录与环境变量）"));
  pty_toggle_->hide();
  auto* history = named(new QPushButton(QStringLiteral("操作记录"), page), QStringLiteral("terminalHistory"));
  header->addWidget(target_);
  header->addStretch(1);
  header->addWidget(status_);
  header->addWidget(pty_ctrl_c_);
  header->addWidget(pty_toggle_);
  header->addWidget(history);
  layout->addLayout(header);

  output_ = named(new QPlainTextEdit(page), QStringLiteral("terminalOutput"), QStringLiteral("终端输出"));
  output_->setReadOnly(true);
  output_->setFont(FixedFont(10));
  output_->setMinimumHeight(180);
  output_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // A text box paints its area with Base, not Window, so SetBackground would not colour it. With
  // the empty palette the system's pair stays; setting only one of the two could make the text
  // unreadable.
  if (p.terminal.isValid()) {
    QPalette colors = output_->palette();
    colors.setColor(QPalette::Base, p.terminal);
    colors.setColor(QPalette::Text, p.terminal_text);
    output_->setPalette(colors);
  }
  layout->addWidget(output_, 4);

  // Must precede the connections below, since it creates input_, run_ and cancel_.
  buildInput(page, layout);

  // `page` is the context object, so the connections end with it. The handlers capture `this`, so
  // the panel has to live as long as the page can still send signals.
  QObject::connect(input_, &QLineEdit::textChanged, page, [this] { updateRun(); });
  QObject::connect(input_, &QLineEdit::returnPressed, page, [this] { submit(); });
  QObject::connect(run_, &QPushButton::clicked, page, [this] { submit(); });
  QObject::connect(cancel_, &QPushButton::clicked, page, [this] {
    device_.Terminal().Cancel();
    Refresh(false);
  });
  QObject::connect(pty_ctrl_c_, &QPushButton::clicked, page, [this] { sendInterrupt(); });
  QObject::connect(pty_toggle_, &QPushButton::clicked, page, [this] { toggle(); });
  QObject::connect(history, &QPushButton::clicked, page, [open = std::move(open_history)] {
    if (open) open();
  });
}

// The directory field, the command row and the problem text.
void TerminalPanel::buildInput(QWidget* page, QVBoxLayout* layout) {
  directory_ = named(new QLineEdit(page), QStringLiteral("terminalDirectory"), QStringLiteral("远端工作目录"));
  directory_->setFont(FixedFont(10));
  directory_->setPlaceholderText(QStringLiteral("远端工作目录（默认用户主目录）"));
  directory_->setMaxLength(2048);
  layout->addWidget(directory_);

  auto* command = new QHBoxLayout();
  command->setSpacing(8);
  prompt_ = named(plainLabel(page), QStringLiteral("terminalPrompt"));
  prompt_->setFont(FixedFont(10));
  input_ = named(new QLineEdit(page), QStringLiteral("terminalInput"), QStringLiteral("远端命令"));
  input_->setFont(FixedFont(10));
  input_->setPlaceholderText(QStringLiteral("输入命令，按回车执行"));
  // The limit counts UTF-16 units, not the bytes that are sent: 32768 Chinese characters become
  // 98304 bytes of UTF-8.
  input_->setMaxLength(32768);
  run_ = named(new QPushButton(QStringLiteral("执行"), page), QStringLiteral("terminalRun"));
  QFont run_font = run_->font();
  run_font.setBold(true);
  run_->setFont(run_font);
  run_->setToolTip(QStringLiteral("运行当前命令，执行超时为 60 秒"));
  cancel_ = named(new QPushButton(QStringLiteral("取消"), page), QStringLiteral("terminalCancel"),
                  QStringLiteral("取消当前命令"));
  command->addWidget(prompt_);
  command->addWidget(input_, 1);
  command->addWidget(run_);
  command->addWidget(cancel_);
  layout->addLayout(command);

  problem_ = named(plainLabel(page), QStringLiteral("terminalProblem"));
  problem_->setWordWrap(true);
  SetTextColor(problem_, env_.palette.red);
  problem_->hide();
  layout->addWidget(problem_);
}

bool TerminalPanel::canRun() const {
  if (!hasSession() || filesOnly() || input_->text().trimmed().isEmpty()) return false;
  // With a PTY on, pty_waiting alone holds back the next line and `busy` does not matter; without
  // one, a running command blocks the next.
  return ptyOn() ? !current_.pty_waiting : !current_.busy;
}

void TerminalPanel::updateRun() { run_->setEnabled(canRun()); }

void TerminalPanel::setProblem(const std::string& text) {
  setText(problem_, Q(text));
  problem_->setVisible(!text.empty());
}

bool TerminalPanel::FocusCommand() {
  if (!hasSession() || filesOnly()) return false;
  input_->setFocus();
  return true;
}

// Sends the line to the session of the last refresh, outgoing_.session_id, not to one looked up
// now. A failed start keeps the typed text for another try; a successful one clears it, which also
// disables the run button through textChanged.
void TerminalPanel::submit() {
  // Return in the field arrives here even while the run button is disabled, so the condition is
  // tested again.
  if (!canRun()) return;
  Result<void> started = device_.Terminal().Start(Background(), outgoing_.session_id,
                                                  S(input_->text()), S(directory_->text()));
  if (!started) {
    setProblem(started.error().text());
  } else {
    setProblem("");
    input_->clear();
  }
  Refresh(false);
  // Focus comes after Refresh, which has by then settled whether the field is enabled.
  FocusCommand();
}

// Closing leaves the problem text as it was; opening replaces it, with an empty text on success.
// The directory is read at opening only.
void TerminalPanel::toggle() {
  if (ptyOn()) {
    device_.Terminal().ClosePTY();
    Refresh(false);
    return;
  }
  Result<void> opened = device_.Terminal().OpenPTY(Background(), outgoing_.session_id,
                                                   S(directory_->text()), kPTYColumns, kPTYRows);
  setProblem(opened ? std::string() : opened.error().text());
  Refresh(false);
  FocusCommand();
}

void TerminalPanel::sendInterrupt() {
  // 0x03 is the character a terminal sends for Ctrl+C; it goes out alone, without a line end and
  // without touching the typed text.
  Result<void> sent = device_.Terminal().WritePTY(outgoing_.session_id, std::string_view("\x03", 1));
  setProblem(sent ? std::string() : sent.error().text());
  Refresh(false);
}

// Takes both snapshots, returns early if neither differs from what is drawn, and otherwise redraws
// everything. `force` redraws even without a change, and drawn_ lets the first call through.
void TerminalPanel::Refresh(bool force) {
  controller::Status outgoing = device_.Peer().Snapshot();
  auto [snapshot, version] = device_.Terminal().Snapshot(version_);
  if (!force && drawn_ && version == version_ && outgoing == outgoing_) return;
  drawn_ = true;
  bool reset = false;
  // The terminal snapshot is taken over only under a new version; with an equal one the earlier
  // copy stays in use. A different session ID makes the output jump to its end instead of keeping
  // the reader's place.
  if (version != version_) {
    reset = snapshot.session_id != current_.session_id;
    current_ = std::move(snapshot);
    version_ = version;
  }
  outgoing_ = std::move(outgoing);
  // Drafts are cleared only on reaching another session. Going from 7 to 0 and back to 7 keeps the
  // typed text; going from 7 to 0 to 8 clears it, so that a line meant for one session is not sent
  // to the next.
  if (outgoing_.session_id != 0 && outgoing_.session_id != draft_session_) {
    draft_session_ = outgoing_.session_id;
    directory_->clear();
    input_->clear();
    setProblem("");
  }
  // The output belongs to an earlier session than the connection shown, as after a disconnect; it
  // stays readable, but is labelled with its own target.
  const bool stale = current_.session_id != outgoing_.session_id && !current_.text.empty();
  setText(prompt_, outgoing_.platform == "windows" ? QStringLiteral("PS>") : QStringLiteral("$"));
  QString status;
  // The order sets the priority: a running command hides the files-only note, which hides the
  // connecting note. If none applies, the label is hidden.
  if (current_.busy) {
    status = (stale ? Q(current_.target) + QStringLiteral(" · ") : QString()) + Q(current_.status);
  } else if (filesOnly()) {
    status = QStringLiteral("伙伴只允许文件操作");
  } else if (outgoing_.phase == controller::kPhaseConnecting) {
    status = QStringLiteral("正在连接…");
  }
  setText(status_, status);
  status_->setVisible(!status.isEmpty());
  setText(target_, outgoing_.name.empty() ? QStringLiteral("请先连接伙伴设备") : Q(outgoing_.name));
  QString text = Q(current_.text);
  if (stale) text = QStringLiteral("上次连接：") + Q(current_.target) + QStringLiteral("\n\n") + text;
  SetTranscript(output_, text, reset, true);
  drawControls();
}

// Derives each control's state from current_ and outgoing_, so both must be up to date before the
// call.
void TerminalPanel::drawControls() {
  const bool pty_on = ptyOn();
  const bool pty_available = outgoing_.pty && hasSession() && !filesOnly();
  // An open PTY keeps the button visible even if the partner no longer offers one; otherwise it
  // could not be closed from here.
  pty_toggle_->setVisible(pty_available || pty_on);
  if (pty_on) {
    setButtonText(pty_toggle_, QStringLiteral("关闭 PTY"));
    pty_toggle_->setEnabled(!current_.stopping);
  } else {
    setButtonText(pty_toggle_, QStringLiteral("开启 PTY"));
    pty_toggle_->setEnabled(pty_available && !current_.busy);
  }
  pty_ctrl_c_->setVisible(pty_on);
  pty_ctrl_c_->setEnabled(ptyReady());
  setButtonText(run_, pty_on ? QStringLiteral("发送") : QStringLiteral("执行"));
  const bool may_type = hasSession() && !filesOnly();
  input_->setEnabled(may_type && (!pty_on || ptyReady()));
  // Locked while a PTY is on, because the field is read only when one opens or a command starts.
  directory_->setEnabled(may_type && !pty_on);
  updateRun();
  // During a PTY the Ctrl+C button takes the place of cancelling. Once `stopping` is set, a second
  // cancel is blocked.
  cancel_->setVisible(!pty_on);
  cancel_->setEnabled(!pty_on && current_.busy && !current_.stopping);
}

}  // namespace tovix::window
