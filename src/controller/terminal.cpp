// The terminal model: line jobs with a bounded transcript, and the interactive terminal.
#include "controller/terminal.h"

#include "base/utf8.h"
#include "controller/manager.h"
#include "controller/run.h"
#include "protocol/errors.h"
#include "protocol/frame.h"
#include "protocol/pty.h"

namespace tovix::controller {

namespace {

// Start refuses line jobs on a session with this permission before it creates a task, so nothing
// is submitted to the partner.
constexpr std::string_view kPermissionWorkspace = "workspace";

}  // namespace

void WriteJson(JsonObjectWriter& out, const TerminalSnapshot& value) {
  out.Field("sessionId", value.session_id);
  out.Field("target", value.target);
  out.Field("text", value.text);
  out.Field("status", value.status);
  out.Field("busy", value.busy);
  out.Field("stopping", value.stopping);
  out.FieldOmitEmpty("ptyActive", value.pty_active);
  out.FieldOmitEmpty("ptyWaiting", value.pty_waiting);
}

void ReadJson(JsonObjectReader& in, TerminalSnapshot& value) {
  in.Field("sessionId", value.session_id);
  in.Field("target", value.target);
  in.Field("text", value.text);
  in.Field("status", value.status);
  in.Field("busy", value.busy);
  in.Field("stopping", value.stopping);
  in.Field("ptyActive", value.pty_active);
  in.Field("ptyWaiting", value.pty_waiting);
}

Terminal::Terminal(Manager* peer) : peer_(peer) {}

Terminal::~Terminal() {
  std::shared_ptr<PTYClient> client;
  {
    // Under the lock the tasks are only told to stop. runLine needs `mu_` to finish, so waiting
    // for it here would deadlock; the waits follow after the unlock.
    std::lock_guard<std::mutex> lock(mu_);
    if (current_) current_->cancel();
    if (pty_) {
      pty_->cancel();
      client = pty_->client;
    }
  }
  if (client) {
    // The exit callback uses this terminal: wait until it has run.
    (void)client->Close();
    client->Done().wait();
  }
  client.reset();
  tasks_.join();
}

std::pair<TerminalSnapshot, std::uint64_t> Terminal::Snapshot(std::uint64_t last_version) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Versions start at 1, so a caller that passes 0 first gets a full snapshot. The text is filled
  // into the copy only; `state_.text` stays empty.
  if (last_version == version_) return {TerminalSnapshot{}, version_};
  TerminalSnapshot snapshot = state_;
  snapshot.text = output_.Text();
  return {snapshot, version_};
}

// Needs `mu_` held: WaitChange tests the version under the same lock, so a change cannot slip in
// between its test and its sleep.
void Terminal::changedLocked() {
  ++version_;
  changed_.notify_all();
}

std::uint64_t Terminal::WaitChange(const Context& ctx, std::uint64_t last_version) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Several changes may pass in one wait: a caller that saw 3 when the version is already 5
  // returns at once with 5. If `ctx` ends first, the result equals `last_version`.
  changed_.wait(lock, ctx, [&] { return version_ != last_version; });
  return version_;
}

void Terminal::beginTranscriptLocked(std::uint64_t session_id, const std::string& target) {
  if (session_id == state_.session_id) {
    output_.Append("\n");
  } else {
    output_ = activity::Transcript();
  }
  // This also clears status, busy, stopping and both PTY flags, so the caller sets its own status
  // and flags afterwards.
  state_ = TerminalSnapshot{.session_id = session_id, .target = target};
}

