// Submitting one job over a session and carrying it to its end.
#include "controller/run.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "activity/log.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "base/signal.h"
#include "base/thread_name.h"
#include "controller/session.h"
#include "protocol/frame.h"
#include "protocol/request_id.h"
#include "ssh/channel.h"
#include "ssh/connection.h"

namespace tovix::controller {

const ErrorTag kJobFailureTag{"controller.job-failure"};

namespace {

const Error* findFailure(const Error& error) {
  return FindInChain(error, [](const Error& node) { return node.tag() == &kJobFailureTag; });
}

// Reads channel data for the frame reader.
class ChannelReader final : public protocol::Reader {
 public:
  explicit ChannelReader(ssh::Channel& channel) : channel_(channel) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override { return channel_.Read(out); }

 private:
  ssh::Channel& channel_;
};

std::optional<std::chrono::system_clock::time_point> wallDeadline(
    std::chrono::nanoseconds timeout) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
}

// The run's deadline while output is read. It moves back while frames keep arriving, so
// that a partner still delivering the output of a job that ended in time is not cut off;
// a partner that goes quiet past the deadline for the result grace is given up.
class ReadDeadline {
 public:
  using Clock = Context::Clock;
  ReadDeadline(Clock::time_point deadline, std::chrono::nanoseconds grace)
      : deadline_(deadline), grace_(std::chrono::duration_cast<Clock::duration>(grace)) {}

  void Progress() {
    last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  Clock::time_point Current() const {
    const Clock::time_point last{Clock::duration(last_.load(std::memory_order_relaxed))};
    return std::max(deadline_, last + grace_);
  }
  bool Passed() const { return Clock::now() >= Current(); }

 private:
  const Clock::time_point deadline_;
  const Clock::duration grace_;
  std::atomic<Clock::rep> last_{0};
};

}  // namespace

// The failure node reads as the result's text and carries the Result as its payload.
Error jobFailure(const protocol::Result& result) {
  return Error(result.error).WithTag(kJobFailureTag).WithPayload(result);
}

Error failedJob(std::string_view reason, std::string_view message, std::string_view request_id,
                bool audit_incomplete) {
  protocol::Result result;
  result.code = protocol::kResultCodeSystemFailure;
  result.error = std::string(message);
  result.reason = std::string(reason);
  result.request_id = std::string(request_id);
  protocol::Outcome outcome = result.Describe(false);
  outcome.audit_incomplete = audit_incomplete;
  result.outcome = std::move(outcome);
  return jobFailure(result);
}

bool IsJobFailure(const Error& error) {
  return findFailure(error) != nullptr;
}

protocol::Result failureResult(const Error& error) {
  if (const Error* node = findFailure(error)) {
    if (const protocol::Result* carried = node->payload<protocol::Result>()) return *carried;
  }
  return failureResult(
      failedJob(protocol::kReasonNotSubmitted, "任务未提交：" + error.text(), "", false));
}

namespace {

// Steps 1-3: the controller issues request IDs itself; the job must be valid and meant for
// `partner`. A partner that can answer status lookups (`job_status`) gets a request ID
// whose secret we keep: the proof returned.
Result<std::optional<activity::RequestProof>> prepareJob(protocol::Job& job,
                                                         std::string_view partner,
                                                         std::string_view peer_id,
                                                         bool job_status, bool job_replay) {
  job.request_id.clear();
  job.replay = false;
  if (Result<void> valid = job.Validate(); !valid) return std::move(valid).error();
  if (!job.device.empty() && job.device != partner) {
    return Errorf("当前连接的是 %q，任务指定的是 %q", partner, job.device);
  }
  if (!job_status) return std::nullopt;
  crypto::Bytes secret = protocol::NewProof();
  job.request_id = protocol::RequestID(secret);
  job.replay = job_replay;
  return activity::RequestProof{.device_id = std::string(peer_id), .secret = std::move(secret)};
}

// One submitted job from the channel's open to its end (steps 10-15): carries the job over
// its channel, then turns any failure into the job failure the run returns.
class JobRun {
 public:
  JobRun(const Context& caller, const JobOutput& out, const protocol::Job& job,
         activity::Record& record, bool expect_approval, ReadDeadline& read_deadline,
         std::chrono::nanoseconds result_grace)
      : caller_(caller),
        out_(out),
        job_(job),
        record_(record),
        expect_approval_(expect_approval),
        read_deadline_(read_deadline),
        result_grace_(result_grace) {}

  // Steps 11-14 on an open channel: no error once the result has been delivered.
  Result<void> Carry(const std::shared_ptr<ssh::Channel>& channel);
  // Step 15: the job failure for `failure`; the channel is closed by now.
  Error Finish(const Error& failure);

 private:
  void watch(ssh::Channel& channel, const Signal& run_over);
  void answerRequests(ssh::Channel& channel);
  Result<void> tellWhereJobStands();
  Result<void> readOutput(ssh::Channel& channel);
  Result<void> deliverResult(crypto::ByteView data);

