/*
 * Runs jobs end to end over a paired connection: a client opens a job channel, reads output frames
 * and a final result, and the test compares that with the host's records. The mode picks the path:
 * "all" goes straight to the runner, "approval" holds the job until a decision, cancel or timeout
 * settles it, and "workspace" admits file operations. The usual order is mode or options first,
 * then pair, open, read the reply, and last check records and the runner's call count.
 */
#include "host_fixture.h"
#include "protocol/request_id.h"
#include "ssh/messages.h"
#include "workspace/scope.h"

namespace tovix::host::testing {
namespace {

using JobTest = HostFixture;

// The job's record must tell the same story as the result the partner received.
void ExpectArchived(const HostFixture::StoredRecord& record, const protocol::Result& result) {
  ASSERT_TRUE(record.outcome);
  EXPECT_EQ(record.outcome->reason, result.reason);
  EXPECT_EQ(record.outcome->message, result.error);
  EXPECT_EQ(record.outcome->approved, result.approved);
  EXPECT_EQ(record.outcome->outcome, result.outcome);
}

// Waits for a request on the channel in a task (job-started arrives before any output).
std::thread WatchRequests(std::shared_ptr<ssh::Channel> channel, std::vector<std::string>& names) {
  // The thread ends when AcceptRequest returns null, which closing the channel brings about, so
  // close before joining. The channel is shared with the thread, but `names` is a reference: it
  // must outlive the thread and may be read once join has returned.
  return std::thread([channel, &names] {
    while (std::unique_ptr<ssh::Request> request = channel->AcceptRequest()) {
      names.push_back(request->name());
    }
  });
}

// Nobody decides here, so a host that asked would leave the job waiting. `approved` is false
// although the job ran: it reports a local user's consent, not permission given by the mode.
TEST_F(JobTest, ModeAllRunsWithoutAskingAndArchives) {
  SetMode("all");
  std::shared_ptr<ssh::Connection> conn = Pair();
  ASSERT_TRUE(conn);
  Result<std::shared_ptr<ssh::Channel>> channel = OpenJob(*conn, RunJob("hello"));
  ASSERT_TRUE(channel);
  std::vector<std::string> requests;
  std::thread watcher = WatchRequests(*channel, requests);
  JobReply reply = ReadJobReply(*channel);
  (*channel)->Close();
  // Joined before the first ASSERT, because returning with a joinable thread would terminate the
  // whole process.
  watcher.join();
  ASSERT_TRUE(reply.result);
  EXPECT_EQ(reply.out, "out:hello");
  EXPECT_EQ(reply.result->code, 0u);
  EXPECT_FALSE(reply.result->approved);
  ASSERT_TRUE(reply.result->outcome);
  EXPECT_EQ(reply.result->outcome->state, "finished");
  EXPECT_TRUE(requests.empty());
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].meta.direction, "收到");
  EXPECT_EQ(records[0].meta.directory, "/home/tester");
  EXPECT_EQ(records[0].meta.last_stage, "execution-entered");
  ExpectArchived(records[0], *reply.result);
}

