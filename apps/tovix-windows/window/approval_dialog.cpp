/*
 * Builds and runs two modal Qt dialogs on top of desktop::Device: one takes a yes or no for a
 * single pending request, the other edits the access permission. Run() has build() pick one of
 * three bodies and append a shared answer row, then makes a first Refresh() and enters a nested
 * event loop. While that loop runs, Refresh(), Cancel() and the button handlers work on the same
 * widgets through the member pointers. Both dialogs send the user's choice through
 * Device::HandleAccessAction under an action name. EditPermission() keeps its dialog on the stack
 * and shares no state with ApprovalDialog.
 */
#include "approval_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>

namespace tovix::window {
namespace {

// Compared with QString::size(), so it counts UTF-16 units, not bytes: 1024 * 1024.
constexpr int kMaxBoxChars = 1048576;

QFont fixedFont(int points) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSize(points);
  return font;
}

// Starts from the widget's current font, so family and inherited settings stay; `points` of 0
// keeps the size too.
QFont boldFont(QWidget* widget, int points = 0) {
  QFont font = widget->font();
  if (points > 0) font.setPointSize(points);
  font.setBold(true);
  return font;
}

// The label has to exist before its font is built, because boldFont() derives from the font the
// label takes from its parent.
QLabel* boldLabel(const QString& text, QWidget* parent, int points = 0) {
  auto* label = new QLabel(text, parent);
  label->setFont(boldFont(label, points));
  return label;
}

// A read-only text box for partner text (already escaped by the host).
QPlainTextEdit* readOnlyBox(const std::string& text, const QString& name, QWidget* parent) {
  auto* box = new QPlainTextEdit(parent);
  box->setReadOnly(true);
  box->setFont(fixedFont(10));
  // Shown even for short text, so the text width stays the same and a long text is seen at once to
  // scroll.
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QString value = Q(text);
  if (value.size() > kMaxBoxChars) value.truncate(kMaxBoxChars);
  // Plain text: any markup in the partner's text is shown as typed, not rendered.
  box->setPlainText(value);
  box->setAccessibleName(name);
  box->setObjectName(name);
  return box;
}

// Default clock of ApprovalDialog. It must use the same unit and epoch as the requests'
// expires_at, since Refresh() subtracts one from the other.
std::int64_t systemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// An unknown mode gives an empty string, not an error, so a caller that adds a prefix then shows
// the prefix alone.
QString PermissionTitle(std::string_view mode) {
  if (mode == "all") return QStringLiteral("完全访问 · 所有目录");
  if (mode == "approval") return QStringLiteral("请求批准");
  if (mode == "workspace") return QStringLiteral("完全访问 · 指定目录");
  return {};
}

// Creates no widgets; that waits for Run(). `device` and `env` are held by reference and must
// outlive this object. That exactly one of `request` and `review` is set is checked later, in
// build().
ApprovalDialog::ApprovalDialog(desktop::Device& device, const Env& env,
                               std::optional<host::Approval> request,
                               std::optional<desktop::LocalReview> review,
                               std::function<std::int64_t()> now)
    : device_(device),
      env_(env),
      request_(std::move(request)),
      review_(std::move(review)),
      now_(now ? std::move(now) : systemMillis) {}

// Run() leaves dialog_ null when it returns, and deleting null does nothing, so there is work here
// only if the object goes away before that.
ApprovalDialog::~ApprovalDialog() { delete dialog_; }

// The agent's change: its title and details.
ApprovalDialog::Body ApprovalDialog::buildReview(QVBoxLayout* layout) {
  // Reads review_ unchecked: build() calls this only when it is set. The returned height is
  // applied by build().
  QDialog* dialog = dialog_;
  dialog->setWindowTitle(QStringLiteral("Agent 请求"));
  auto* title = boldLabel(Q(review_->title), dialog, 13);
  title->setWordWrap(true);
  layout->addWidget(title);
  auto* detail = readOnlyBox(review_->detail, QStringLiteral("Agent 请求详情"), dialog);
  detail->setMinimumHeight(64);
  layout->addWidget(detail);
  return {QStringLiteral("批准"), 205};
}

// An access request: the applicant's name and ID, and the permission it would get.
ApprovalDialog::Body ApprovalDialog::buildAccessRequest(QVBoxLayout* layout) {
  QDialog* dialog = dialog_;
  dialog->setWindowTitle(QStringLiteral("接入申请"));
  auto* name = boldLabel(Q(request_->device.name), dialog, 13);
  name->setWordWrap(true);
  name->setObjectName(QStringLiteral("applicantName"));
  layout->addWidget(name);
  layout->addWidget(new QLabel(QStringLiteral("设备 ID"), dialog));
  // A read-only line edit instead of a label lets the user select and copy the ID, and scroll
  // through a long one.
  auto* id = new QLineEdit(Q(request_->device.id), dialog);
  id->setReadOnly(true);
  id->setFont(fixedFont(10));
  id->setAccessibleName(QStringLiteral("申请接入的设备 ID"));
  id->setObjectName(QStringLiteral("申请接入的设备 ID"));
  layout->addWidget(id);
  // The permission comes from the device's current state, not from the request.
  auto* permission = new QLabel(
      QStringLiteral("接入权限：") + PermissionTitle(device_.State().permission.mode), dialog);
  permission->setObjectName(QStringLiteral("accessPermission"));
  layout->addWidget(permission);
  return {QStringLiteral("同意接入"), 205};
}

// A job or terminal: its directory, Codex's sandbox, and the full text.
ApprovalDialog::Body ApprovalDialog::buildJobRequest(QVBoxLayout* layout) {
  QDialog* dialog = dialog_;
  // A kind other than "codex" or "pty" gets the wording for a terminal command; "connect" never
  // arrives here because build() sends it to buildAccessRequest().
  const bool codex = request_->kind == "codex";
  const bool pty = request_->kind == "pty";
  dialog->setWindowTitle(codex ? QStringLiteral("批准 Codex 任务")
                         : pty ? QStringLiteral("批准交互式终端")
                               : QStringLiteral("批准终端命令"));
  layout->addWidget(boldLabel(QStringLiteral("工作目录"), dialog));
  auto* dir = readOnlyBox(request_->dir, QStringLiteral("工作目录"), dialog);
  dir->setFixedHeight(45);
  layout->addWidget(dir);
  if (codex) {
    // Only the exact value "read-only" is shown as read-only; any other value is shown as
    // workspace-writable.
    auto* sandbox =
        new QLabel(request_->sandbox == "read-only" ? QStringLiteral("Codex 沙箱：只读")
                                                    : QStringLiteral("Codex 沙箱：工作区可写"),
                   dialog);
    sandbox->setObjectName(QStringLiteral("sandbox"));
    layout->addWidget(sandbox);
  }
  // Used twice: as the visible heading and as the box's accessible and object name.
  const QString label = codex ? QStringLiteral("完整任务提示词")
                        : pty ? QStringLiteral("请求内容")
                              : QStringLiteral("完整命令");
  layout->addWidget(boldLabel(label, dialog));
  auto* text = readOnlyBox(request_->text, label, dialog);
  text->setMinimumHeight(126);
  // The only stretch in this body, so extra height goes to the request's text and the directory
  // box keeps its 45 pixels.
  layout->addWidget(text, 1);
  return {QStringLiteral("仅批准这次"), 340};
}

// The bottom row: the countdown, "稍后", "拒绝" and the approve button `yes_text`.
void ApprovalDialog::buildAnswerRow(QVBoxLayout* layout, const QString& yes_text) {
  // Shared by the three bodies. It has to run before the first Refresh(), which fills remaining_
  // and switches the buttons made here.
  QDialog* dialog = dialog_;
  auto* row = new QHBoxLayout();
  row->setSpacing(9);
  remaining_ = new QLabel(dialog);
  remaining_->setObjectName(QStringLiteral("remaining"));
  SetTextColor(remaining_, env_.palette.muted);
  later_ = new QPushButton(QStringLiteral("稍后"), dialog);
  later_->setObjectName(QStringLiteral("later"));
  no_ = new QPushButton(QStringLiteral("拒绝"), dialog);
  no_->setObjectName(QStringLiteral("no"));
  yes_ = new QPushButton(yes_text, dialog);
  yes_->setObjectName(QStringLiteral("yes"));
  // "稍后" is the default (Enter) and Escape closes the dialog: neither gives an answer.
  later_->setDefault(true);
  // Buttons in a QDialog are auto-default unless told otherwise, and would become the Enter button
  // on getting focus. With this off, Enter on a focused "拒绝" or approve button still goes to "稍后";
  // answering takes a click or the space bar.
  no_->setAutoDefault(false);
  yes_->setAutoDefault(false);
  row->addWidget(remaining_);
  row->addStretch(1);
  row->addWidget(later_);
  row->addWidget(no_);
  row->addWidget(yes_);
  layout->addLayout(row);
  QObject::connect(later_, &QPushButton::clicked, dialog, &QDialog::reject);
  // The dialog is the connection's context object, so the handlers that capture `this` are
  // disconnected when the dialog is deleted.
  QObject::connect(no_, &QPushButton::clicked, dialog, [this] { answer(false); });
  QObject::connect(yes_, &QPushButton::clicked, dialog, [this] { answer(true); });
}

Result<void> ApprovalDialog::build(QWidget* owner) {
  // Equal flags mean both or neither are set. Checking before the dialog is created leaves nothing
  // to clean up, and makes it valid below to read request_ whenever review_ is empty.
  if (request_.has_value() == review_.has_value()) return Error("无法显示审批窗口");
  auto* dialog = new QDialog(owner);
  // Set before the body builders run, since they take the parent for their widgets from dialog_.
  dialog_ = dialog;
  dialog->setObjectName(QStringLiteral("approvalDialog"));
  SetBackground(dialog, env_.palette.canvas);
  auto* layout = new QVBoxLayout(dialog);
  layout->setSpacing(9);
  dialog->setMinimumWidth(560);
  const Body body = review_                       ? buildReview(layout)
                    : request_->kind == "connect" ? buildAccessRequest(layout)
                                                  : buildJobRequest(layout);
  dialog->setMinimumHeight(body.min_height);
  buildAnswerRow(layout, body.yes_text);
  return Ok();
}

// Works out afresh from the snapshot and the clock whether the request can still be answered, and
// updates the widgets if they exist.
bool ApprovalDialog::Refresh(const desktop::State& snapshot) {
  bool open = false;
  std::int64_t expires = 0;
  if (review_) {
    // The ID is compared as well as the presence, so a different request that has taken the slot
    // ends this one.
    open = snapshot.local_review.has_value() && snapshot.local_review->id == review_->id;
    expires = review_->expires_at;
  } else {
    open = snapshot.incoming.approval.has_value() && snapshot.incoming.approval->id == request_->id;
    expires = request_->expires_at;
  }
  const std::int64_t left_ms = expires - now_();
  // Rounded up, so 0 appears only when no time is left: 1 ms gives (1 + 999) / 1000 = 1, 1500 ms
  // gives 2, 2000 ms gives 2. A time already past is held at 0.
  const std::int64_t seconds = left_ms > 0 ? (left_ms + 999) / 1000 : 0;
  const bool live = open && seconds > 0;
  const QString text = live ? QStringLiteral("剩余 %1 秒").arg(seconds)
                            : QStringLiteral("该请求已结束");
  // remaining_ is null before the dialog is built. Comparing the text skips needless work when
  // called several times within one second; the buttons can depend on the same test because the
  // ended text differs from every countdown text.
  if (remaining_ != nullptr && remaining_->text() != text) {
    remaining_->setText(text);
    // Only the caption changes; the button still closes the dialog without an answer.
    later_->setText(live ? QStringLiteral("稍后") : QStringLiteral("关闭"));
    no_->setEnabled(live);
    yes_->setEnabled(live);
  }
  return live;
}

Result<void> ApprovalDialog::Run(QWidget* owner) {
  if (Result<void> built = build(owner); !built) return built;
  // This first call also fills in the countdown and button states before the dialog appears. A
  // request that is already over is not an error: there is just nothing to ask.
  if (!Refresh(device_.State())) {
    delete dialog_;
    dialog_ = nullptr;
    return Ok();
  }
  // A dialog owned by a minimised window could stay out of sight with it while blocking input.
  if (owner != nullptr && owner->isMinimized()) owner->showNormal();
  // Queued because exec() below blocks: the call runs inside its event loop, once the dialog is
  // up. With the dialog as context, the call is dropped if the dialog is deleted first.
  QMetaObject::invokeMethod(
      dialog_,
      [dialog = dialog_, owner] {
        dialog->raise();
        dialog->activateWindow();
        // Not in front: ask the desktop to flag the App's taskbar entry.
        if (!dialog->isActiveWindow()) QApplication::alert(owner != nullptr ? owner : dialog);
      },
      Qt::QueuedConnection);
  // The result code is not needed, since answer() has already told the device by the time the loop
  // ends.
  dialog_->exec();
  // Deleted here and not in a button handler, so no widget is destroyed while its own signal is
  // being handled.
  delete dialog_;
  dialog_ = nullptr;
  // Makes later Refresh() calls skip the widgets that have just been deleted.
  remaining_ = nullptr;
  return Ok();
}

// Ends the nested loop in Run(), which then deletes the dialog; nothing is sent to the device.
// Does nothing when no dialog exists.
void ApprovalDialog::Cancel() {
  if (dialog_ != nullptr) dialog_->reject();
}

bool ApprovalDialog::Visible() const { return dialog_ != nullptr && dialog_->isVisible(); }

// Sends the answer under the ID stored at construction, with separate action names for local
// reviews and partner requests. Every path closes the dialog, and Run() treats accept and reject
// alike.
void ApprovalDialog::answer(bool approve) {
  if (review_) {
    (void)device_.HandleAccessAction(approve ? "approve-local" : "reject-local", false, "", "",
                                     review_->id);
    dialog_->accept();
    return;
  }
  Result<std::string> done =
      device_.HandleAccessAction(approve ? "approve" : "reject", false, "", "", request_->id);
  if (done) {
    dialog_->accept();
  } else {
    dialog_->reject();
  }
}

namespace {

// The permission editor's controls.
struct PermissionControls {
  // Borrowed pointers: each widget is owned by its Qt parent. They are null until both
  // addModeAndScope() and addDirectoryAndButtons() have run.
  QComboBox* mode = nullptr;
  QWidget* scope_box = nullptr;
  QComboBox* scope = nullptr;
  QWidget* dir_box = nullptr;
  QLineEdit* directory = nullptr;
  QPushButton* browse = nullptr;
  QLabel* explanation = nullptr;
  QPushButton* cancel = nullptr;
  QPushButton* save = nullptr;
};

// A combo box with `items`, its accessible and object name `name`, at `index`.
QComboBox* namedCombo(QWidget* parent, const QString& name, const QStringList& items, int index) {
  auto* combo = new QComboBox(parent);
  combo->addItems(items);
  combo->setAccessibleName(name);
  combo->setObjectName(name);
  combo->setCurrentIndex(index);
  return combo;
}

// The approval mode row and the directory scope row (shown for full access).
void addModeAndScope(QDialog& dialog, QVBoxLayout* layout, const host::Permission& current,
                     PermissionControls& c) {
  auto* mode_row = new QHBoxLayout();
  mode_row->addWidget(new QLabel(QStringLiteral("批准方式"), &dialog));
  // The index order matters to EditPermission(), which reads 0 as approval and 1 as full access.
  // "all" and "workspace" both start at 1 here; the scope box tells them apart.
  c.mode = namedCombo(&dialog, QStringLiteral("批准方式"),
                      {QStringLiteral("请求批准"), QStringLiteral("完全访问")},
                      current.mode == "approval" ? 0 : 1);
  mode_row->addWidget(c.mode, 1);
  layout->addLayout(mode_row);

  // A widget around the row lets one setVisible() hide the caption and the box together.
  c.scope_box = new QWidget(&dialog);
  auto* scope_row = new QHBoxLayout(c.scope_box);
  scope_row->setContentsMargins(0, 0, 0, 0);
  scope_row->addWidget(new QLabel(QStringLiteral("目录范围"), c.scope_box));
  // Index 0 is all directories, 1 a chosen one. So "workspace" starts as mode 1, scope 1; "all" as
  // 1, 0; "approval" as 0, 0 with this row hidden.
  c.scope = namedCombo(c.scope_box, QStringLiteral("目录范围"),
                       {QStringLiteral("所有目录"), QStringLiteral("指定目录")},
                       current.mode == "workspace" ? 1 : 0);
  scope_row->addWidget(c.scope, 1);
  layout->addWidget(c.scope_box);
}

// The chosen directory row, the explanation and the buttons.
void addDirectoryAndButtons(QDialog& dialog, QVBoxLayout* layout, const host::Permission& current,
                            PermissionControls& c) {
  c.dir_box = new QWidget(&dialog);
  auto* dir_row = new QHBoxLayout(c.dir_box);
  dir_row->setContentsMargins(0, 0, 0, 0);
  c.directory = new QLineEdit(Q(current.directory), c.dir_box);
  // The path can be changed only through the browse button, not typed.
  c.directory->setReadOnly(true);
  c.directory->setAccessibleName(QStringLiteral("指定目录"));
  c.directory->setObjectName(QStringLiteral("指定目录"));
  c.directory->setPlaceholderText(QStringLiteral("尚未选择目录"));
  c.browse = new QPushButton(QStringLiteral("选择目录…"), c.dir_box);
  c.browse->setObjectName(QStringLiteral("browse"));
  dir_row->addWidget(c.directory, 1);
  dir_row->addWidget(c.browse);
  layout->addWidget(c.dir_box);

  c.explanation = new QLabel(&dialog);
  c.explanation->setWordWrap(true);
  c.explanation->setObjectName(QStringLiteral("explanation"));
  layout->addWidget(c.explanation);
  layout->addStretch(1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  c.cancel = new QPushButton(QStringLiteral("取消"), &dialog);
  c.save = new QPushButton(QStringLiteral("保存"), &dialog);
  c.save->setObjectName(QStringLiteral("保存"));
  buttons->addWidget(c.cancel);
  buttons->addWidget(c.save);
  layout->addLayout(buttons);
}

}  // namespace

Result<void> EditPermission(QWidget* owner, desktop::Device& device, const Env& env,
                            std::function<QString(QWidget*)> choose_folder) {
  // A copy, so the editor's starting values stay fixed while it is open.
  const host::Permission current = device.State().permission;
  QDialog dialog(owner);
  dialog.setObjectName(QStringLiteral("permissionEditor"));
  dialog.setWindowTitle(QStringLiteral("接入权限"));
  SetBackground(&dialog, env.palette.canvas);
  dialog.resize(468, 258);
  dialog.setMinimumSize(430, 230);
  auto* layout = new QVBoxLayout(&dialog);
  layout->setSpacing(10);

  PermissionControls c;
  addModeAndScope(dialog, layout, current, c);
  addDirectoryAndButtons(dialog, layout, current, c);
  QComboBox* mode = c.mode;
  QWidget* scope_box = c.scope_box;
  QComboBox* scope = c.scope;
  QWidget* dir_box = c.dir_box;
  QLineEdit* directory = c.directory;
  QPushButton* browse = c.browse;
  QLabel* explanation = c.explanation;
  QPushButton* cancel = c.cancel;
  QPushButton* save = c.save;

  // Derives visibility, explanation and the save button from the controls alone, so it can run
  // after any change. Pointers are captured by value.
  auto update = [=] {
    const bool full = mode->currentIndex() == 1;
    const bool chosen_dir = full && scope->currentIndex() == 1;
    scope_box->setVisible(full);
    dir_box->setVisible(chosen_dir);
    explanation->setText(
        chosen_dir ? QStringLiteral("伙伴可直接操作该目录中的文件。终端命令和远端 Codex 不可用。")
        : full     ? QStringLiteral("伙伴可直接运行命令和 Codex 任务，权限与本机当前用户相同。")
                   : QStringLiteral("每次终端命令或 Codex 任务都需在本机手动批准。"));
    // Blocks only one case: full access, a chosen directory and no path yet. With mode 1, scope 1
    // and an empty path the button is off; switching the scope to 0 turns it on again.
    save->setEnabled(!(chosen_dir && directory->text().isEmpty()));
  };
  // Needed once by hand: the starting indexes were set before the signals were connected.
  update();
  QObject::connect(mode, &QComboBox::currentIndexChanged, &dialog, update);
  QObject::connect(scope, &QComboBox::currentIndexChanged, &dialog, update);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  // Capturing locals by reference works because dialog.exec() runs inside this function, so they
  // outlive every click.
  QObject::connect(browse, &QPushButton::clicked, &dialog, [&, update] {
    const QString folder =
        choose_folder ? choose_folder(&dialog)
                      : QFileDialog::getExistingDirectory(&dialog, QStringLiteral("选择允许访问的目录"));
    // An empty result means that the browser was cancelled; the earlier path stays.
    if (folder.isEmpty()) return;
    directory->setText(folder);
    // Nothing is connected to the field's text changes, so the save button must be updated here.
    update();
  });
  QObject::connect(save, &QPushButton::clicked, &dialog, [&] {
    // The reverse of the starting indexes: mode 0 gives "approval" whatever the hidden scope box
    // holds; 1, 0 gives "all"; 1, 1 gives "workspace".
    const std::string chosen = mode->currentIndex() == 0   ? "approval"
                               : scope->currentIndex() == 0 ? "all"
                                                            : "workspace";
    // The path is sent for "workspace" only, so one left in the hidden field does not go along
    // with another mode.
    Result<std::string> saved = device.HandleAccessAction(
        "permission", false, chosen, chosen == "workspace" ? S(directory->text()) : "", 0);
    if (!saved) {
      if (env.alert) {
        env.alert(&dialog, QStringLiteral("接入权限"), Q(saved.error().text()));
      } else {
        AlertBox(&dialog, QStringLiteral("接入权限"), Q(saved.error().text()));
      }
      // Skips accept(), so the editor stays open with the user's choices.
      return;
    }
    dialog.accept();
  });
  dialog.exec();
  // Ok after a cancel as well as a save; the caller is not told which.
  return Ok();
}

}  // namespace tovix::window
