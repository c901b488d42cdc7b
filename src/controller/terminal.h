// The terminal model behind the App's terminal panel: in line mode every entered line is
// one "run" job on the current session, its output appended to a bounded transcript; in
// PTY mode an interactive terminal on the partner receives typed text directly.
//
// `mu_` guards every field; it is never held while calling the manager other than to read
// its current session, nor while writing to the partner. Callbacks of jobs and terminals
// arrive on their own tasks and change the state only while their job or terminal is still
// the current one. The panel reads Snapshot with the last version it has seen and may block
// in WaitChange until there is a newer one. The destructor cancels the running line job and
// terminal and waits for their tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "activity/log.h"
#include "activity/transcript.h"
#include "base/context.h"
#include "base/context_condition.h"
#include "base/json.h"
#include "base/result.h"
#include "base/task_group.h"
#include "controller/pty_client.h"

namespace tovix::controller {

class Manager;

inline constexpr std::string_view kTerminalRunning = "运行中";
inline constexpr std::string_view kTerminalAwaitingApproval = "等待伙伴批准";
inline constexpr std::string_view kTerminalCanceling = "正在取消…";
inline constexpr std::string_view kTerminalPTYWaiting = "等待伙伴批准（PTY）";
inline constexpr std::string_view kTerminalPTYOpen = "交互终端（PTY）";
inline constexpr std::string_view kTerminalPTYClosing = "正在关闭终端…";
// The timeout of one line job, in seconds.
inline constexpr std::int64_t kTerminalLineTimeout = 60;

struct TerminalSnapshot {
  std::uint64_t session_id = 0;
  std::string target{};
  std::string text{};
  std::string status{};
  bool busy = false;
  bool stopping = false;
  bool pty_active = false;
  bool pty_waiting = false;

  friend bool operator==(const TerminalSnapshot&, const TerminalSnapshot&) = default;
};
void WriteJson(JsonObjectWriter& out, const TerminalSnapshot& value);
void ReadJson(JsonObjectReader& in, TerminalSnapshot& value);

class Terminal {
 public:
  // `peer` must outlive the terminal.
  explicit Terminal(Manager* peer);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The state and the current version; an empty snapshot when `last_version` is current.
  std::pair<TerminalSnapshot, std::uint64_t> Snapshot(std::uint64_t last_version) const;
  // Waits until the version differs from `last_version` or `ctx` ends; the version then.
  std::uint64_t WaitChange(const Context& ctx, std::uint64_t last_version) const;
  // Runs one line (a "run" job, or typed into the open PTY of this session).
  Result<void> Start(const Context& ctx, std::uint64_t session_id, std::string_view text,
                     std::string_view dir);
  // Cancels the running line job, or interrupts the PTY (Ctrl+C; closes it while it still
  // waits for approval).
  void Cancel();
  Result<void> OpenPTY(const Context& ctx, std::uint64_t session_id, std::string_view dir,
                       std::uint16_t cols, std::uint16_t rows);
  Result<void> WritePTY(std::uint64_t session_id, std::string_view text);
  // Asks the partner to resize the open PTY of this session.
  Result<void> ResizePTY(std::uint64_t session_id, std::uint16_t cols, std::uint16_t rows);
  void ClosePTY();

 private:
  struct LineTask {
    std::uint64_t id = 0;
    CancelFunc cancel;
    std::uint8_t last_kind = 0;  // stream of the last frame shown
  };
  struct OpenTerminal {
    std::uint64_t id = 0;
    std::uint64_t session_id = 0;
    std::shared_ptr<PTYClient> client;
    CancelFunc cancel;
  };

  void runLine(std::uint64_t id, const Context& ctx, std::shared_ptr<Session> session,
               protocol::Job job);
  void beginTranscriptLocked(std::uint64_t session_id, const std::string& target);
  PTYCallbacks ptyCallbacks(std::uint64_t id, activity::Record record);
  void endPTYLocked(std::uint64_t id);
  void changedLocked();  // a visible change: the next version, waiters woken

  Manager* const peer_;
  mutable std::mutex mu_;
  TerminalSnapshot state_;
  activity::Transcript output_;
  std::uint64_t version_ = 1;
  mutable ContextCondition changed_;
  std::uint64_t next_id_ = 0;
  std::optional<LineTask> current_;
  std::optional<OpenTerminal> pty_;

  TaskGroup tasks_;  // the line tasks; joined by the destructor
};

}  // namespace tovix::controller