  const Context& caller_;
  const JobOutput& out_;
  const protocol::Job& job_;
  activity::Record& record_;
  const bool expect_approval_;
  ReadDeadline& read_deadline_;
  const std::chrono::nanoseconds result_grace_;
  std::atomic<bool> timed_out_{false};
  std::optional<protocol::Result> received_;
  bool output_lost_ = false;
};

Result<void> JobRun::Carry(const std::shared_ptr<ssh::Channel>& channel) {
  // The channel closes when the run ends, when the caller's context is done, and when the
  // read deadline passes, which ends a pending read. A watcher task does it rather than a
  // context callback, since closing sends a message and may wait for the transport.
  Signal run_over;
  std::jthread watcher([this, &run_over, channel] {
    NameThisThread("run-watch");
    watch(*channel, run_over);
  });
  std::jthread requests([this, channel] {
    NameThisThread("run-requests");
    answerRequests(*channel);
  });
  const ScopeExit channel_end([&] {
    run_over.close();
    channel->Close();
    watcher.join();
    requests.join();
  });
  if (Result<void> told = tellWhereJobStands(); !told) return told;
  return readOutput(*channel);
}

void JobRun::watch(ssh::Channel& channel, const Signal& run_over) {
  for (;;) {
    const CancelableContext wait = WithDeadline(caller_, read_deadline_.Current());
    const bool over = run_over.wait(wait.context);
    wait.cancel();
    if (over) return;
    if (caller_.is_done()) break;
    if (read_deadline_.Passed()) {
      timed_out_.store(true);
      break;
    }
  }
  channel.Close();
}

// The partner's requests: the approval notice of a job that waits for one; every other
// request is refused.
void JobRun::answerRequests(ssh::Channel& channel) {
  while (std::unique_ptr<ssh::Request> request = channel.AcceptRequest()) {
    if (request->name() == kRequestJobStarted && expect_approval_) {
      (void)record_.MarkApproved();
      if (out_.approved) out_.approved();
    }
    (void)request->Reply(false);
  }
}

// 12. Tell the caller where the job stands.
Result<void> JobRun::tellWhereJobStands() {
  if (expect_approval_ && out_.waiting) return out_.waiting();
  if (out_.tracked) {
    protocol::LocalJobInfo info{.record_id = 0, .phase = "running"};
    return out_.tracked(info);
  }
  return Ok();
}

// 14. Output frames, then the result. Frames that arrived together are archived with one
// write per stream, then handed to the caller: a batch ends before a read that may wait
// (less than a whole frame queued), at kBatchBytes, and before the result or an error.
Result<void> JobRun::readOutput(ssh::Channel& channel) {
  constexpr std::size_t kBatchBytes = 256 * 1024;
  constexpr std::size_t kWholeFrame = protocol::kFrameHeaderSize + protocol::kMaxFrameData;
  ChannelReader reader(channel);
  Context::Clock::time_point told_deadline = read_deadline_.Current();
  std::vector<protocol::Frame> batch;
  std::size_t batch_bytes = 0;
  auto flush = [&]() -> Result<void> {
    if (batch.empty()) return Ok();
    if (Result<void> saved = record_.ObserveAll(batch); !saved) {
      output_lost_ = true;
      return saved;
    }
    for (const protocol::Frame& frame : batch) {
      if (Result<void> delivered = out_.frame(frame.kind, frame.data); !delivered) {
        return delivered;
      }
    }
    batch.clear();
    batch_bytes = 0;
    return Ok();
  };
  for (;;) {
    if (batch_bytes >= kBatchBytes || channel.Queued() < kWholeFrame) {
      if (Result<void> flushed = flush(); !flushed) return flushed;
    }
    Result<protocol::Frame> frame = protocol::ReadFrame(reader);
    if (!frame) {
      if (Result<void> flushed = flush(); !flushed) return flushed;
      const std::optional<Error> caller = caller_.err();
      if (timed_out_.load() || read_deadline_.Passed() ||
          (caller && IsDeadlineExceeded(*caller))) {
        return Error("等待远端任务结果超时");
      }
      return Errorf("读取远端输出失败：%w", frame.error());
    }
    read_deadline_.Progress();
    // The caller hears of a later deadline at most about twice per grace period.
    if (out_.setDeadline && read_deadline_.Current() > told_deadline + result_grace_ / 2) {
      told_deadline = read_deadline_.Current();
      (void)out_.setDeadline(wallDeadline(told_deadline - Context::Clock::now()));
    }
    if (frame->kind == protocol::kFrameResult) {
      if (Result<void> flushed = flush(); !flushed) return flushed;
      return deliverResult(frame->data);
    }
    batch_bytes += frame->data.size();
    batch.push_back(std::move(*frame));
  }
}

Result<void> JobRun::deliverResult(crypto::ByteView data) {
  Result<protocol::Result> decoded = DecodeJson<protocol::Result>(crypto::AsText(data));
  if (!decoded) return Error("远端退出结果无效");
  protocol::Result result = std::move(*decoded);
  result.request_id = job_.request_id;
  result.outcome = result.Describe(job_.kind != protocol::kKindFiles);
  if (!record_.Complete(result)) result = result.WithAuditFailure("本机未能完整保存操作记录");
  received_ = result;
  return out_.result(result);
}

Error JobRun::Finish(const Error& failure) {
  const std::string& request_id = job_.request_id;
  if (received_) {
    protocol::Result undelivered = *received_;
    undelivered.code = protocol::kResultCodeSystemFailure;
    undelivered.error = "已收到远端结果，本机未能转发：" + failure.text();
    return jobFailure(undelivered);
  }
  if (std::optional<ssh::OpenRefusal> refusal = ssh::OpenRefusalOf(failure)) {
    const std::string message = "远端未接受任务，未执行：" + refusal->message;
    record_.FailBeforeStart(message);
    return failedJob(protocol::kReasonNotSubmitted, message, request_id, false);
  }
  std::string returned;
  std::string recorded;
  if (!request_id.empty()) {
    returned = "未收到远端结果，任务可能已执行。重新连接原设备后可查询任务 " + request_id +
               "，再决定是否重试。";
    recorded = "未收到远端结果，任务可能已执行。重新连接原设备后可查询结果。";
  } else {
    returned = "未收到远端结果，任务可能已执行。请核对操作记录后再决定是否重试。";
    recorded = returned;
  }
  if (output_lost_) {
    returned = "本机无法保存操作输出。" + returned;
    recorded = "本机无法保存操作输出。" + recorded;
  }
  // Cancelled: the caller's context ended the run, not a deadline.
  const std::optional<Error> ended = timed_out_.load() ? std::nullopt : caller_.err();
  const bool canceled = ended && IsCanceled(*ended);
  record_.EndWithoutResult(canceled, recorded + "\n原因：" + failure.text());
  return failedJob(protocol::kReasonResultUnknown, returned, request_id, output_lost_);
}

}  // namespace

Result<void> Session::run(const Context& ctx, const JobOutput& out, protocol::Job job,
                          const activity::Log& log) {
  // 1-3. The job, and the proof of its request ID where the partner can look it up.
  Result<std::optional<activity::RequestProof>> proof =
      prepareJob(job, name_, peer_id_, job_status_ && log, job_replay_);
  if (!proof) return std::move(proof).error();

  // 4. The job travels as the channel's open data.
  const std::string payload = EncodeJson(job);
  if (payload.size() > kMaxJobJson) return Error("任务参数过长");

  // 5-6. Deadline: the job's own timeout, a grace for the result, and the approval wait.
  const bool expect_approval =
      permission_ == kPermissionApproval && job.kind != protocol::kKindFiles;
  std::chrono::nanoseconds limit = std::chrono::seconds(job.timeout) + result_grace_;
  if (expect_approval) limit += kApprovalGrace;
  const Context::Clock::time_point run_deadline =
      SteadyDeadlineAfter(std::chrono::duration_cast<Context::Clock::duration>(limit));
  const CancelableContext run = WithDeadline(ctx, run_deadline);
  const ScopeExit run_end([&] {
    if (out.setDeadline) (void)out.setDeadline(std::nullopt);
    run.cancel();
  });
  if (out.setDeadline) (void)out.setDeadline(wallDeadline(limit));

  // 7. The outgoing record.
  activity::Log archive = log;  // a handle: the copy shares the archive
  Result<activity::Record> begun =
      archive.BeginTracked(activity::kOutgoing, name_, default_dir_, job, expect_approval, *proof);
  if (!begun) return std::move(begun).error();
  activity::Record record = std::move(*begun);

  // 8-9. Nothing has left this device yet.
  if (std::optional<Error> done = run.context.err()) {
    record.FailBeforeStart("任务尚未提交");
    return *std::move(done);
  }
  if (out.tracked && record) {
    protocol::LocalJobInfo info{.record_id = record.id(), .request_id = job.request_id};
    if (!out.tracked(info)) {
      record.FailBeforeStart("任务尚未提交：无法通知本机调用方");
      return failedJob(protocol::kReasonNotSubmitted, "任务尚未提交", job.request_id, false);
    }
  }

  // 10-15. From here on every failure goes through JobRun::Finish. The caller's own
  // deadline (inherited by the run context) stays as it is; only the run's deadline moves
  // while output arrives.
  ReadDeadline read_deadline(run_deadline, result_grace_);
  JobRun carrying(ctx, out, job, record, expect_approval, read_deadline, result_grace_);
  const Result<void> carried = [&]() -> Result<void> {
    Result<std::shared_ptr<ssh::Channel>> opened =
        openChannel(run.context, kChannelJob, crypto::AsBytes(payload));
    if (!opened) return std::move(opened).error();
    return carrying.Carry(*opened);
  }();
  if (carried) return Ok();
  return carrying.Finish(carried.error());
}

}  // namespace tovix::controller