TEST_F(JobTest, ApprovalModeAsksTheLocalUser) {
  Reconfigure([](HostOptions& o) { o.job_approval_timeout = 300ms; });
  std::shared_ptr<ssh::Connection> conn = Pair();
  ASSERT_TRUE(conn);
  // `local_user` is null where nobody answers. "denied" decides false and gets code 77 with reason
  // "denied"; "expired" gets the same code once the 300 ms run out, with reason
  // "approval-expired".
  struct Case {
    std::string name;
    std::function<void()> local_user;
    std::uint32_t code;
    std::string reason;
    std::string error;
  } cases[] = {
      {"approved", [&] { ASSERT_TRUE(DecideNext(true)); }, 0, "", ""},
      {"denied", [&] { ASSERT_TRUE(DecideNext(false)); }, 77, "denied", "受控端已拒绝，任务未执行"},
      {"expired", nullptr, 77, "approval-expired", "等待受控端批准超时，任务未执行"},
  };
  for (const Case& c : cases) {
    protocol::Job job = RunJob("job-" + c.name);
    job.dir = "/work/dir\t1";
    Result<std::shared_ptr<ssh::Channel>> channel = OpenJob(*conn, job);
    ASSERT_TRUE(channel) << c.name;
    if (c.local_user) {
      // The job reaches the host asynchronously; without this wait the snapshot might hold no
      // approval to dereference.
      ASSERT_TRUE(WaitStatus([](const host::Status& s) { return s.pending == 1; }));
      const Approval approval = *host_->Snapshot().approval;
      EXPECT_EQ(approval.kind, "run");
      // A control character is spelled out for the person deciding: the tab in the requested
      // directory is shown as ‹U+0009›.
      EXPECT_EQ(approval.dir, "/work/dir‹U+0009›1");
      c.local_user();
    }
    if (c.code == 0) {
      // Sent before any output; taken before reading, as a close would drop it.
      std::unique_ptr<ssh::Request> started = (*channel)->AcceptRequest();
      ASSERT_TRUE(started);
      EXPECT_EQ(started->name(), "job-started-v1@tovix");
    }
    JobReply reply = ReadJobReply(*channel);
    (*channel)->Close();
    ASSERT_TRUE(reply.result) << c.name;
    EXPECT_EQ(reply.result->code, c.code) << c.name;
    EXPECT_EQ(reply.result->reason, c.reason) << c.name;
    EXPECT_EQ(reply.result->error, c.error) << c.name;
    EXPECT_EQ(reply.result->approved, c.code == 0) << c.name;
    EXPECT_EQ(reply.out, c.code == 0 ? "out:job-approved" : "") << c.name;
  }
  // One of three jobs was approved, so the runner was entered once; the refused ones are archived
  // all the same.
  EXPECT_EQ(runner_->calls.load(), 1);
  auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& record : records) {
    ASSERT_TRUE(record.outcome);
    if (record.meta.job.text == "job-approved") {
      EXPECT_EQ(record.meta.last_stage, "execution-entered");
      EXPECT_TRUE(record.outcome->approved);
    } else {
      EXPECT_EQ(record.meta.last_stage, "awaiting-approval");
    }
  }
}

TEST_F(JobTest, CancelWhileWaitingForApproval) {
  std::shared_ptr<ssh::Connection> conn = Pair();
  ASSERT_TRUE(conn);
  Result<std::shared_ptr<ssh::Channel>> channel = OpenJob(*conn, RunJob("wait"));
  ASSERT_TRUE(channel);
  ASSERT_TRUE(WaitStatus([](const host::Status& s) { return s.pending == 1; }));
  // Kept from before the cancel, which ends the pending approval; the late decision below needs
  // the id.
  const std::uint64_t id = host_->Snapshot().approval->id;
  Result<bool> canceled = (*channel)->SendRequest(Background(), protocol::kRequestCancel, true);
  ASSERT_TRUE(canceled);
  EXPECT_TRUE(*canceled);
  JobReply reply = ReadJobReply(*channel);
  ASSERT_TRUE(reply.result);
  EXPECT_EQ(reply.result->code, 130u);
  EXPECT_EQ(reply.result->error, "远端任务已取消");
  EXPECT_EQ(reply.result->reason, "canceled");
  EXPECT_FALSE(host_->Decide(id, true));  // decided after the cancel: no effect
  EXPECT_EQ(host_->Snapshot().pending, 0);
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].meta.last_stage, "awaiting-approval");
  ExpectArchived(records[0], *reply.result);
  EXPECT_EQ(runner_->calls.load(), 0);
}

