// The terminal model's PTY mode: opening, typing, resizing and closing the interactive
// terminal on the partner, and what its callbacks change.
#include "base/utf8.h"
#include "controller/manager.h"
#include "controller/run.h"
#include "controller/terminal.h"
#include "protocol/errors.h"
#include "protocol/frame.h"
#include "protocol/pty.h"

namespace tovix::controller {

namespace {

constexpr std::string_view kTerminalJobText = "交互式终端会话";

}  // namespace

// The caller must hold mu_. The id test makes the call harmless when that terminal has already
// ended, so the exit callback and the failure path of OpenPTY can both reach it and only the first
// resets the state.
void Terminal::endPTYLocked(std::uint64_t id) {
  if (!pty_ || pty_->id != id) return;
  pty_.reset();
  state_.busy = false;
  state_.stopping = false;
  state_.pty_active = false;
  state_.pty_waiting = false;
  state_.status.clear();
  changedLocked();
}

// Each callback keeps the id of its own terminal and checks it under mu_, so late events cannot
// touch a successor: with terminal 4 open, data for terminal 3 returns before Append. The activity
// record is updated before that check, so it still gets the event.
PTYCallbacks Terminal::ptyCallbacks(std::uint64_t id, activity::Record record) {
  PTYCallbacks callbacks;
  callbacks.started = [this, id, record]() mutable {
    (void)record.MarkApproved();
    (void)record.MarkExecuting();
    std::lock_guard<std::mutex> lock(mu_);
    if (!pty_ || pty_->id != id) return;
    state_.pty_waiting = false;
    state_.status = std::string(kTerminalPTYOpen);
    changedLocked();
  };
  callbacks.data = [this, id, record](crypto::ByteView data) mutable {
    (void)record.Observe(
        protocol::Frame{.kind = protocol::kFrameStdout, .data = crypto::Bytes(data.begin(), data.end())});
    const std::string text = stripTerminalANSI(crypto::AsText(data));
    // A chunk that is empty after stripping changes nothing, not even the waiting state.
    if (text.empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (!pty_ || pty_->id != id) return;
    // Visible output also ends the waiting state, in case it arrives before the started callback.
    if (state_.pty_waiting) {
      state_.pty_waiting = false;
      state_.status = std::string(kTerminalPTYOpen);
    }
    output_.Append(text);
    changedLocked();
  };
  callbacks.exit = [this, id, record](const protocol::Result& result) mutable {
    (void)record.Complete(result);
    std::lock_guard<std::mutex> lock(mu_);
    if (!pty_ || pty_->id != id) return;
    // This must come before endPTYLocked, which clears the stopping flag that terminalResult
    // reads.
    output_.Append("\n[交互终端已结束 · " + terminalResult(result, state_.stopping) + "]\n");
    if (!result.error.empty()) output_.Append(result.error + "\n");
    endPTYLocked(id);
  };
  return callbacks;
}

Result<void> Terminal::OpenPTY(const Context& ctx, std::uint64_t session_id, std::string_view dir,
                               std::uint16_t cols, std::uint16_t rows) {
  // Validation runs on the normalized request, and those same values are later passed to the
  // session.
  const protocol::PTYRequest request =
      protocol::PTYRequest{.dir = std::string(TrimSpace(dir)), .cols = cols, .rows = rows}
          .Normalized();
  if (Result<void> valid = request.Validate(); !valid) return valid;

  std::shared_ptr<Session> session;
  std::uint64_t id = 0;
  CancelableContext entry = WithCancel(ctx);
  {
    // One lock spans the checks and the assignment of pty_, so two concurrent calls cannot both
    // open a terminal.
    std::lock_guard<std::mutex> lock(mu_);
    if (current_) return Error("请等待当前命令结束");
    if (pty_) return Error("交互式终端已打开");
    std::uint64_t current_id = 0;
    std::tie(session, current_id) = peer_->CurrentSessionWithID();
    if (!session || current_id != session_id) {
      return Error("连接已变化，请确认目标设备后再打开终端");
    }
    if (session->Permission() == "workspace") return Error("伙伴只允许指定目录内的文件操作");
    if (!session->SupportsPTY()) {
      return Error("伙伴版本不支持交互式终端（PTY）")
          .WithCode(std::string(protocol::kCodeUpgradeRequired));
    }
    id = ++next_id_;
    // The entry is stored before the session is asked to open, with a null client. Callbacks that
    // fire early then find their id, ClosePTY can already cancel, and WritePTY and ResizePTY
    // refuse until the client is set.
    pty_ = OpenTerminal{.id = id, .session_id = session_id, .client = nullptr,
                        .cancel = entry.cancel};
    const bool waiting = session->Permission() == kPermissionApproval;
    beginTranscriptLocked(session_id, session->Name());
    state_.busy = true;
    state_.pty_active = true;
    state_.pty_waiting = waiting;
    state_.status = std::string(waiting ? kTerminalPTYWaiting : kTerminalPTYOpen);
    changedLocked();
  }

  activity::Record record;
  if (activity::Log log = peer_->Activity(); log) {
    protocol::Job job{.kind = std::string(protocol::kKindPTY),
                      .dir = request.dir,
                      .text = std::string(kTerminalJobText)};
    Result<activity::Record> begun =
        log.BeginTracked(activity::kOutgoing, session->Name(), session->DefaultDir(), job,
                         session->Permission() == kPermissionApproval, std::nullopt);
    // If there is no log or the entry cannot be begun, the default record stays and the terminal
    // opens anyway.
    if (begun) record = *begun;
  }
  // mu_ is not held here because the callbacks lock it themselves.
  Result<std::shared_ptr<PTYClient>> client = session->OpenPTY(
      entry.context, request.dir, request.cols, request.rows, ptyCallbacks(id, record));
  if (!client) {
    entry.cancel();
    (void)record.Complete(failureResult(client.error()));
    std::lock_guard<std::mutex> lock(mu_);
    endPTYLocked(id);
    return client.error();
  }
  bool closed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The exit callback may have removed the entry while the open was in progress. The new client
    // then has no owner in this object, so it is closed below, after the lock is released, and the
    // call still returns Ok.
    if (pty_ && pty_->id == id) {
      pty_->client = *client;
    } else {
      closed = true;
    }
  }
  if (closed) (void)(*client)->Close();
  return Ok();
}

Result<void> Terminal::WritePTY(std::uint64_t session_id, std::string_view text) {
  std::shared_ptr<PTYClient> client;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pty_ || pty_->session_id != session_id || !pty_->client) {
      return Error("当前没有打开的交互式终端");
    }
    if (state_.pty_waiting) return Error("请等待伙伴批准交互式终端");
    // The shared pointer copy keeps the client alive while Write runs without the lock.
    client = pty_->client;
  }
  if (Result<std::size_t> n = client->Write(crypto::AsBytes(text)); !n) return n.error();
  return Ok();
}

// Unlike WritePTY, this is allowed while the partner's approval is still pending.
Result<void> Terminal::ResizePTY(std::uint64_t session_id, std::uint16_t cols,
                                 std::uint16_t rows) {
  std::shared_ptr<PTYClient> client;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pty_ || pty_->session_id != session_id || !pty_->client) {
      return Error("当前没有打开的交互式终端");
    }
    client = pty_->client;
  }
  return client->Resize(cols, rows);
}

// This only asks for the end: pty_ and the busy state remain until the exit callback or a failed
// open clears them. A repeated call cancels and closes again but does not announce another change.
void Terminal::ClosePTY() {
  std::shared_ptr<PTYClient> client;
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pty_) return;
    if (!state_.stopping) {
      state_.stopping = true;
      state_.status = std::string(kTerminalPTYClosing);
      changedLocked();
    }
    cancel = pty_->cancel;
    client = pty_->client;
  }
  cancel();
  if (client) (void)client->Close();
}

}  // namespace tovix::controller
