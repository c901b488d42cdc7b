/*
 * Runs jobs through a controller session against the fixture's host and compares what the caller
 * was told, what the controller archived and what the host did. A test picks the host's mode and
 * runner, may alter the session's view of its partner, and passes run() a Collected, which gathers
 * output, notices, deadlines and results or makes one of those deliveries fail. When run() returns
 * an error, failureResult() turns it into the result a caller would see. Submission is the
 * dividing point: before it a failure means the job did not run, after it the outcome may be
 * unknown. The last test uses a bare stream pair instead, to control when a channel open is
 * answered.
 */
#include "controller/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/context.h"
#include "base/signal.h"
#include "controller/run_fixture.h"
#include "protocol/request_id.h"
#include "ssh/server.h"
#include "ssh/stream_posix.h"

namespace tovix::controller::testing {
namespace {

// A recognisable ID for the caller to put in its job, so that a test can tell it from the one the
// runner receives.
const std::string kCallerRequestID(64, 'a');

// Stands in for a long job. The text goes out first, so the controller has output in hand before
// anything is cancelled or cut. The wait ends with the job's context or after 20 s, and both ways
// give the canceled result.
protocol::Result Blocked(const Context& ctx, protocol::Writer& out, std::string_view text) {
  (void)out.Write(crypto::AsBytes(text));
  ctx.wait_for(20s);
  return protocol::Result{.code = 130, .error = "远端任务已取消", .reason = "canceled"};
}

// How far `deadline` lies from now + `expected`, in seconds.
double SecondsOff(std::optional<std::chrono::system_clock::time_point> deadline,
                  std::chrono::seconds expected) {
  // A missing deadline counts as hugely wrong, so checks such as "less than 5.0" fail instead of
  // reading an empty optional.
  if (!deadline) return 1e9;
  const auto off = *deadline - (std::chrono::system_clock::now() + expected);
  // The clock is read at the check, after the run, so the time the run took shows up as the
  // difference: a 45 s deadline checked 1 s after it was set gives 1.0. Callers therefore allow 5
  // s.
  return std::abs(std::chrono::duration<double>(off).count());
}

class RunTest : public RunFixture {};

// failedJob() packs a whole result into an Error and failureResult() takes it out again. The last
// argument of failedJob() ends up as audit_incomplete.
TEST(JobFailureTest, CarriesItsResult) {
  const Error failure = failedJob("result-unknown", "未收到远端结果", std::string(64, 'b'), true);
  EXPECT_EQ(failure.text(), "未收到远端结果");
  EXPECT_TRUE(IsJobFailure(failure));
  // Wrapping keeps the result reachable.
  const protocol::Result result = failureResult(Errorf("转发失败：%w", failure));
  EXPECT_EQ(result.code, 125u);
  EXPECT_EQ(result.error, "未收到远端结果");
  EXPECT_EQ(result.reason, "result-unknown");
  EXPECT_EQ(result.request_id, std::string(64, 'b'));
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->state, "result-unknown");
  EXPECT_TRUE(result.outcome->audit_incomplete);
  // Code 125 is the controller's own; the remote exit code was never learned, so it stays unset.
  EXPECT_FALSE(result.outcome->exit);

  // An error that carries no result is read as a failure before submission: it gets the "not
  // submitted" prefix, state "not-started" and no request ID.
  const protocol::Result plain = failureResult(Error("会话已断开"));
  EXPECT_EQ(plain.code, 125u);
  EXPECT_EQ(plain.error, "任务未提交：会话已断开");
  EXPECT_EQ(plain.reason, "not-submitted");
  EXPECT_TRUE(plain.request_id.empty());
  ASSERT_TRUE(plain.outcome);
  EXPECT_EQ(plain.outcome->state, "not-started");
  EXPECT_FALSE(plain.outcome->audit_incomplete);
}

TEST_F(RunTest, ReplacesTheCallersRequestIDAndDeliversOutputAndResult) {
  SetMode(host::kModeAll);
  // The host's result names another request; the caller sees this run's own.
  runner_->Set(Remembering(
      [](const Context&, const protocol::Job&, protocol::Writer& out, protocol::Writer& err) {
        (void)out.Write(crypto::AsBytes("hello"));
        (void)err.Write(crypto::AsBytes("warn"));
        return protocol::Result{.code = 3, .request_id = std::string(64, 'f')};
      }));
  std::shared_ptr<Session> session = MakeSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->JobStatus());