// The same file job is tried in three modes and a command in "workspace". A mode that does not
// admit the job answers with code 77 and reason "restricted", without a pending approval.
TEST_F(JobTest, ModeGatesAreRefusedWithoutAsking) {
  const std::filesystem::path shared = root_ / "shared";
  std::filesystem::create_directories(shared);
  { std::ofstream(shared / "a.txt") << "content"; }
  protocol::Job files{.kind = "files", .text = R"({"action":"list","path":"."})", .timeout = 10};
  struct Case {
    std::string mode;
    protocol::Job job;
    std::uint32_t code;
    std::string error;
  } cases[] = {
      {"approval", files, 77, "tovix files 需要受控端选择「指定目录」；任务未执行"},
      {"all", files, 77, "tovix files 需要受控端选择「指定目录」；任务未执行"},
      {"workspace", RunJob("ls"), 77,
       "受控端只允许指定目录中的文件操作，请使用 tovix files；任务未执行"},
      {"workspace", files, 0, ""},
  };
  for (const Case& c : cases) {
    std::shared_ptr<workspace::Scope> scope;
    std::string dir;
    if (c.mode == "workspace") {
      Result<workspace::Scope> opened = workspace::Open(shared.string(), {});
      ASSERT_TRUE(opened) << opened.error().text();
      scope = std::make_shared<workspace::Scope>(std::move(*opened));
      dir = scope->Directory();
    }
    SetMode(c.mode, dir, scope);
    std::shared_ptr<ssh::Connection> conn = Pair();
    ASSERT_TRUE(conn);
    Result<std::shared_ptr<ssh::Channel>> channel = OpenJob(*conn, c.job);
    ASSERT_TRUE(channel);
    JobReply reply = ReadJobReply(*channel);
    ASSERT_TRUE(reply.result) << c.mode;
    EXPECT_EQ(reply.result->code, c.code) << c.mode;
    EXPECT_EQ(reply.result->error, c.error) << c.mode;
    if (c.code == 0) {
      EXPECT_NE(reply.out.find("a.txt"), std::string::npos);
    } else {
      EXPECT_EQ(reply.result->reason, "restricted");
    }
    EXPECT_EQ(host_->Snapshot().pending, 0);
    conn->Close();
  }
  // Zero although the last case succeeded: the file operation is carried out without the runner.
  EXPECT_EQ(runner_->calls.load(), 0);
  auto records = Records();
  ASSERT_EQ(records.size(), 4u);
  for (const auto& record : records) EXPECT_TRUE(record.outcome);
}

// The host sets the final code, not the runner: the runner returns 1 both times, yet the partner
// sees 124 for the timeout and 130 for the cancel.
TEST_F(JobTest, CancelAndTimeoutDuringTheRunDeliverTheOutputFirst) {
  SetMode("all");
  runner_->Set([](const Context& ctx, const protocol::Job& job, protocol::Writer& out,
                  protocol::Writer& err) {
    (void)out.Write(crypto::AsBytes(std::string("before ") + job.text));
    (void)err.Write(crypto::AsBytes(std::string("warn")));
    // Returns early when the job's context ends. Both writes come first and ignore the context, so
    // there is output to deliver however early the stop arrives.
    ctx.wait_for(30s);
    return protocol::Result{.code = 1};
  });
  std::shared_ptr<ssh::Connection> conn = Pair();
  ASSERT_TRUE(conn);

  Result<std::shared_ptr<ssh::Channel>> timed = OpenJob(*conn, RunJob("timeout", 1));
  ASSERT_TRUE(timed);
  JobReply timeout_reply = ReadJobReply(*timed);
  ASSERT_TRUE(timeout_reply.result);
  EXPECT_EQ(timeout_reply.result->code, 124u);
  EXPECT_EQ(timeout_reply.result->error, "远端任务已超时");
  EXPECT_EQ(timeout_reply.result->reason, "timed-out");
  EXPECT_EQ(timeout_reply.out, "before timeout");
  EXPECT_EQ(timeout_reply.err, "warn");
  EXPECT_EQ(timeout_reply.kinds.back(), protocol::kFrameResult);

  Result<std::shared_ptr<ssh::Channel>> canceled = OpenJob(*conn, RunJob("cancel"));
  ASSERT_TRUE(canceled);
  // The timeout job was call 1, so a count of 2 means that the second job has reached the runner
  // and the cancel hits a running job.
  ASSERT_TRUE(WaitStatus([&](const host::Status&) { return runner_->calls.load() == 2; }));
  ASSERT_TRUE((*canceled)->SendRequest(Background(), protocol::kRequestCancel, false));
  JobReply cancel_reply = ReadJobReply(*canceled);
  ASSERT_TRUE(cancel_reply.result);
  EXPECT_EQ(cancel_reply.result->code, 130u);
  EXPECT_EQ(cancel_reply.out, "before cancel");

  for (const auto& record : Records()) {
    ASSERT_TRUE(record.outcome);
    EXPECT_EQ(record.meta.last_stage, "execution-entered");
    ExpectArchived(
        record, record.meta.job.text == "timeout" ? *timeout_reply.result : *cancel_reply.result);
  }
}

