// The terminal channel: permission gate, approval, archive stages, and a terminal whose raw
// bytes flow both ways until either side ends it, followed by exactly one exit result.
//
// Tasks per terminal: the handler (output loop), the input copy, the request watcher
// (cancel and resize) and the close arranged on the terminal context. The size and the
// running terminal are shared between handler and watcher under `Shared::mu`; resizing
// itself happens outside that lock.
#include <signal.h>

#include <optional>
#include <thread>

#include "base/json.h"
#include "base/scope_exit.h"
#include "host/channel_io.h"
#include "host/jobs.h"
#include "protocol/frame.h"
#include "ssh/messages.h"

namespace tovix::host {
namespace {

constexpr std::size_t kTerminalReadBytes = 4096;
constexpr std::size_t kInputBufferBytes = 8192;
constexpr std::string_view kTerminalText = "交互式终端会话";
constexpr std::string_view kTerminalApprovalText = "打开交互式终端会话";

struct Shared {
  std::mutex mu;
  protocol::PTYSize size;
  std::shared_ptr<protocol::PTYSession> running;

  // Stores `size` and resizes the running terminal, if any.
  void resize(protocol::PTYSize next) {
    std::shared_ptr<protocol::PTYSession> terminal;
    {
      std::lock_guard<std::mutex> lock(mu);
      size = next;
      terminal = running;
    }
    if (terminal) (void)terminal->Resize(next.cols, next.rows);
  }
};

// Answers the partner's requests on the terminal channel until it closes; then cancels.
void watchRequests(const std::shared_ptr<ssh::Channel>& ch, Shared& shared,
                   const CancelFunc& cancel) {
  while (std::unique_ptr<ssh::Request> request = ch->AcceptRequest()) {
    if (request->name() == protocol::kRequestCancel) {
      cancel();
      (void)request->Reply(true);
      continue;
    }
    if (request->name() == protocol::kRequestResize && request->payload().size() <= kMaxResizePayload) {
      Result<protocol::PTYSize> size =
          DecodeJson<protocol::PTYSize>(crypto::AsText(request->payload()));
      if (size) {
        shared.resize(size->Normalized());
        (void)request->Reply(true);
        continue;
      }
    }
    (void)request->Reply(false);
  }
  cancel();
}

// Copies the partner's keystrokes into the terminal until either side ends.
void copyInput(const std::shared_ptr<ssh::Channel>& ch, protocol::PTYSession& terminal) {
  std::vector<std::uint8_t> buffer(kInputBufferBytes);
  for (;;) {
    Result<std::size_t> n = ch->Read(buffer);
    if (!n || *n == 0) return;
    std::span<const std::uint8_t> data(buffer.data(), *n);
    while (!data.empty()) {
      Result<std::size_t> written = terminal.Write(data);
      if (!written || *written == 0) return;
      data = data.subspan(*written);
    }
  }
}

// Whether a terminal's exit code is what closing it gives: success, or the hang-up and kill
// signals that closing a terminal sends on this platform.
bool endedByClose(std::uint32_t code) {
  return code == 0 || code == 128 + SIGHUP || code == 128 + SIGKILL;
}

// The permission's refusal of a terminal, or nothing.
std::optional<protocol::Result> terminalRefused(const JobPolicy& policy) {
  if (policy.mode == kModeWorkspace) {
    return channelResult(protocol::kResultCodeRefused,
                         "受控端只允许指定目录中的文件操作，不能打开交互式终端",
                         protocol::kReasonRestricted);
  }
  if (policy.mode != kModeApproval && policy.mode != kModeAll) {
    return channelResult(protocol::kResultCodeRefused, "受控端权限设置无效，终端未启动",
                         protocol::kReasonRestricted);
  }
  return std::nullopt;
}

// Opens the terminal's record in `log` (when there is an archive) into `record`; the
// refusal when that failed.
std::optional<protocol::Result> beginTerminalRecord(activity::Log& log, const std::string& work_dir,
                                                    bool needs_approval, activity::Record& record) {
  if (!log) return std::nullopt;
  protocol::Job job{
      .kind = std::string(protocol::kKindPTY), .dir = work_dir, .text = std::string(kTerminalText)};
  Result<activity::Record> begun =
      log.BeginTracked(activity::kIncoming, "", work_dir, job, needs_approval, std::nullopt);
  if (!begun) {
    return channelResult(protocol::kResultCodeSystemFailure, "受控端无法创建操作记录，终端未启动",
                         protocol::kReasonNotSubmitted);
  }
  record = *begun;
  return std::nullopt;
}

// Asks the local user to approve the terminal and notes the approval in `record`: the
// refusal (its `approved` telling whether the user had approved), or nothing.
std::optional<protocol::Result> approveTerminal(Approvals& approvals, const Context& term_ctx,
                                                std::uint64_t generation,
                                                std::chrono::nanoseconds window,
                                                const std::string& work_dir,
                                                activity::Record& record) {
  protocol::Result verdict = approvals.Wait(term_ctx, generation, window,
                                            Approval{.kind = std::string(protocol::kKindPTY),
                                                     .text = std::string(kTerminalApprovalText),
                                                     .dir = approvalText(work_dir)});
  if (verdict.code != 0 || !verdict.reason.empty()) {
    verdict.approved = false;
    return verdict;
  }
  if (record && !record.MarkApproved()) {
    protocol::Result failed =
        channelResult(protocol::kResultCodeSystemFailure, "受控端无法保存批准状态，终端未启动",
                      protocol::kReasonNotSubmitted);
    failed.approved = true;
    return failed;
  }
  return std::nullopt;
}

// The stages before the start: room in the archive and the start recorded.
std::optional<protocol::Result> prepareTerminal(activity::Record& record) {
  if (!record) return std::nullopt;
  if (Result<void> space = record.CheckSpace(); !space) {
    return channelResult(protocol::kResultCodeSystemFailure, space.error().text() + "；终端未启动",
                         protocol::kReasonNotSubmitted);
  }
  if (!record.MarkExecuting()) {
    return channelResult(protocol::kResultCodeSystemFailure, "受控端无法保存任务阶段，终端未启动",
                         protocol::kReasonNotSubmitted);
  }
  return std::nullopt;
}

// Starts the terminal at the size last asked for and makes it the one resizes go to; a
// resize that arrived while it started is applied.
Result<std::shared_ptr<protocol::PTYSession>> startTerminal(const Context& term_ctx,
                                                            protocol::PTYRunner& runner,
                                                            Shared& shared,
                                                            const std::string& work_dir) {
  protocol::PTYSize size;
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    size = shared.size;
  }
  Result<std::unique_ptr<protocol::PTYSession>> started = runner.StartPTY(
      term_ctx, protocol::PTYRequest{.dir = work_dir, .cols = size.cols, .rows = size.rows});
  if (!started) return std::move(started).error();
  std::shared_ptr<protocol::PTYSession> terminal = std::move(*started);
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    shared.running = terminal;
    size = shared.size;
  }
  (void)terminal->Resize(size.cols, size.rows);
  return terminal;
}

}  // namespace

