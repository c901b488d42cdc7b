// The terminal panel of the live activity window: commands typed here run on the connected
// partner one at a time, or go into an interactive terminal (PTY) there; the transcript is
// the device's terminal model, which this panel only draws and calls.
//
// Threads: UI thread only. The terminal model does its network work in its own tasks and
// bumps its version; Refresh reads the snapshot newer than the one drawn and the outgoing
// status, and touches the controls only when one of them changed (or when forced).
#pragma once

#include <QString>
#include <cstdint>
#include <functional>

#include "controller/manager.h"
#include "controller/terminal.h"
#include "desktop/device.h"
#include "shared.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace tovix::window {

class TerminalPanel {
 public:
  TerminalPanel(desktop::Device& device, const Env& env);

  // Builds the controls into `page` (which gets its layout); `open_history` opens the
  // history window.
  void Build(QWidget* page, std::function<void()> open_history);
  void Refresh(bool force);
  // Puts the focus into the command field when there is a session that may run commands;
  // whether it did.
  bool FocusCommand();

 private:
  bool hasSession() const { return outgoing_.session_id != 0; }
  bool filesOnly() const { return outgoing_.permission == "workspace"; }
  bool ptyOn() const { return current_.pty_active && current_.session_id == outgoing_.session_id; }
  bool ptyReady() const { return ptyOn() && !current_.pty_waiting; }
  void buildInput(QWidget* page, QVBoxLayout* layout);
  bool canRun() const;
  void updateRun();
  void submit();
  void toggle();
  void sendInterrupt();
  void setProblem(const std::string& text);
  void drawControls();

  desktop::Device& device_;
  const Env& env_;
  controller::Status outgoing_;
  controller::TerminalSnapshot current_;
  std::uint64_t version_ = 0;
  std::uint64_t draft_session_ = 0;
  bool drawn_ = false;

  QLabel* target_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* prompt_ = nullptr;
  QPlainTextEdit* output_ = nullptr;
  QLineEdit* directory_ = nullptr;
  QLineEdit* input_ = nullptr;
  QPushButton* run_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* pty_toggle_ = nullptr;
  QPushButton* pty_ctrl_c_ = nullptr;
  QLabel* problem_ = nullptr;
};

}  // namespace tovix::window