// Four held runners use up the job slots. The fifth job is turned away while its channel is being
// opened, so the client gets an open refusal, whereas mode and archive refusals arrive as a result
// on an accepted channel.
TEST_F(JobTest, FifthConcurrentJobIsRefused) {
  SetMode("all");
  Signal release;
  std::atomic<int> running{0};
  runner_->Set([&](const Context& ctx, const protocol::Job&, protocol::Writer&, protocol::Writer&) {
    running.fetch_add(1);
    release.wait(ctx);
    return protocol::Result{};
  });
  std::shared_ptr<ssh::Connection> conn = Pair();
  ASSERT_TRUE(conn);
  std::vector<std::shared_ptr<ssh::Channel>> channels;
  for (int i = 0; i < 4; ++i) {
    Result<std::shared_ptr<ssh::Channel>> channel = OpenJob(*conn, RunJob("job"));
    ASSERT_TRUE(channel);
    channels.push_back(*channel);
  }
  ASSERT_TRUE(WaitStatus([&](const host::Status&) { return running.load() == 4; }));
  Result<std::shared_ptr<ssh::Channel>> fifth = OpenJob(*conn, RunJob("job"));
  ASSERT_FALSE(fifth);
  std::optional<ssh::OpenRefusal> refusal = ssh::OpenRefusalOf(fifth.error());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->reason, ssh::kOpenResourceShortage);
  EXPECT_EQ(refusal->message, "远端任务数已达上限");
  // Lets the four held runners return. The signal stays closed, so the job opened later passes the
  // same runner without blocking.
  release.close();
  for (auto& channel : channels) {
    JobReply reply = ReadJobReply(channel);
    ASSERT_TRUE(reply.result);
    EXPECT_EQ(reply.result->code, 0u);
  }
  // Slots are given back once the handlers have returned.
  Result<std::shared_ptr<ssh::Channel>> again = OpenJob(*conn, RunJob("job"));
  // WaitStatus serves as a retry loop: the predicate ignores the status and opens the job again
  // until a slot is free. Testing `again` first avoids a second job when the first open succeeded.
  ASSERT_TRUE(WaitStatus([&](const host::Status&) {
    if (again) return true;
    again = OpenJob(*conn, RunJob("job"));
    return again.has_value();
  }));
  EXPECT_TRUE(ReadJobReply(*again).result);
}

// Both halves give code 125, so the reason tells them apart: "not-submitted" for a job refused
// before its start, "audit-failed" for one stopped while running.
TEST_F(JobTest, ArchiveProblemsRefuseOrStopTheJob) {
  SetMode("all");
  std::shared_ptr<ssh::Connection> conn = Pair();
  ASSERT_TRUE(conn);

  // Full at creation: nothing is recorded or run.
  free_space_ = 64u << 20;
  Result<std::shared_ptr<ssh::Channel>> refused = OpenJob(*conn, RunJob("full"));
  ASSERT_TRUE(refused);
  JobReply full = ReadJobReply(*refused);
  ASSERT_TRUE(full.result);
  EXPECT_EQ(full.result->code, 125u);
  EXPECT_EQ(full.result->error, "受控端记录空间不足，任务未启动");
  EXPECT_EQ(full.result->reason, "not-submitted");
  EXPECT_EQ(RecordCount(), 0);

  // Full during the run: the job is stopped and reported as not completely archived.
  free_space_ = (128u << 20) + (1u << 20);
  // 129 MiB is enough to start. The runner then offers up to 8 x 512 KiB = 4 MiB, more than the 1
  // MiB above 128 MiB, and stops writing once the host ends its context.
  runner_->Set(
      [](const Context& ctx, const protocol::Job&, protocol::Writer& out, protocol::Writer&) {
        const std::string chunk(512 * 1024, 'x');
        for (int i = 0; i < 8 && !ctx.is_done(); ++i) (void)out.Write(crypto::AsBytes(chunk));
        ctx.wait_for(10s);
        return protocol::Result{};
      });
  Result<std::shared_ptr<ssh::Channel>> stopped = OpenJob(*conn, RunJob("fills"));
  ASSERT_TRUE(stopped);
  JobReply audit = ReadJobReply(*stopped);
  ASSERT_TRUE(audit.result);
  EXPECT_EQ(audit.result->code, 125u);
  EXPECT_EQ(audit.result->error, "受控端记录空间不足，任务已停止");
  EXPECT_EQ(audit.result->reason, "audit-failed");
  ASSERT_TRUE(audit.result->outcome);
  EXPECT_TRUE(audit.result->outcome->audit_incomplete);
  EXPECT_EQ(audit.result->outcome->state, "canceled");
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  ExpectArchived(records[0], *audit.result);
}