Result<void> Terminal::Start(const Context& ctx, std::uint64_t session_id, std::string_view text,
                             std::string_view dir) {
  std::shared_ptr<PTYClient> typed_into;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A PTY of another session does not match here and is refused further down as a command still
    // in progress.
    if (pty_ && pty_->session_id == session_id) {
      if (state_.pty_waiting || !pty_->client) return Error("请等待伙伴批准交互式终端");
      typed_into = pty_->client;
    }
  }
  if (typed_into) {
    // The carriage return stands for the Enter key: "ls" is sent as "ls\r".
    const std::string line = std::string(text) + "\r";
    if (Result<std::size_t> n = typed_into->Write(crypto::AsBytes(line)); !n) return n.error();
    return Ok();
  }
  protocol::Job job{.kind = std::string(protocol::kKindRun),
                    .dir = TrimSpace(dir).empty() ? std::string() : std::string(dir),
                    .text = std::string(text),
                    .timeout = kTerminalLineTimeout};
  if (Result<void> valid = job.Validate(); !valid) return valid;

  std::lock_guard<std::mutex> lock(mu_);
  // The lock was released since the PTY check, so both are tested again. Holding it from here
  // until `current_` is set keeps two concurrent calls from both starting a job.
  if (current_ || pty_) return Error("请等待当前命令结束");
  auto [session, current_id] = peer_->CurrentSessionWithID();
  // Guards against a reconnect: a line entered for session 4 is refused once the manager is on
  // session 5, instead of running on a different device.
  if (!session || current_id != session_id) {
    return Error("连接已变化，请确认目标设备后再运行");
  }
  if (session->Permission() == kPermissionWorkspace) {
    return Error("伙伴只允许指定目录内的文件操作");
  }
  auto [task_ctx, cancel] = WithCancel(ctx);
  const std::uint64_t id = ++next_id_;
  current_ = LineTask{.id = id, .cancel = cancel};
  beginTranscriptLocked(session_id, session->Name());
  state_.status = std::string(session->Permission() == kPermissionApproval
                                  ? kTerminalAwaitingApproval
                                  : kTerminalRunning);
  state_.busy = true;
  if (!job.dir.empty()) output_.Append("[" + job.dir + "]\n");
  output_.Append((session->Platform() == "windows" ? "PS> " : "$ ") + job.text + "\n");
  changedLocked();
  // Success means only that the task was started; later failures appear in the transcript. The
  // task may run at once, but its callbacks wait for `mu_` until this call returns.
  tasks_.spawn([this, id, task_ctx = task_ctx, session = session, job = std::move(job)]() mutable {
    runLine(id, task_ctx, std::move(session), std::move(job));
  });
  return Ok();
}

void Terminal::runLine(std::uint64_t id, const Context& ctx, std::shared_ptr<Session> session,
                       protocol::Job job) {
  std::optional<protocol::Result> kept;
  JobOutput out;
  out.frame = [this, id](std::uint8_t kind, crypto::ByteView data) -> Result<void> {
    std::lock_guard<std::mutex> lock(mu_);
    if (!current_ || current_->id != id) return Ok();
    // Output proves that the job was approved. A cancelling status is left as it is.
    if (state_.status == kTerminalAwaitingApproval) state_.status = std::string(kTerminalRunning);
    // A heading marks a change of stream only: after a stdout frame, the sequence stderr, stderr,
    // stdout gets the error heading, none, then the output heading.
    if (kind == protocol::kFrameStderr && current_->last_kind != protocol::kFrameStderr) {
      output_.Append("\n[标准错误]\n");
    } else if (kind == protocol::kFrameStdout && current_->last_kind == protocol::kFrameStderr) {
      output_.Append("\n[标准输出]\n");
    }
    current_->last_kind = kind;
    output_.Append(crypto::AsText(data));
    changedLocked();
    return Ok();
  };
  out.result = [&kept](const protocol::Result& result) -> Result<void> {
    kept = result;
    return Ok();
  };
  out.approved = [this, id] {
    std::lock_guard<std::mutex> lock(mu_);
    if (!current_ || current_->id != id || state_.status != kTerminalAwaitingApproval) return;
    state_.status = std::string(kTerminalRunning);
    changedLocked();
  };
  Result<void> ran = session->run(ctx, out, std::move(job), peer_->Activity());
  // An error replaces a result that was already delivered.
  if (!ran) kept = failureResult(ran.error());
  const protocol::Result result = kept.value_or(protocol::Result{});
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!current_ || current_->id != id) return;
    // Must come before `stopping` is reset, because the closing text depends on it.
    output_.Append("\n[" + terminalResult(result, state_.stopping) + "]\n");
    if (!result.error.empty()) output_.Append(result.error + "\n");
    state_.busy = false;
    state_.stopping = false;
    state_.status.clear();
    cancel = current_->cancel;
    current_.reset();
    changedLocked();
  }
  cancel();
}

void Terminal::Cancel() {
  std::shared_ptr<PTYClient> interrupt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pty_) {
      if (!state_.pty_waiting && pty_->client) interrupt = pty_->client;
    } else {
      // A repeated cancel does nothing. `current_` stays set until runLine finishes, so new lines
      // are still refused meanwhile.
      if (current_ && !state_.stopping) {
        state_.stopping = true;
        state_.status = std::string(kTerminalCanceling);
        changedLocked();
        current_->cancel();
      }
      return;
    }
  }
  if (!interrupt) {
    ClosePTY();
    return;
  }
  const std::uint8_t ctrl_c = 3;
  (void)interrupt->Write(crypto::ByteView(&ctrl_c, 1));
}

}  // namespace tovix::controller
