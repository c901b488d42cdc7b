// Submitting one job over a session and carrying it to its end.
#include "controller/run.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "activity/log.h"
#include "base/json.h"
#include "base/signal.h"
#include "controller/session.h"
#include "protocol/frame.h"
#include "protocol/request_id.h"
#include "ssh/channel.h"
#include "ssh/connection.h"

namespace tovix::controller {

const ErrorTag kJobFailureTag{"controller.job-failure"};

namespace {

// The carried Result travels as the JSON text of a hidden cause of the failure node, so
// the failure stays a plain Error value that copies cheaply and reads as the result's text.
const ErrorTag kJobFailurePayloadTag{"controller.job-failure-payload"};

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

Error jobFailure(const protocol::Result& result) {
  Error payload = Error(EncodeJson(result)).WithTag(kJobFailurePayloadTag);
  return Error(result.error).WithTag(kJobFailureTag).WithCause(std::move(payload));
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
    const Error* payload = node->cause();
    if (payload != nullptr && payload->tag() == &kJobFailurePayloadTag) {
      Result<protocol::Result> carried = DecodeJson<protocol::Result>(payload->text());
      if (carried) return *carried;
    }
  }
  return failureResult(
      failedJob(protocol::kReasonNotSubmitted, "任务未提交：" + error.text(), "", false));
}

Result<void> Session::run(const Context& ctx, const JobOutput& out, protocol::Job job,
                          const activity::Log& log) {
  // 1-2. The controller issues request IDs itself; the job must be valid and meant for
  // this partner.
  job.request_id.clear();
  job.replay = false;
  if (Result<void> valid = job.Validate(); !valid) return std::move(valid).error();
  if (!job.device.empty() && job.device != name_) {
    return Errorf("当前连接的是 %q，任务指定的是 %q", name_, job.device);
  }

  // 3. A partner that can answer status lookups gets a request ID whose secret we keep.
  std::optional<activity::RequestProof> proof;
  if (job_status_ && log) {
    crypto::Bytes secret = protocol::NewProof();
    job.request_id = protocol::RequestID(secret);
    job.replay = job_replay_;
    proof = activity::RequestProof{.device_id = peer_id_, .secret = std::move(secret)};
  }
  const std::string& request_id = job.request_id;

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
  const Context& run_ctx = run.context;
  struct RunEnd {
    const JobOutput& out;
    CancelFunc cancel;
    ~RunEnd() {
      if (out.setDeadline) (void)out.setDeadline(std::nullopt);
      cancel();
    }
  } run_end{out, run.cancel};
  if (out.setDeadline) (void)out.setDeadline(wallDeadline(limit));

  // 7. The outgoing record.
  activity::Log archive = log;  // a handle: the copy shares the archive
  Result<activity::Record> begun =
      archive.BeginTracked(activity::kOutgoing, name_, default_dir_, job, expect_approval, proof);
  if (!begun) return std::move(begun).error();
  activity::Record record = std::move(*begun);

  // 8-9. Nothing has left this device yet.
  if (std::optional<Error> done = run_ctx.err()) {
    record.FailBeforeStart("任务尚未提交");
    return *std::move(done);
  }
  if (out.tracked && record) {
    protocol::LocalJobInfo info{.record_id = record.id(), .request_id = request_id};
    if (!out.tracked(info)) {
      record.FailBeforeStart("任务尚未提交：无法通知本机调用方");
      return failedJob(protocol::kReasonNotSubmitted, "任务尚未提交", request_id, false);
    }
  }

  // 10-14. From here on every failure goes through the finishing step below.
  // The caller's own deadline (inherited by the run context) stays as it is; only the run's
  // deadline moves while output arrives.
  ReadDeadline read_deadline(run_deadline, result_grace_);
  std::atomic<bool> timed_out{false};
  std::optional<protocol::Result> received;
  bool output_lost = false;
  const Result<void> carried = [&]() -> Result<void> {
    Result<std::shared_ptr<ssh::Channel>> opened =
        openChannel(run_ctx, kChannelJob, crypto::AsBytes(payload));
    if (!opened) return std::move(opened).error();
    std::shared_ptr<ssh::Channel> channel = std::move(*opened);

    // The channel closes when the run ends, when the caller's context is done, and when the
    // read deadline passes, which ends a pending read. A watcher task does it rather than a
    // context callback, since closing sends a message and may wait for the transport.
    Signal run_over;
    std::thread watcher([&run_over, &ctx, &read_deadline, &timed_out, channel] {
      for (;;) {
        const CancelableContext wait = WithDeadline(ctx, read_deadline.Current());
        const bool over = run_over.wait(wait.context);
        wait.cancel();
        if (over) return;
        if (ctx.is_done()) break;
        if (read_deadline.Passed()) {
          timed_out.store(true);
          break;
        }
      }
      channel->Close();
    });
    // The partner's requests: the approval notice of a job that waits for one; every
    // other request is refused.
    std::thread requests([&, channel] {
      while (std::unique_ptr<ssh::Request> request = channel->AcceptRequest()) {
        if (request->name() == kRequestJobStarted && expect_approval) {
          (void)record.MarkApproved();
          if (out.approved) out.approved();
        }
        (void)request->Reply(false);
      }
    });
    struct ChannelEnd {
      Signal& run_over;
      ssh::Channel& channel;
      std::thread& watcher;
      std::thread& requests;
      ~ChannelEnd() {
        run_over.close();
        channel.Close();
        watcher.join();
        requests.join();
      }
    } channel_end{run_over, *channel, watcher, requests};

    // 12. Tell the caller where the job stands.
    if (expect_approval && out.waiting) {
      if (Result<void> told = out.waiting(); !told) return std::move(told).error();
    } else if (out.tracked) {
      protocol::LocalJobInfo info{.record_id = 0, .phase = "running"};
      if (Result<void> told = out.tracked(info); !told) return std::move(told).error();
    }

    // 14. Output frames, then the result.
    ChannelReader reader(*channel);
    Context::Clock::time_point told_deadline = read_deadline.Current();
    for (;;) {
      Result<protocol::Frame> frame = protocol::ReadFrame(reader);
      if (!frame) {
        const std::optional<Error> caller = ctx.err();
        if (timed_out.load() || read_deadline.Passed() ||
            (caller && IsDeadlineExceeded(*caller))) {
          return Error("等待远端任务结果超时");
        }
        return Errorf("读取远端输出失败：%w", frame.error());
      }
      read_deadline.Progress();
      // The caller hears of a later deadline at most about twice per grace period.
      if (out.setDeadline && read_deadline.Current() > told_deadline + result_grace_ / 2) {
        told_deadline = read_deadline.Current();
        (void)out.setDeadline(wallDeadline(told_deadline - Context::Clock::now()));
      }
      if (frame->kind == protocol::kFrameResult) {
        Result<protocol::Result> decoded =
            DecodeJson<protocol::Result>(crypto::AsText(frame->data));
        if (!decoded) return Error("远端退出结果无效");
        protocol::Result result = std::move(*decoded);
        result.request_id = request_id;
        result.outcome = result.Describe(job.kind != protocol::kKindFiles);
        if (!record.Complete(result)) result = result.WithAuditFailure("本机未能完整保存操作记录");
        received = result;
        return out.result(result);
      }
      if (Result<void> saved = record.Observe(*frame); !saved) {
        output_lost = true;
        return std::move(saved).error();
      }
      if (Result<void> delivered = out.frame(frame->kind, frame->data); !delivered) {
        return std::move(delivered).error();
      }
    }
  }();

  if (carried) return Ok();

  // 15. Finishing step; the channel is closed by now.
  const Error& failure = carried.error();
  if (received) {
    protocol::Result undelivered = *received;
    undelivered.code = protocol::kResultCodeSystemFailure;
    undelivered.error = "已收到远端结果，本机未能转发：" + failure.text();
    return jobFailure(undelivered);
  }
  if (std::optional<ssh::OpenRefusal> refusal = ssh::OpenRefusalOf(failure)) {
    const std::string message = "远端未接受任务，未执行：" + refusal->message;
    record.FailBeforeStart(message);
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
  if (output_lost) {
    returned = "本机无法保存操作输出。" + returned;
    recorded = "本机无法保存操作输出。" + recorded;
  }
  // Cancelled: the caller's context ended the run, not a deadline.
  const std::optional<Error> ended = timed_out.load() ? std::nullopt : ctx.err();
  const bool canceled = ended && IsCanceled(*ended);
  record.EndWithoutResult(canceled, recorded + "\n原因：" + failure.text());
  return failedJob(protocol::kReasonResultUnknown, returned, request_id, output_lost);
}

}  // namespace tovix::controller