  protocol::Job job = RunJob("echo hi", 30);
  job.request_id = kCallerRequestID;
  job.replay = true;
  Collected got;
  ASSERT_TRUE(session->run(Background(), got.Output(), job, ctl_log_));

  // The job as the runner received it, which shows what really crossed the connection.
  const std::optional<protocol::Job> sent = RunnerJob();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(protocol::ValidRequestID(sent->request_id));
  EXPECT_NE(sent->request_id, kCallerRequestID);
  EXPECT_TRUE(sent->replay);  // the host offers replay

  EXPECT_EQ(got.out, "hello");
  EXPECT_EQ(got.err, "warn");
  ASSERT_EQ(got.results.size(), 1u);
  const protocol::Result& result = got.results[0];
  EXPECT_EQ(result.code, 3u);
  EXPECT_EQ(result.request_id, sent->request_id);
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->state, "finished");
  // The remote exit code is kept in the outcome too, so it can be told apart from a 125 made on
  // this side.
  EXPECT_EQ(result.outcome->exit, 3u);

  // tracked: the record and the request ID, then "running"; no approval expected.
  ASSERT_EQ(got.tracked.size(), 2u);
  EXPECT_NE(got.tracked[0].record_id, 0u);
  EXPECT_EQ(got.tracked[0].request_id, sent->request_id);
  // The second notice carries just the phase. Its record ID stays 0, because the first notice has
  // already named the record.
  EXPECT_EQ(got.tracked[1], (protocol::LocalJobInfo{.record_id = 0, .phase = "running"}));
  EXPECT_EQ(got.waiting, 0);
  ASSERT_EQ(got.deadlines.size(), 2u);
  // 45 s is the job's 30 s timeout plus 15 s for the result to arrive.
  EXPECT_LT(SecondsOff(got.deadlines[0], 45s), 5.0);
  // The closing report has no deadline, which withdraws the earlier one once the result is in.
  EXPECT_FALSE(got.deadlines[1]);

  // The outgoing record: tracked with its proof, finished from the result.
  auto records = ControllerRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].meta.id, got.tracked[0].record_id);
  EXPECT_EQ(records[0].meta.direction, "发出");
  EXPECT_EQ(records[0].meta.peer, "测试主机");
  EXPECT_TRUE(records[0].meta.recoverable);
  EXPECT_EQ(records[0].meta.job.request_id, sent->request_id);
  ASSERT_TRUE(records[0].outcome);
  // run() succeeded because a result was delivered, yet the record says failed because the remote
  // exit code is 3.
  EXPECT_EQ(records[0].outcome->status, "失败");
  EXPECT_EQ(records[0].outcome->exit_code, 3u);
  // The request ID is derived from a secret. The log must keep that secret under the ID that was
  // sent, together with the host's ID, or the proof would not match the job.
  Result<activity::RequestProof> proof = ctl_log_.Proof(sent->request_id);
  ASSERT_TRUE(proof) << proof.error().text();
  EXPECT_EQ(proof->device_id, host_->ID());
  EXPECT_EQ(protocol::RequestID(proof->secret), sent->request_id);
}

