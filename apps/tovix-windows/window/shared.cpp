/*
 * Helpers that the windows call on user actions and on redraws. Failures with a text for the user
 * go through Env::ShowError, which picks the replaceable hook or the modal box, while the menu
 * functions hand their errors back as a Result. The popup and the message box run their own event
 * loop, so those calls return only once the user has answered. SetTranscript replaces the whole
 * text of a box and then rebuilds the cursor and scroll position that the replacement loses.
 */
#include "shared.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QIcon>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <algorithm>
#include <filesystem>

#include "base/format.h"

// The icon is compiled into this static library: its resources register by name.
static void initIconResource() { Q_INIT_RESOURCE(tovix); }

namespace tovix::window {

void Env::ShowError(QWidget* owner, const std::string& text) const {
  if (text.empty()) return;
  // An unset hook is valid and leads to the modal box.
  if (alert) {
    alert(owner, QStringLiteral("tovix"), Q(text));
  } else {
    AlertBox(owner, QStringLiteral("tovix"), Q(text));
  }
}

void AlertBox(QWidget* owner, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, owner);
  box.exec();
}

bool CopyText(const Env& env, QWidget* owner, const std::string& text) {
  if (text.empty()) return false;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) {
    env.ShowError(owner, "无法打开剪贴板");
    return false;
  }
  const QString value = Q(text);
  clipboard->setText(value, QClipboard::Clipboard);
  // setText reports no result, so reading the clipboard back is the only sign of a refused write.
  // Both sides are compared as decoded QStrings, not as the original bytes.
  if (clipboard->text(QClipboard::Clipboard) != value) {
    env.ShowError(owner, "无法写入剪贴板");
    return false;
  }
  return true;
}

Result<int> PickMenuItem(QWidget* owner, QPushButton* anchor, const QStringList& items) {
  // Tested before the anchor: an empty list counts as a dismissed menu, even with a null button.
  if (items.isEmpty()) return -1;
  if (anchor == nullptr) return Error("无法打开菜单");
  QMenu menu(owner);
  std::vector<QAction*> actions;
  for (const QString& item : items) {
    QString text = item;
    // A single "&" in a menu text marks the next letter as a shortcut and disappears; "A&B" must
    // be passed as "A&&B".
    text.replace(QStringLiteral("&"), QStringLiteral("&&"));
    actions.push_back(menu.addAction(text));
  }
  // The width is known only after the items are added. With the button's right edge at x = 500 and
  // a menu 180 wide, the menu opens at x = 320.
  const QSize size = menu.sizeHint();
  const QPoint bottom_right = anchor->mapToGlobal(QPoint(anchor->width(), anchor->height()));
  QAction* chosen = menu.exec(QPoint(bottom_right.x() - size.width(), bottom_right.y()));
  for (std::size_t i = 0; i < actions.size(); ++i) {
    // A dismissed menu gives a null action, which equals none of the entries, so the loop falls
    // through to -1.
    if (actions[i] == chosen) return static_cast<int>(i);
  }
  return -1;
}

QString RecentItemText(const desktop::RecentDevice& partner) {
  // Counts bytes: "1234567890" becomes "34567890", and an ID of 8 bytes or fewer stays whole.
  const std::string tail =
      partner.id.size() > 8 ? partner.id.substr(partner.id.size() - 8) : partner.id;
  return Q(partner.name) + QStringLiteral(" · ") + Q(tail);
}

Result<std::string> PickRecentDevice(QWidget* owner, QPushButton* anchor,
                                     const std::vector<desktop::RecentDevice>& partners) {
  QStringList items;
  for (const desktop::RecentDevice& partner : partners) items << RecentItemText(partner);
  Result<int> chosen = PickMenuItem(owner, anchor, items);
  if (!chosen) return chosen.error();
  // The menu was filled in the order of `partners`, so its index is valid here too. Dismissal (-1)
  // becomes an empty ID, which is a success and not an error.
  if (*chosen < 0 || static_cast<std::size_t>(*chosen) >= partners.size()) return std::string();
  return partners[static_cast<std::size_t>(*chosen)].id;
}

bool CheckCommandLine(const Env& env, QWidget* owner) {
  std::error_code error;
  // The overload with an error code reports a failed lookup through `error` instead of throwing.
  // It follows symbolic links, so a link to a file passes and a link to a folder does not.
  const std::filesystem::file_status status = std::filesystem::status(env.command_path, error);
  if (env.command_path.empty() || error || !std::filesystem::exists(status) ||
      std::filesystem::is_directory(status)) {
    env.ShowError(owner, "请解压完整的 Windows 包，让 tovix.exe 与 tovix-windows.exe 位于同一目录");
    return false;
  }
  return true;
}

