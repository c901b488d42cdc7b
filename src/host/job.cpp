// The job channel: permission gate, approval, archive stages, the run with its deadline,
// and the delivery of the archived output and exactly one result frame.
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "base/scope_exit.h"
#include "base/signal.h"
#include "base/thread_name.h"
#include "host/jobs.h"
#include "host/session_internal.h"
#include "protocol/frame.h"
#include "protocol/outcome.h"

namespace tovix::host {
namespace {

// Frames go to the partner through the channel. Each write that the partner's window took
// counts as delivery progress: the delivery wait gives up only on a partner that stopped
// taking bytes, not on one that is slow.
class ChannelWriter final : public protocol::Writer {
 public:
  explicit ChannelWriter(std::shared_ptr<ssh::Channel> channel) : channel_(std::move(channel)) {}
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (Result<void> written = channel_->Write(data); !written) return std::move(written).error();
    // Stamped only after a successful write. Relaxed order is enough, since the reader needs just
    // the time and no other data with it.
    last_progress_.store(Context::Clock::now().time_since_epoch().count(),
                         std::memory_order_relaxed);
    return data.size();
  }

  // Before the first write this is the clock's epoch, so the max in waitDelivery picks the job's
  // end instead.
  Context::Clock::time_point LastProgress() const {
    return Context::Clock::time_point(
        Context::Clock::duration(last_progress_.load(std::memory_order_relaxed)));
  }

 private:
  std::shared_ptr<ssh::Channel> channel_;
  std::atomic<Context::Clock::rep> last_progress_{0};
};

protocol::Result makeResult(std::uint32_t code, std::string error, std::string_view reason) {
  return protocol::Result{.code = code, .error = std::move(error), .reason = std::string(reason)};
}

protocol::Result canceled() {
  return makeResult(protocol::kResultCodeCanceled, "远端任务已取消", protocol::kReasonCanceled);
}

protocol::Result stageFailed() {
  return makeResult(protocol::kResultCodeSystemFailure, "受控端无法保存任务阶段，任务未启动",
                    protocol::kReasonNotSubmitted);
}

constexpr std::string_view kAuditIncomplete = "受控端未能完整保存操作记录";

// Answers the partner's requests on a job channel until it closes: "cancel" ends the job;
// the end of the channel does too.
void watchJobRequests(const std::shared_ptr<ssh::Channel>& ch, const CancelFunc& cancel_job) {
  while (std::unique_ptr<ssh::Request> request = ch->AcceptRequest()) {
    if (request->name() == protocol::kRequestCancel) {
      // Cancelled before the reply goes out, so a reply that fails or blocks cannot hold up the
      // stop.
      cancel_job();
      (void)request->Reply(true);
    } else {
      (void)request->Reply(false);
    }
  }
  cancel_job();
}

// The result for a job whose record could not be made.
protocol::Result recordRefused(const Result<activity::Record>& begun) {
  if (!begun && Is(begun.error(), activity::kDuplicateErrorTag)) {
    return makeResult(protocol::kResultCodeSystemFailure,
                      "该任务已登记，未重复执行，请查询原任务结果",
                      protocol::kReasonDuplicateRequest);
  }
  if (!begun && Is(begun.error(), activity::kSpaceErrorTag)) {
    return makeResult(protocol::kResultCodeSystemFailure, "受控端记录空间不足，任务未启动",
                      protocol::kReasonNotSubmitted);
  }
  return makeResult(protocol::kResultCodeSystemFailure, "受控端无法创建操作记录，任务未启动",
                    protocol::kReasonNotSubmitted);
}

// The stages between admission and the run: the approval noted, the job still wanted, room
// in the archive and the start recorded. Nothing when the job may run.
std::optional<protocol::Result> prepareRun(activity::Record& record, bool approved,
                                           const Context& job_ctx, const Context& run_ctx) {
  if (approved && !record.MarkApproved()) return stageFailed();
  if (job_ctx.is_done()) return canceled();
  if (Result<void> space = record.CheckSpace(); !space) {
    return makeResult(protocol::kResultCodeSystemFailure, space.error().text() + "；任务未启动",
                      protocol::kReasonNotSubmitted);
  }
  // `run_ctx` also ends when the job's time runs out, so a deadline that passes this early is
  // reported as cancelled, not as timed out.
  if (run_ctx.is_done()) return canceled();
  // The last gate: past it the record says the job is executing, so a failure here still means
  // that nothing ran.
  if (!record.MarkExecuting()) return stageFailed();
  return std::nullopt;
}

// The run's own result, replaced when its deadline passed, it was cancelled, or its output
// could not be archived.
protocol::Result settleRun(const Context& run_ctx, const activity::Record& record,
                           protocol::Result result) {
  if (std::optional<Error> err = run_ctx.err()) {
    result = IsDeadlineExceeded(*err) ? makeResult(protocol::kResultCodeTimedOut, "远端任务已超时",
                                                   protocol::kReasonTimedOut)
                                      : canceled();
  }
  // Checked last so that an archive failure outranks the run's own result: the output writers'
  // error callback cancels the run, and without this the partner would see a plain cancellation.
  if (Result<void> output = record.OutputError(); !output) {
    const bool full = Is(output.error(), activity::kSpaceErrorTag);
    result =
        makeResult(protocol::kResultCodeSystemFailure,
                   full ? "受控端记录空间不足，任务已停止" : "受控端无法保存操作输出，任务已停止",
                   protocol::kReasonAuditFailed);
    result.outcome = protocol::Outcome{.state = std::string(protocol::kOutcomeCanceled),
                                       .reason = std::string(protocol::kReasonAuditFailed),
                                       .audit_incomplete = true};
  }
  return result;
}

}  // namespace