// Without status lookups there is nothing to ask about later, so no ID is sent, the record is not
// recoverable, and the error points to the operation records instead of a task.
TEST_F(RunTest, PartnerWithoutStatusLookupsGetsNoRequestIDAndTimeoutNamesNoTask) {
  SetMode(host::kModeAll);
  runner_->Set(Remembering([](const Context& ctx, const protocol::Job&, protocol::Writer& out,
                              protocol::Writer&) { return Blocked(ctx, out, "partial"); }));
  std::shared_ptr<Session> session = MakeSession([](protocol::Info& info) {
    // Edits the partner's info before the session uses it; the host itself still has the
    // capability.
    std::erase(info.capabilities, std::string(protocol::kCapabilityJobStatus));
  });
  ASSERT_TRUE(session);
  ASSERT_FALSE(session->JobStatus());

  // The caller's deadline comes before the run's own and ends the wait for the result.
  auto [ctx, cancel] = WithTimeout(Background(), 3s);
  // The run's own deadline would be about 45 s away, so the caller's 3 s decides when the wait
  // ends.
  Collected got;
  Result<void> ran = session->run(ctx, got.Output(), RunJob("sleep", 30), ctl_log_);
  cancel();
  ASSERT_FALSE(ran);
  const protocol::Result result = failureResult(ran.error());
  EXPECT_EQ(result.code, 125u);
  EXPECT_EQ(result.reason, "result-unknown");
  EXPECT_EQ(result.error, "未收到远端结果，任务可能已执行。请核对操作记录后再决定是否重试。");
  EXPECT_TRUE(result.request_id.empty());
  ASSERT_TRUE(RunnerJob());
  EXPECT_TRUE(RunnerJob()->request_id.empty());
  EXPECT_EQ(got.out, "partial");

  auto records = ControllerRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].meta.recoverable);
  ASSERT_TRUE(records[0].outcome);
  EXPECT_EQ(records[0].outcome->status, "未收到结果");
  EXPECT_EQ(records[0].outcome->reason, "result-unknown");
  // The record adds the cause on a second line, which the error given to the caller leaves out.
  EXPECT_EQ(records[0].outcome->message,
            "未收到远端结果，任务可能已执行。请核对操作记录后再决定是否重试。\n原因：等待远端任务结"
            "果超时");
}

TEST_F(RunTest, ApprovalExtendsTheDeadlineAndReportsTheApproval) {
  // The host asks its user (default mode "approval"). The job prints only once the
  // controller has taken the approval notice, which the host sends before any output.
  Collected got;
  runner_->Set(
      [&got](const Context&, const protocol::Job&, protocol::Writer& out, protocol::Writer&) {
        // Holding back the output until the notice is seen proves that the notice is passed on at
        // once and not together with the result.
        EXPECT_TRUE(got.approved_seen.wait_for(5s));
        (void)out.Write(crypto::AsBytes("done"));
        return protocol::Result{};
      });
  std::shared_ptr<Session> session = MakeSession();
  ASSERT_TRUE(session);
  ASSERT_EQ(session->Permission(), "approval");

  // run() blocks until the host's user decides, so the decision has to come from another thread.
  // It is joined before any ASSERT, since an early return would destroy a joinable thread and end
  // the process.
  std::thread approver([this] { EXPECT_TRUE(DecideNext(true)); });
  Result<void> ran = session->run(Background(), got.Output(), RunJob("echo", 30), ctl_log_);
  approver.join();
  ASSERT_TRUE(ran) << ran.error().text();

  ASSERT_FALSE(got.deadlines.empty());
  // 105 s is the 30 s timeout, the 15 s for the result and another 60 s for the approval.
  EXPECT_LT(SecondsOff(got.deadlines[0], 105s), 5.0);
  EXPECT_EQ(got.waiting, 1);
  EXPECT_EQ(got.approved, 1);
  ASSERT_EQ(got.tracked.size(), 1u);  // only the record; "running" comes through approved
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_TRUE(got.results[0].approved);
  EXPECT_EQ(got.out, "done");
  auto records = ControllerRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].meta.approved);
  EXPECT_EQ(records[0].meta.last_stage, "approved");
  ASSERT_TRUE(records[0].outcome);
  EXPECT_EQ(records[0].outcome->status, "已完成");
}