TEST_F(JobTest, DuplicateRequestIdIsNotRunAgain) {
  SetMode("all");
  std::shared_ptr<ssh::Connection> conn = Pair();
  ASSERT_TRUE(conn);
  protocol::Job job = RunJob("once");
  // Set once before the loop, so both rounds carry the same id. The second is answered with 125,
  // without entering the runner and without a record of its own.
  job.request_id = protocol::RequestID(protocol::NewProof());
  for (int i = 0; i < 2; ++i) {
    Result<std::shared_ptr<ssh::Channel>> channel = OpenJob(*conn, job);
    ASSERT_TRUE(channel);
    JobReply reply = ReadJobReply(*channel);
    ASSERT_TRUE(reply.result);
    if (i == 0) {
      EXPECT_EQ(reply.result->code, 0u);
    } else {
      EXPECT_EQ(reply.result->code, 125u);
      EXPECT_EQ(reply.result->reason, "duplicate-request");
      EXPECT_EQ(reply.result->error, "该任务已登记，未重复执行，请查询原任务结果");
    }
  }
  EXPECT_EQ(runner_->calls.load(), 1);
  EXPECT_EQ(RecordCount(), 1);
}

// Mode "all" rules out permission as the cause, so the refusal comes from having nowhere to record
// the job. The status query is neither advertised nor granted.
TEST_F(JobTest, HostWithoutArchiveRefusesEveryJob) {
  MakeHost(false);
  SetMode("all");
  std::shared_ptr<ssh::Connection> conn = Pair();
  ASSERT_TRUE(conn);
  Result<ssh::GlobalReply> info = conn->SendRequest(protocol::kRequestInfo, true);
  ASSERT_TRUE(info);
  EXPECT_EQ(crypto::AsText(info->payload).find("job-status"), std::string::npos);
  Result<ssh::GlobalReply> status =
      conn->SendRequest(protocol::kRequestJobStatus, true, crypto::Bytes(32, 1));
  // The exchange itself succeeds; the refusal is the false `ok` inside the host's answer.
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->ok);
  Result<std::shared_ptr<ssh::Channel>> channel = OpenJob(*conn, RunJob("x"));
  ASSERT_TRUE(channel);
  JobReply reply = ReadJobReply(*channel);
  ASSERT_TRUE(reply.result);
  EXPECT_EQ(reply.result->code, 125u);
  EXPECT_EQ(reply.result->error, "受控端无法创建操作记录，任务未启动");
  EXPECT_EQ(reply.result->reason, "not-submitted");
  EXPECT_EQ(runner_->calls.load(), 0);
}