std::string QuoteShell(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    // In a single-quoted PowerShell string a doubled quote stands for one quote: it's becomes
    // 'it''s'.
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// Joins three paragraphs: how to reach the device, what its permission allows, and how to stop or
// check a task. The path and the device name are quoted because they appear as arguments of a
// PowerShell line.
std::string Guide(std::string_view command_path, const controller::Status& status) {
  std::string first =
      "tovix 远程操作说明\n仅在用户明确要求操作该设备时，按任务范围调用。只收到说明时，请等待任务，不要试跑。\n\n"
      "伙伴设备 ID：" + status.id +
      "\n如果已配置 tovix MCP，先用 device_state 核对设备和会话，提交任务后用 task 查看原调用。\n\n"
      "本机入口（PowerShell）：& " + QuoteShell(command_path) +
      "\n目标参数：--device " + QuoteShell(status.name) +
      "\n入口复用 tovix 当前会话；若断开，请用户在 App 中重连。\n"
      "调用顺序：入口、子命令、目标参数、可选参数、--、任务参数。";
  std::string second;
  // The "workspace" permission describes file operations alone; the other values, unknown ones
  // included, get the run and codex text, with the first sentence telling them apart.
  if (status.permission == "workspace") {
    second =
        "指定目录权限只提供 files。-- 后是操作（list、read、write、mkdir、remove）和相对路径，路径用 / "
        "分隔。list 可省略路径，write 在路径后传一个文本参数。";
  } else {
    const std::string sentence = status.permission == "all"        ? "伙伴已开启完全访问。"
                                 : status.permission == "approval" ? "任务需要伙伴批准。请等待当前调用，避免重复提交。"
                                                                   : "伙伴未报告任务权限。";
    const std::string shell = status.platform == "windows" ? "PowerShell" : "zsh";
    second = sentence + "\nrun：把用户要求的 " + shell +
             " 命令作为 -- 后的一个参数。\ncodex：仅在用户要求委托给远端 Codex 时使用，把任务作为 -- "
             "后的一个参数，默认只读。\n如需指定工作目录，在 -- 前加 --dir，传入伙伴设备上的绝对路径。";
  }
  std::string third = "取消本机调用可中止任务。";
  // Advice on an unknown result is added only if the partner supports job status; job_replay then
  // decides between naming `recover` and `status`.
  if (status.job_status) {
    third += "\n结果未知时，请报告状态，不要重跑原任务。用户要求核实时，";
    third += status.job_replay ? "用 recover 同步记录" : "用 status 查询结果";
    third += "：在入口后依次传子命令和原任务 ID。";
  }
  return first + "\n\n" + second + "\n\n" + third;
}

}  // namespace tovix::window

namespace tovix::window {

QFont FixedFont(int points) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSize(points);
  return font;
}

QIcon ProgramIcon() {
  // The static initialiser runs the registration once, on the first call, and before the ":/" path
  // below is looked up.
  static const bool registered = (initIconResource(), true);
  (void)registered;
  QIcon icon(QStringLiteral(":/tovix/tovix.png"));
  // An icon made from a path can be non-null although no image loaded; having no sizes is what
  // reveals that.
  return icon.availableSizes().isEmpty() ? QIcon() : icon;
}

void SetTranscript(QPlainTextEdit* box, const QString& text, bool reset, bool follow) {
  QString value = text;
  if (value.size() > kMaxBoxChars) {
    value = follow ? value.right(kMaxBoxChars) : value.left(kMaxBoxChars);
  }
  // Compared after the cut, so an over-long text whose kept part is unchanged leaves the box
  // alone.
  if (!reset && box->toPlainText() == value) return;
  QScrollBar* bar = box->verticalScrollBar();
  const int first_line = bar->value();
  // Read before the text is replaced, because setPlainText resets cursor and scrolling. A maximum
  // of 0 means that everything fits, which counts as being at the bottom.
  const bool at_bottom = bar->maximum() <= 0 || bar->value() >= bar->maximum();
  const QTextCursor old = box->textCursor();
  const int anchor = old.anchor();
  const int position = old.position();
  const bool selected = old.hasSelection();
  box->setPlainText(value);
  QTextCursor cursor = box->textCursor();
  if (follow && (reset || (at_bottom && !selected))) {
    cursor.movePosition(QTextCursor::End);
    box->setTextCursor(cursor);
    box->ensureCursorVisible();
    bar->setValue(bar->maximum());
  } else if (reset) {
    cursor.movePosition(QTextCursor::Start);
    box->setTextCursor(cursor);
    bar->setValue(0);
  } else {
    const int end = static_cast<int>(value.size());
    // Anchor first, then position with KeepAnchor, which keeps the direction of the selection.
    // Both are limited to the new length: anchor 100 and position 40 in a text cut to 60 become 60
    // and 40.
    cursor.setPosition(std::min(anchor, end));
    cursor.setPosition(std::min(position, end), QTextCursor::KeepAnchor);
    box->setTextCursor(cursor);
    // Comes after setTextCursor, which may scroll to show the cursor and would otherwise override
    // the restored line.
    bar->setValue(std::min(first_line, bar->maximum()));
  }
}

}  // namespace tovix::window