// The approval allowance depends on the kind of job as well as the mode: a files job gets 20 + 15
// = 35 s and is reported as running without a waiting notice.
TEST_F(RunTest, FilesJobInApprovalModeWaitsForNoApproval) {
  std::shared_ptr<Session> session = MakeSession();
  ASSERT_TRUE(session);
  protocol::Job job{.kind = "files", .text = R"({"action":"list","path":"."})", .timeout = 20};
  Collected got;
  // The host's "restricted" answer is a delivered result, so run() succeeds here.
  ASSERT_TRUE(session->run(Background(), got.Output(), job, ctl_log_));
  ASSERT_FALSE(got.deadlines.empty());
  EXPECT_LT(SecondsOff(got.deadlines[0], 35s), 5.0);
  EXPECT_EQ(got.waiting, 0);
  ASSERT_EQ(got.tracked.size(), 2u);
  EXPECT_EQ(got.tracked[1].phase, "running");
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_EQ(got.results[0].reason, "restricted");  // the host allows no files here
}

TEST_F(RunTest, JobStartedOnAJobThatExpectsNoApprovalChangesNothing) {
  // The host asks its user, but the session believes the partner allows everything.
  std::shared_ptr<Session> session =
      MakeSession([](protocol::Info& info) { info.permission = "all"; });
  ASSERT_TRUE(session);
  Collected got;
  // The host still asks, so someone must approve or the job would never start, whatever the
  // session believes.
  std::thread approver([this] { EXPECT_TRUE(DecideNext(true)); });
  Result<void> ran = session->run(Background(), got.Output(), RunJob("echo", 30), ctl_log_);
  approver.join();
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(got.approved, 0);
  EXPECT_EQ(got.waiting, 0);
  // The deadline follows the session's belief: 30 + 15 s, with no 60 s for an approval.
  EXPECT_LT(SecondsOff(got.deadlines[0], 45s), 5.0);
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_TRUE(got.results[0].approved);  // the host's own word stays in the result
  auto records = ControllerRecords();
  ASSERT_EQ(records.size(), 1u);
  // The record follows the notices the controller acted on, so it stays unapproved although the
  // result above says approved.
  EXPECT_FALSE(records[0].meta.approved);
  EXPECT_TRUE(records[0].meta.last_stage.empty());
}

TEST_F(RunTest, CallerCancelWhileWaitingEndsWithResultUnknown) {
  SetMode(host::kModeAll);
  runner_->Set([](const Context& ctx, const protocol::Job&, protocol::Writer& out,
                  protocol::Writer&) { return Blocked(ctx, out, "started"); });
  std::shared_ptr<Session> session = MakeSession();
  ASSERT_TRUE(session);
  auto [ctx, cancel] = WithCancel(Background());
  Collected got;
  // Cancelling from the first output frame guarantees that the job was already running, so the run
  // must end as unknown and not as unsubmitted.
  got.on_frame = cancel;
  Result<void> ran = session->run(ctx, got.Output(), RunJob("sleep", 30), ctl_log_);
  ASSERT_FALSE(ran);
  const protocol::Result result = failureResult(ran.error());
  EXPECT_EQ(result.reason, "result-unknown");
  EXPECT_EQ(result.code, 125u);
  ASSERT_TRUE(protocol::ValidRequestID(result.request_id));
  // This partner can be asked later, so the message names the task ID. Compare the partner without
  // status lookups, where no ID is given.
  EXPECT_EQ(result.error, "未收到远端结果，任务可能已执行。重新连接原设备后可查询任务 " +
                              result.request_id + "，再决定是否重试。");
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->state, "result-unknown");

  auto records = ControllerRecords();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].outcome);
  // The status tells the caller's own cancel from a lost result, while the reason is
  // "result-unknown" in both cases.
  EXPECT_EQ(records[0].outcome->status, "已取消调用");
  EXPECT_EQ(records[0].outcome->reason, "result-unknown");
  // Only the beginning is compared, because the text after the colon comes from the underlying
  // read error.
  EXPECT_TRUE(records[0].outcome->message.starts_with(
      "未收到远端结果，任务可能已执行。重新连接原设备后可查询结果。\n原因：读取远端输出失败："))
      << records[0].outcome->message;
}