protocol::PTYRunner* Jobs::ptyRunner() const {
  return dynamic_cast<protocol::PTYRunner*>(runner_.get());
}

void Jobs::HandlePTY(const Context& session, std::uint64_t generation,
                     std::unique_ptr<ssh::NewChannel> channel, std::string dir,
                     std::uint16_t cols, std::uint16_t rows) {
  protocol::PTYRunner* runner = ptyRunner();
  if (runner == nullptr) {
    (void)channel->Reject(ssh::kOpenUnknownChannelType, "伙伴未启用交互式终端");
    return;
  }
  Result<std::shared_ptr<ssh::Channel>> accepted = channel->Accept();
  if (!accepted) return;
  std::shared_ptr<ssh::Channel> ch = *accepted;

  auto [term_ctx, cancel_term] = WithCancel(session);
  Shared shared;
  shared.size = protocol::PTYSize{cols, rows}.Normalized();
  std::thread watcher([ch, &shared, cancel = cancel_term] { watchRequests(ch, shared, cancel); });
  std::thread input;
  ScopeExit cleanup([&, cancel = cancel_term] {
    cancel();
    ch->Close();
    watcher.join();
    if (input.joinable()) input.join();
  });

  activity::Record record;
  bool approved = false;
  // Completes the record and sends the one exit result.
  auto finish = [&](protocol::Result result) {
    if (record) (void)record.Complete(result);
    const std::string json = EncodeJson(result);
    (void)ch->SendRequest(session, protocol::kRequestPTYExit, false, crypto::AsBytes(json));
  };

  const JobPolicy policy = jobPolicy(generation);
  if (!policy.current || term_ctx.is_done()) return finish(channelCanceled());
  const std::string work_dir = !dir.empty() && policy.mode != kModeWorkspace ? dir : home_;
  const bool needs_approval = policy.mode == kModeApproval;
  if (auto refused = beginTerminalRecord(activity_, work_dir, needs_approval, record)) {
    return finish(std::move(*refused));
  }
  if (auto refused = terminalRefused(policy)) return finish(std::move(*refused));
  if (needs_approval) {
    std::optional<protocol::Result> refused =
        approveTerminal(approvals_, term_ctx, generation, approvalWindow(), work_dir, record);
    if (refused) return finish(std::move(*refused));
    approved = true;
  }
  auto finishApproved = [&](protocol::Result result) {
    result.approved = approved;
    finish(std::move(result));
  };
  if (term_ctx.is_done()) return finishApproved(channelCanceled());
  if (auto refused = prepareTerminal(record)) return finishApproved(std::move(*refused));
  Result<std::shared_ptr<protocol::PTYSession>> terminal =
      startTerminal(term_ctx, *runner, shared, work_dir);
  if (!terminal) {
    return finishApproved(channelResult(protocol::kResultCodeStartFailed,
                                        terminal.error().text(), protocol::kReasonStartFailed));
  }
  Context::Registration close_terminal = term_ctx.on_done([t = *terminal] { (void)t->Close(); });
  (void)ch->SendRequest(session, protocol::kRequestPTYStarted, false);
  finishApproved(runTerminal(term_ctx, cancel_term, ch, *terminal, record, input));
}

protocol::Result Jobs::runTerminal(const Context& term_ctx, const CancelFunc& cancel_term,
                                   const std::shared_ptr<ssh::Channel>& ch,
                                   const std::shared_ptr<protocol::PTYSession>& terminal,
                                   activity::Record& record, std::thread& input) {
  input = std::thread([ch, terminal, cancel = cancel_term] {
    copyInput(ch, *terminal);
    cancel();
  });
  std::vector<std::uint8_t> buffer(kTerminalReadBytes);
  for (;;) {
    Result<std::size_t> n = terminal->Read(buffer);
    if (!n) break;
    if (*n == 0) continue;
    const crypto::ByteView data(buffer.data(), *n);
    if (record) {
      (void)record.Observe(protocol::Frame{.kind = protocol::kFrameStdout,
                                           .data = crypto::Bytes(data.begin(), data.end())});
    }
    if (!ch->Write(data)) {
      cancel_term();
      break;
    }
  }
  (void)terminal->Close();
  protocol::Result result = terminal->Wait();
  if (term_ctx.is_done() && result.error.empty() && endedByClose(result.code)) {
    result = channelCanceled();
  }
  return result;
}

}  // namespace tovix::host