protocol::Result Jobs::finishJob(activity::Record& record, const protocol::Job& job, bool approved,
                                 protocol::Result result) {
  result.approved = approved;
  result.outcome = result.Describe(job.kind != protocol::kKindFiles);
  // Complete stands first so that it runs for each result; the second test keeps a result already
  // marked incomplete from being marked again.
  if (!record.Complete(result) && !result.outcome->audit_incomplete) {
    result = result.WithAuditFailure(kAuditIncomplete);
  }
  return result;
}

// Nothing means admitted, a value is the refusal to send. Each mode is matched by name and the
// rest is refused, so an unknown mode runs nothing; `approved` turns true only after the local
// user's yes.
std::optional<protocol::Result> Jobs::admitJob(const Context& job_ctx, std::uint64_t generation,
                                               const JobPolicy& policy, const std::string& dir,
                                               const protocol::Job& job, bool& approved) {
  if (policy.mode == kModeWorkspace) {
    if (job.kind != protocol::kKindFiles || !policy.scope) {
      return makeResult(protocol::kResultCodeRefused,
                        "受控端只允许指定目录中的文件操作，请使用 tovix files；任务未执行",
                        protocol::kReasonRestricted);
    }
    return std::nullopt;
  }
  if (job.kind == protocol::kKindFiles) {
    return makeResult(protocol::kResultCodeRefused,
                      "tovix files 需要受控端选择「指定目录」；任务未执行",
                      protocol::kReasonRestricted);
  }
  if (policy.mode == kModeApproval) {
    protocol::Result verdict = waitApproval(job_ctx, generation, dir, jobApprovalTimeout(), job);
    if (verdict.code != 0) return verdict;
    approved = true;
    return std::nullopt;
  }
  if (policy.mode != kModeAll) {
    return makeResult(protocol::kResultCodeRefused, "受控端权限设置无效，任务未执行",
                      protocol::kReasonRestricted);
  }
  return std::nullopt;
}

protocol::Result Jobs::runJob(const Context& run_ctx, const JobPolicy& policy,
                              const protocol::Job& job, protocol::Writer& out,
                              protocol::Writer& err) {
  if (run_ctx.is_done()) return canceled();
  if (policy.mode != kModeWorkspace) return runner_->Run(run_ctx, job, out, err);
  Result<protocol::FileRequest> request = job.FileRequest();
  if (!request) {
    return makeResult(protocol::kResultCodeRefused, request.error().text(),
                      protocol::kReasonRestricted);
  }
  // The scope is not null here: admitJob refuses workspace jobs without one.
  return policy.scope->Run(run_ctx, request->action, request->path, request->content, out);
}