TEST_F(RunTest, StreamCutMidJobIsResultUnknownOnBothSides) {
  SetMode(host::kModeAll);
  runner_->Set([](const Context& ctx, const protocol::Job&, protocol::Writer& out,
                  protocol::Writer&) { return Blocked(ctx, out, "half"); });
  std::shared_ptr<Session> session = MakeSession();
  ASSERT_TRUE(session);
  Collected got;
  // Closes the session from inside the run's own output callback. The lambda holds a copy of the
  // shared pointer, so the session outlives the call.
  got.on_frame = [session] { session->Close(); };
  Result<void> ran = session->run(Background(), got.Output(), RunJob("sleep", 30), ctl_log_);
  ASSERT_FALSE(ran);
  const protocol::Result result = failureResult(ran.error());
  EXPECT_EQ(result.reason, "result-unknown");
  EXPECT_NE(result.error.find("重新连接原设备后可查询任务 " + result.request_id),
            std::string::npos);

  auto records = ControllerRecords();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].outcome);
  // Nobody cancelled on this side, so the status is "no result received" and not "call cancelled".
  EXPECT_EQ(records[0].outcome->status, "未收到结果");
  EXPECT_EQ(records[0].meta.job.request_id, result.request_id);
  // The output that arrived is archived here as well.
  std::ifstream out(root_ / "controller" / std::to_string(records[0].meta.id) / "stdout.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "half");

  // The host cancels the job once its session is gone, and archives that.
  StopServing();
  auto host_records = HostRecords();
  ASSERT_EQ(host_records.size(), 1u);
  // Both archives carry the same request ID, which is what lets the two records be matched.
  EXPECT_EQ(host_records[0].meta.job.request_id, result.request_id);
  // The last stage shows that the job had begun, so reporting it as not run would have been wrong.
  EXPECT_EQ(host_records[0].meta.last_stage, "execution-entered");
}

// A job that ends at once but whose output takes longer to cross a slow link than both the
// host's delivery limit and the run's deadline: the partner keeps reading, so it gets every
// byte and the result, and both archives hold the same output.
TEST_F(RunTest, SlowLinkDeliversEverythingPastTheDeadlines) {
  // Shrinks the host's limits before the session exists, so that the slow transfer is certain to
  // pass them.
  Reconfigure([](host::HostOptions& o) {
    o.delivery_timeout = 300ms;
    o.delivery_grace = 300ms;
  });
  SetMode(host::kModeAll);
  std::string want_out, want_err;
  for (int i = 0; i < 40; ++i) {
    // Each 100,000-byte block has its own letter, starting over after 26, so neighbouring blocks
    // that are swapped or lost change the text. Forty blocks make 4,000,000 bytes.
    want_out += std::string(100000, static_cast<char>('a' + i % 26));
    want_err += "line " + std::to_string(i) + "\n";
  }
  runner_->Set([&](const Context&, const protocol::Job&, protocol::Writer& out,
                   protocol::Writer& err) {
    // Alternates between the two streams, so stderr lines have to get through in the middle of the
    // bulk output.
    for (int i = 0; i < 40; ++i) {
      (void)out.Write(crypto::AsBytes(std::string_view(want_out).substr(i * 100000, 100000)));
      (void)err.Write(crypto::AsBytes("line " + std::to_string(i) + "\n"));
    }
    return protocol::Result{.code = 0};
  });
  Session::Options options = NoKeepalive();
  options.result_grace = 300ms;
  // 4 MB at 2 MB/s: about 2 s, past the host's 300 ms and the run's 1.3 s deadline.
  std::shared_ptr<Session> session = MakeSession({}, options, 2e6);
  ASSERT_TRUE(session);
  Collected got;
  Result<void> ran = session->run(Background(), got.Output(), RunJob("flood", 1), ctl_log_);
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_EQ(got.results[0].code, 0u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 4 MB twice.
  EXPECT_TRUE(got.out == want_out);
  EXPECT_EQ(got.err, want_err);
  // The caller was told the later deadline while the output kept coming.
  ASSERT_GE(got.deadlines.size(), 3u);
  // The last report is the empty one that withdraws the deadline, so the one before it is the
  // latest extension. With reports d0, d1, none, this checks d1 > d0; hence at least three are
  // needed.
  EXPECT_TRUE(got.deadlines.front() && got.deadlines[got.deadlines.size() - 2] &&
              *got.deadlines[got.deadlines.size() - 2] > *got.deadlines.front());

  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto records = ControllerRecords();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].outcome);
  EXPECT_EQ(records[0].outcome->status, "已完成");
  // Each side keeps a directory per record, named by its own record ID. The two IDs are looked up
  // separately and need not be equal.
  const auto ctl_dir = root_ / "controller" / std::to_string(records[0].meta.id);
  EXPECT_TRUE(read(ctl_dir / "stdout.log") == want_out);
  EXPECT_EQ(read(ctl_dir / "stderr.log"), want_err);
  auto host_records = HostRecords();
  ASSERT_EQ(host_records.size(), 1u);
  const auto host_dir = root_ / "records" / std::to_string(host_records[0].meta.id);
  EXPECT_TRUE(read(host_dir / "stdout.log") == want_out);
  EXPECT_EQ(read(host_dir / "stderr.log"), want_err);
}