// A partner that keeps its channel open but takes no data must not hold the host up. Limits of 200
// ms let it give up well inside the 10 s allowed below.
TEST_F(JobTest, PartnerThatStopsReadingIsGivenUp) {
  Reconfigure([](HostOptions& o) {
    o.delivery_timeout = 200ms;
    o.delivery_grace = 200ms;
  });
  SetMode("all");
  runner_->Set([](const Context&, const protocol::Job&, protocol::Writer& out, protocol::Writer&) {
    // More than the largest channel window beyond the first megabyte read.
    const std::string chunk(1 << 20, 'y');
    for (int i = 0; i < 24; ++i) (void)out.Write(crypto::AsBytes(chunk));
    return protocol::Result{};
  });
  auto ended = std::make_shared<Signal>();
  Result<std::shared_ptr<ssh::Connection>> conn =
      Connect(PairingConfig(host_->Snapshot().code), nullptr, ended);
  ASSERT_TRUE(conn);
  Result<std::shared_ptr<ssh::Channel>> channel = OpenJob(**conn, RunJob("flood"));
  ASSERT_TRUE(channel);
  // Read the first megabyte, then stop: the host finishes the job, gives the delivery up
  // once the partner has taken nothing for the limit, and closes the channel (the request
  // stream ends with the channel).
  std::vector<std::uint8_t> first(1 << 20);
  for (std::size_t got = 0; got < first.size();) {
    Result<std::size_t> n = (*channel)->Read(crypto::MutableByteView(first).subspan(got));
    ASSERT_TRUE(n);
    got += *n;
  }
  Signal closed;
  // The host's close shows as AcceptRequest returning null. That call blocks, so it runs on its
  // own thread and the test can limit the wait.
  std::thread watcher([&] {
    while ((*channel)->AcceptRequest()) {
    }
    closed.close();
  });
  const bool given_up = closed.wait_for(10s);
  // If the host has not closed the channel, the client does, or join would block; the failure is
  // asserted after that.
  if (!given_up) (*channel)->Close();
  watcher.join();
  ASSERT_TRUE(given_up);
  JobReply reply = ReadJobReply(*channel);
  EXPECT_FALSE(reply.result);  // the channel was closed before the result could be sent
  EXPECT_LT(reply.out.size() + first.size(), 24u << 20);
  // The record tells how the job ended, not how its delivery went, so the reason stays empty.
  EXPECT_EQ(Records()[0].outcome->reason, "");
}

TEST_F(JobTest, ParallelJobsDecidedAtOnce) {
  std::shared_ptr<ssh::Connection> conn = Pair();
  ASSERT_TRUE(conn);
  std::vector<std::shared_ptr<ssh::Channel>> channels;
  for (int i = 0; i < 4; ++i) {
    Result<std::shared_ptr<ssh::Channel>> channel = OpenJob(*conn, RunJob("p" + std::to_string(i)));
    ASSERT_TRUE(channel);
    channels.push_back(*channel);
  }
  ASSERT_TRUE(WaitStatus([](const host::Status& s) { return s.pending == 4; }));
  // One copy taken while all four jobs wait, so the threads don't depend on the list changing as
  // decisions come in.
  const std::vector<Approval> approvals = host_->Snapshot().approvals;
  std::vector<std::thread> actors;
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop changes it while threads run. Indexes 0 and 2
    // approve, 1 and 3 deny, so two jobs run.
    actors.emplace_back([&, i] { EXPECT_TRUE(host_->Decide(approvals[i].id, i % 2 == 0)); });
  }
  for (auto& actor : actors) actor.join();
  int approved = 0;
  for (auto& channel : channels) {
    JobReply reply = ReadJobReply(channel);
    ASSERT_TRUE(reply.result);
    // Counted, not matched by channel, since approvals need not be listed in the order the
    // channels were opened.
    approved += reply.result->code == 0 ? 1 : 0;
  }
  EXPECT_EQ(approved, 2);
  EXPECT_EQ(runner_->calls.load(), 2);
  for (const auto& record : Records()) EXPECT_TRUE(record.outcome);
}

TEST_F(JobTest, ReconfigurationRacingASessionEndsItsWork) {
  std::shared_ptr<ssh::Connection> conn = Pair();
  ASSERT_TRUE(conn);
  Result<std::shared_ptr<ssh::Channel>> channel = OpenJob(*conn, RunJob("pending"));
  ASSERT_TRUE(channel);
  ASSERT_TRUE(WaitStatus([](const host::Status& s) { return s.pending == 1; }));
  // Reopening the host on another thread must end the job that waits for approval, with the same
  // code 130 that a cancel gives.
  std::thread reconfigure([&] { generation_ = host_->Open(); });
  JobReply reply = ReadJobReply(*channel);
  reconfigure.join();
  ASSERT_TRUE(reply.result);
  EXPECT_EQ(reply.result->code, 130u);
  // Work of the old generation has no effect: a new job on the old session is canceled.
  Result<std::shared_ptr<ssh::Channel>> late = OpenJob(*conn, RunJob("late"));
  ASSERT_TRUE(late);
  JobReply late_reply = ReadJobReply(*late);
  ASSERT_TRUE(late_reply.result);
  EXPECT_EQ(late_reply.result->code, 130u);
  EXPECT_EQ(RecordCount(), 1);
}

}  // namespace
}  // namespace tovix::host::testing
