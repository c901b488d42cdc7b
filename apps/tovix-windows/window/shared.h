// Small functions shared by the App's windows: the error message box, copying to the
// clipboard, popup menus anchored at a button, the check that the console program lies
// next to the App, and the operating guide copied for an agent. UI thread only.
#pragma once

#include <QFont>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "controller/manager.h"
#include "desktop/recent.h"
#include "palette.h"

class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace tovix::window {

// What every window of the App shares: the colours, where messages go and the console
// program's path.
struct Env {
  Palette palette{};
  // Shows a message box (title, text) owned by `owner` with the error icon. Tests replace
  // it to collect the texts instead of opening modal boxes.
  std::function<void(QWidget* owner, const QString& title, const QString& text)> alert{};
  std::string command_path{};  // the console program `tovix` beside the App

  // "tovix" with the error text; nothing for an empty text.
  void ShowError(QWidget* owner, const std::string& text) const;
  void ShowError(QWidget* owner, const Error& error) const { ShowError(owner, error.text()); }
};

// The message box the App uses outside tests.
void AlertBox(QWidget* owner, const QString& title, const QString& text);

inline QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string S(const QString& text) { return text.toUtf8().toStdString(); }

// Puts `text` on the clipboard; false without a message for an empty text, false with the
// error shown when the clipboard refuses it.
bool CopyText(const Env& env, QWidget* owner, const std::string& text);

// Shows a popup menu with `items` under `anchor`, its right edge at the button's right
// edge; the chosen index, or -1 when dismissed. "&" shows as itself.
Result<int> PickMenuItem(QWidget* owner, QPushButton* anchor, const QStringList& items);
// The recent partners as "name · last 8 of the ID"; the chosen ID, empty when none.
Result<std::string> PickRecentDevice(QWidget* owner, QPushButton* anchor,
                                     const std::vector<desktop::RecentDevice>& partners);
// The text of a recent partner's menu item.
QString RecentItemText(const desktop::RecentDevice& partner);

// Whether the console program exists (a file, not a folder); shows the package error if not.
bool CheckCommandLine(const Env& env, QWidget* owner);

// The operating guide for an agent that operates the connected partner through the
// console program at `command_path`.
std::string Guide(std::string_view command_path, const controller::Status& status);
// `text` in single quotes with each single quote doubled.
std::string QuoteShell(std::string_view text);

// The fixed-width font of commands and output, at `points`.
QFont FixedFont(int points);
// The program icon (embedded in the program); a null icon when it cannot be loaded.
QIcon ProgramIcon();

// The most a read-only text box holds; a longer text keeps its end when the box follows
// the end of the output, else its start.
inline constexpr int kMaxBoxChars = 1048576;
// Puts `text` into a read-only box. Nothing happens when the box already holds it and
// `reset` is false. With `follow`, the box goes to the end when `reset`, or when it was at
// the bottom with nothing selected; otherwise `reset` goes to the start, and without reset
// the user's selection and first visible line are kept.
void SetTranscript(QPlainTextEdit* box, const QString& text, bool reset, bool follow);

}  // namespace tovix::window