TEST_F(RunTest, RefusedChannelIsNotSubmitted) {
  SetMode(host::kModeAll);
  // The session knows the partner by a name the host does not have, so the host refuses
  // the job that names it.
  std::shared_ptr<Session> session =
      MakeSession([](protocol::Info& info) { info.name = "别的主机"; });
  ASSERT_TRUE(session);
  protocol::Job job = RunJob("echo", 30);
  job.device = "别的主机";
  Collected got;
  Result<void> ran = session->run(Background(), got.Output(), job, ctl_log_);
  ASSERT_FALSE(ran);
  const protocol::Result result = failureResult(ran.error());
  EXPECT_EQ(result.code, 125u);
  EXPECT_EQ(result.reason, "not-submitted");
  EXPECT_EQ(result.error, "远端未接受任务，未执行：远端任务参数无效");
  // The ID is reported even for a refused job, so the caller can match the failure to its record.
  EXPECT_TRUE(protocol::ValidRequestID(result.request_id));
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->state, "not-started");
  EXPECT_EQ(runner_->calls.load(), 0);

  auto records = ControllerRecords();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].outcome);
  EXPECT_EQ(records[0].outcome->status, "未执行");
  EXPECT_EQ(records[0].outcome->reason, "not-submitted");
  EXPECT_EQ(records[0].outcome->message, "远端未接受任务，未执行：远端任务参数无效");
  // The host turned the job down before making a record, so the refusal is archived on the
  // controller alone.
  EXPECT_EQ(HostRecords().size(), 0u);
}

// Covers three stages before submission: a job that fails the local checks, a context that has
// already ended, and a caller that cannot be notified.
TEST_F(RunTest, FailuresBeforeSubmission) {
  SetMode(host::kModeAll);
  std::shared_ptr<Session> session = MakeSession();
  ASSERT_TRUE(session);
  struct Case {
    std::string name;
    protocol::Job job;
    std::string error;
  };
  protocol::Job other_device = RunJob("echo", 30);
  other_device.device = "别处";
  // Control characters are escaped six bytes each: a valid text that makes the JSON too long.
  const std::vector<Case> cases = {
      {"invalid", RunJob("echo", 0), "超时须在 1 到 3600 秒之间"},
      {"other device", other_device, "当前连接的是 \"测试主机\"，任务指定的是 \"别处\""},
      {"too long", RunJob(std::string(32768, '\x01'), 30), "任务参数过长"},
  };
  // These checks come before any record is made, so the errors are plain ones with no result
  // inside and the archive stays empty. The long text grows from 32,768 to 196,608 bytes once
  // escaped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collected got;
    Result<void> ran = session->run(Background(), got.Output(), c.job, ctl_log_);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text(), c.error);
    EXPECT_FALSE(IsJobFailure(ran.error()));
  }
  EXPECT_EQ(ControllerRecords().size(), 0u);

  // A caller whose context has already ended: recorded as not submitted.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Collected got;
  Result<void> ran = session->run(ctx, got.Output(), RunJob("echo", 30), ctl_log_);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(IsCanceled(ran.error()));

  // A caller that cannot be told about the record.
  Collected untold;
  // The tracked notice goes out before the job does, so failing it must stop the submission.
  untold.fail_tracked = Error("管道已关闭");
  ran = session->run(Background(), untold.Output(), RunJob("echo", 30), ctl_log_);
  ASSERT_FALSE(ran);
  const protocol::Result result = failureResult(ran.error());
  EXPECT_EQ(result.error, "任务尚未提交");
  EXPECT_EQ(result.reason, "not-submitted");
  EXPECT_TRUE(protocol::ValidRequestID(result.request_id));

  std::vector<std::string> messages;
  for (const auto& record : ControllerRecords()) {
    ASSERT_TRUE(record.outcome);
    EXPECT_EQ(record.outcome->status, "未执行");
    messages.push_back(record.outcome->message);
  }
  // Sorted so that the check does not depend on the order of the records. There are two: one for
  // the ended context and one for the failed notice. The three rejected jobs left none.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages,
            (std::vector<std::string>{"任务尚未提交", "任务尚未提交：无法通知本机调用方"}));
  // None of the five attempts reached the runner.
  EXPECT_EQ(runner_->calls.load(), 0);
}