// Takes one job from channel to result frame. The calling thread archives, asks and runs; a
// watcher turns the partner's requests into `cancel_job`, and a sender streams the record back
// while the run fills it. Three nested contexts keep their ends apart: `session` carries the
// delivery, `job_ctx` the approval and `run_ctx` the run, so a cancelled job can still deliver its
// result.
void Jobs::HandleJob(const Context& session, const CancelFunc& cancel_session,
                     std::uint64_t generation, std::unique_ptr<ssh::NewChannel> channel,
                     const protocol::Job& job) {
  Result<std::shared_ptr<ssh::Channel>> accepted = channel->Accept();
  if (!accepted) return;
  std::shared_ptr<ssh::Channel> ch = *accepted;
  ChannelWriter writer(ch);

  auto [job_ctx, cancel_job] = WithCancel(session);
  std::thread watcher([ch, cancel_job = cancel_job] {
    NameThisThread("job-requests");
    watchJobRequests(ch, cancel_job);
  });
  // Runs on every return below. Close has to come before join, because the watcher sits in
  // AcceptRequest until the channel ends.
  ScopeExit end_job([&, cancel_job = cancel_job] {
    cancel_job();
    ch->Close();
    watcher.join();
  });

  // Read once, so that the directory, the gate and the run all follow the same permission even if
  // it changes meanwhile.
  const JobPolicy policy = jobPolicy(generation);
  if (!policy.current || job_ctx.is_done()) {
    (void)protocol::WriteResult(writer, canceled());
    return;
  }
  // The directory for the record and the approval. In mode "all" a job with dir /tmp gets /tmp and
  // one without gets the home directory; in workspace mode the job's own dir is ignored.
  std::string dir = home_;
  if (policy.mode == kModeWorkspace) {
    dir = policy.directory;
  } else if (!job.dir.empty()) {
    dir = job.dir;
  }
  const bool needs_approval = policy.mode == kModeApproval && job.kind != protocol::kKindFiles;
  // The record is opened before the gate, so refused jobs are archived too and a duplicate is
  // turned away before anyone is asked.
  Result<activity::Record> begun =
      activity_.BeginTracked(activity::kIncoming, "", dir, job, needs_approval, std::nullopt);
  if (!begun || !*begun) {
    (void)protocol::WriteResult(writer, recordRefused(begun));
    return;
  }
  activity::Record record = *begun;
  bool approved = false;
  std::optional<protocol::Result> refused = admitJob(job_ctx, generation, policy, dir, job, approved);
  // The time starts after the approval, so a job with a timeout of 30 that waited 60 seconds for
  // the user still gets its 30; a negative timeout counts as 0.
  auto [run_ctx, cancel_run] =
      WithTimeout(job_ctx, std::chrono::seconds(std::max<std::int64_t>(job.timeout, 0)));
  if (!refused) refused = prepareRun(record, approved, job_ctx, run_ctx);
  if (refused) {
    (void)protocol::WriteResult(writer, finishJob(record, job, approved, std::move(*refused)));
    return;
  }
  // From here on the job may have run: the partner gets what was archived, then the result.
  activity::ResultSlot results;
  Signal delivered;
  std::thread sender([&] {
    NameThisThread("job-send");
    // Only a job that waited for approval is announced as started. If that request fails nothing
    // is followed, but `delivered` still closes, or waitDelivery would never return.
    const bool started =
        !approved || ch->SendRequest(session, protocol::kRequestJobStarted, false).has_value();
    if (started) (void)record.Follow(session, writer, results);
    delivered.close();
  });
  ScopeExit join_sender([&] { sender.join(); });  // it uses the record, the slot and the signal

  auto fail = [cancel_run = cancel_run](const Error&) { cancel_run(); };
  activity::Record::Writer stdout_writer = record.OutputWriter(protocol::kFrameStdout, fail);
  activity::Record::Writer stderr_writer = record.OutputWriter(protocol::kFrameStderr, fail);
  protocol::Result result = runJob(run_ctx, policy, job, stdout_writer, stderr_writer);
  // finishJob completes the record before Put, so the result handed to the sender already tells of
  // a failed archive.
  results.Put(finishJob(record, job, approved, settleRun(run_ctx, record, std::move(result))));
  waitDelivery(session, ch, delivered, cancel_session, [&writer] { return writer.LastProgress(); });
}

// Returns only once `delivered` is closed, and escalates on the way: it waits while the partner
// keeps taking bytes, then closes the channel, then after the grace ends the whole session.
void Jobs::waitDelivery(const Context& session, const std::shared_ptr<ssh::Channel>& channel,
                        const Signal& delivered, const CancelFunc& cancel_session,
                        const std::function<Context::Clock::time_point()>& last_progress) {
  const std::chrono::nanoseconds limit = orDefault(options_.delivery_timeout, kDeliveryTimeout);
  // The limit counts from the later of the job's end and the partner's last progress.
  const Context::Clock::time_point ended = Context::Clock::now();
  // With a limit of 10 seconds and the job over at second 0, a write at second 7 moves the end to
  // second 17.
  auto quiet_until = [&] {
    return (last_progress ? std::max(ended, last_progress()) : ended) + limit;
  };
  for (;;) {
    auto [wait_ctx, end_wait] = WithDeadline(session, quiet_until());
    const bool done = delivered.wait(wait_ctx);
    end_wait();
    if (done) return;
    // A wait that timed out goes round again if a write moved the end in the meantime; an ended
    // session stops at once.
    if (session.is_done() || Context::Clock::now() >= quiet_until()) break;
  }
  // Close gets its own thread so that the grace is counted even while Close blocks.
  std::thread closer([channel] { channel->Close(); });
  const std::chrono::nanoseconds grace = orDefault(options_.delivery_grace, kDeliveryGrace);
  if (!delivered.wait_for(grace)) {
    cancel_session();
    // No limit here: the sender uses the record and the writer on HandleJob's stack, which must
    // not unwind before it is done.
    delivered.wait();
  }
  closer.join();
}

}  // namespace tovix::host