TEST_F(RunTest, DeliveryFailures) {
  SetMode(host::kModeAll);
  std::shared_ptr<Session> session = MakeSession();
  ASSERT_TRUE(session);

  // The result arrived but could not be handed on: the record keeps it.
  Collected unsent;
  unsent.fail_result = Error("管道已关闭");
  Result<void> ran = session->run(Background(), unsent.Output(), RunJob("ok", 30), ctl_log_);
  ASSERT_FALSE(ran);
  protocol::Result result = failureResult(ran.error());
  EXPECT_EQ(result.code, 125u);
  // Code 125 reports the local delivery failure, while the outcome still holds the remote's real
  // end, exit 0. A caller can thus see that the job need not be repeated.
  EXPECT_EQ(result.error, "已收到远端结果，本机未能转发：管道已关闭");
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.outcome->state, "finished");
  EXPECT_EQ(result.outcome->exit, 0u);
  EXPECT_TRUE(protocol::ValidRequestID(result.request_id));

  // Output that could not be handed on: the result is unknown.
  Collected lost;
  lost.fail_frame = Error("管道已关闭");
  ran = session->run(Background(), lost.Output(), RunJob("ok", 30), ctl_log_);
  ASSERT_FALSE(ran);
  result = failureResult(ran.error());
  EXPECT_EQ(result.reason, "result-unknown");
  // Failing to pass output to the caller does not count as a gap in the archive.
  EXPECT_FALSE(result.outcome->audit_incomplete);

  std::vector<std::string> statuses;
  for (const auto& record : ControllerRecords()) {
    ASSERT_TRUE(record.outcome);
    statuses.push_back(record.outcome->status);
  }
  std::sort(statuses.begin(), statuses.end());
  // The first record says completed although its run() returned an error: the status follows the
  // remote result, not its delivery.
  EXPECT_EQ(statuses, (std::vector<std::string>{"已完成", "未收到结果"}));
}

TEST_F(RunTest, WithoutArchiveTheJobGoesUntracked) {
  SetMode(host::kModeAll);
  runner_->Set(Remembering(
      [](const Context&, const protocol::Job&, protocol::Writer& out, protocol::Writer&) {
        (void)out.Write(crypto::AsBytes("x"));
        return protocol::Result{};
      }));
  std::shared_ptr<Session> session = MakeSession();
  ASSERT_TRUE(session);
  Collected got;
  // A default-constructed log has no archive. The job still runs, but without a request ID, a
  // record or the notice that would name one.
  ASSERT_TRUE(session->run(Background(), got.Output(), RunJob("echo", 30), activity::Log()));
  ASSERT_TRUE(RunnerJob());
  EXPECT_TRUE(RunnerJob()->request_id.empty());
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_TRUE(got.results[0].request_id.empty());
  // No record: tracked only says "running".
  ASSERT_EQ(got.tracked.size(), 1u);
  EXPECT_EQ(got.tracked[0].phase, "running");
}

// The host's refusal must stay readable through the returned error, with its message unchanged.
TEST_F(RunTest, OpenChannelReportsTheRefusal) {
  std::shared_ptr<Session> session = MakeSession();
  ASSERT_TRUE(session);
  Result<std::shared_ptr<ssh::Channel>> channel =
      session->openChannel(Background(), "nothing@tovix", {});
  ASSERT_FALSE(channel);
  ASSERT_TRUE(ssh::OpenRefusalOf(channel.error()));
  EXPECT_EQ(ssh::OpenRefusalOf(channel.error())->message, "unsupported channel");
}

// A partner that answers channel opens only when the test says so.
TEST(OpenChannelTest, GivesUpWithItsContextAndClosesALateChannel) {
  auto pair = ssh::StreamPair();
  ASSERT_TRUE(pair);
  std::shared_ptr<ssh::Stream> server_end = std::move(pair->first);
  std::shared_ptr<ssh::Stream> client_end = std::move(pair->second);
  Result<std::shared_ptr<ssh::Connection>> server = Error("not started");
  // Each side of the handshake waits for the other, so the server needs its own thread. The
  // callbacks on both sides accept whatever they are given, because this test just needs a
  // connection.
  std::thread handshake([&] {
    ssh::ServerConfig config;
    config.host_key = crypto::Ed25519Generate();
    config.password_callback = [](const ssh::ConnMetadata&, std::string_view) {
      return Result<ssh::Permissions>(ssh::Permissions{});
    };
    server = ssh::ServerHandshake(server_end, std::move(config));
  });
  ssh::ClientConfig config;
  config.user = "tovix";
  config.password = "12345678";
  config.host_key_callback = [](const ssh::PublicKey&) { return Ok(); };
  Result<std::shared_ptr<ssh::Connection>> client = ssh::ClientHandshake(client_end, config);
  // The thread writes to server, so it must be joined before that is read.
  handshake.join();
  ASSERT_TRUE(client && server);
  std::shared_ptr<Session> session =
      Session::Start(*client, client_end, protocol::Info{.name = "伙伴"}, "t1-x", NoKeepalive());

  auto [ctx, cancel] = WithCancel(Background());
  Signal gave_up;
  std::optional<Error> error;
  // openChannel() blocks until the partner answers or the context ends. The error it leaves is
  // read after the join.
  std::thread opener([&] {
    Result<std::shared_ptr<ssh::Channel>> channel =
        session->openChannel(ctx, "job-v1@tovix", crypto::AsBytes("{}"));
    if (!channel) error = channel.error();
    gave_up.close();
  });
  // Taking the request without answering it keeps the open pending for as long as the test wants.
  std::unique_ptr<ssh::NewChannel> pending = (*server)->AcceptChannel();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(gave_up.wait_for(50ms));  // still waiting for the answer
  cancel();
  EXPECT_TRUE(gave_up.wait_for(5s));
  opener.join();
  ASSERT_TRUE(error);
  EXPECT_TRUE(IsCanceled(*error));

  // The partner accepts late: the abandoned channel is closed from our side.
  Result<std::shared_ptr<ssh::Channel>> late = pending->Accept();
  ASSERT_TRUE(late);
  std::array<std::uint8_t, 16> buffer{};
  // The read must fail: an abandoned channel left open would keep the partner waiting here.
  Result<std::size_t> read = (*late)->Read(buffer);
  EXPECT_FALSE(read);
  session->Close();
  (*server)->Close();

  // The open task lets go of the connection once it has given the channel up.
  std::weak_ptr<ssh::Connection> connection = *client;
  // Drops the test's own references to the connection, here and in client. After that, a
  // connection that stays alive is being held by something left over from the open.
  session.reset();
  client = Error("released");
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!connection.expired() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);  // polling a release, bounded
  }
  EXPECT_TRUE(connection.expired());
}

}  // namespace
}  // namespace tovix::controller::testing
