// The task tracker: output tails, the limits on unfinished and kept tasks, waits, and the
// phases a job passes through, against a stand-in App on the real socket.
#include <gtest/gtest.h>

#include "agentmcp/tasks.h"
#include "mcp_fixture.h"
#include "protocol/frame.h"

namespace tovix::agentmcp {
namespace {

using testing::DeviceID;
using testing::DialTo;
using testing::FakeService;
using testing::Server;

// Checks the trimming and UTF-8 repair of output tails on plain strings, then drives a Tracker
// through start, task and cancelTask. In the fixture the tracker dials a server whose service is
// scripted by the job's text. Jobs that block count themselves in at a gate and hold until a
// shared signal closes or their context ends, so a test can wait for the gate, look at a task in
// flight, and then release or cancel it.
TEST(Tails, KeepTheLastBytes) {
  struct Case {
    std::string before;
    std::string data;
    std::size_t kept;
    bool dropped;
  };
  // The rows sit on both sides of the limit: 12000 + 288 bytes fill 12288 exactly and nothing is
  // dropped, while 12000 + 289 make 12289, so the oldest byte goes and the call reports it.
  const std::vector<Case> cases = {
      {"", std::string(20000, 'x'), 12288, true},
      {"", std::string(12288, 'x'), 12288, false},
      {"", std::string(12287, 'x'), 12287, false},
      {std::string(100, 'a'), std::string(12288, 'x'), 12288, true},
      {std::string(12000, 'a'), std::string(288, 'x'), 12288, false},
      {std::string(12000, 'a'), std::string(289, 'x'), 12288, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before.size()) + "+" + std::to_string(c.data.size()));
    std::string tail = c.before;
    EXPECT_EQ(AppendTail(tail, c.data, 12288), c.dropped);
    ASSERT_EQ(tail.size(), c.kept);
    // The expected tail is worked out independently, as the last kept bytes of old and new data
    // joined.
    const std::string whole = c.before + c.data;
    EXPECT_EQ(tail, whole.substr(whole.size() - c.kept));
  }
}

// Neighbouring invalid bytes share one U+FFFD, while a valid character between them starts a new
// run, so the last row gets two. Literals are split after an escape where the next letter would be
// read as another hex digit.
TEST(Tails, InvalidUtf8BecomesOneReplacementPerRun) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a\xff\xfe" "b", "a\xEF\xBF\xBD" "b"},
      {"\x80\x80" "abc", "\xEF\xBF\xBD" "abc"},            // a tail cut inside a character
      {"\xe4\xb8\xad\xe6\x96", "\xe4\xb8\xad\xEF\xBF\xBD"},  // 中 and a cut character
      {"x\xffy\xfez", "x\xEF\xBF\xBDy\xEF\xBF\xBDz"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ValidUtf8Text(in), want);
}

// The stand-in App: "block" waits for the release (or cancellation), "info" reports its
// record and phases first, anything else finishes at once with exit code 0.
class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() : tracker_(lifetime_.context, DialTo(server_.path())) {}
  // This runs before the members are destroyed, so the tracker's context is already cancelled when
  // the tracker itself goes, even if a test left a job blocked.
  ~TrackerTest() override { lifetime_.cancel(); }

  // Scripts the job service before the server starts serving.
  bool Script() {
    service_.run = [this](const Context& ctx, const std::optional<protocol::SessionTarget>&,
                          local::ReplyWriter& out,
                          const protocol::Job& job) -> std::optional<protocol::Result> {
      if (job.text == "info") {
        const std::string id(64, 'c');
        (void)local::testing::WriteText(out, protocol::kFrameLocalJobInfo,
                                        R"({"record_id":17,"request_id":")" + id + "\"}");
        (void)local::testing::WriteText(out, protocol::kFrameLocalJobInfo,
                                        R"({"record_id":0,"phase":"awaiting_approval"})");
        (void)local::testing::WriteText(out, protocol::kFrameStdout, std::string(20000, 'o'));
      }
      if (job.text == "block" || job.text == "info") {
        // Entering comes after the frames of "info" are written, so a test that has waited for the
        // gate knows they were sent, though not that the tracker has read them.
        entered_.Enter();
        release_.wait(ctx);
        // A cancelled job ends without a result frame, which leaves its real outcome open for the
        // tracker.
        if (ctx.is_done()) return std::nullopt;
      }
      (void)protocol::WriteResult(out, protocol::Result{.code = 0});
      return std::nullopt;
    };
    // The value only lets the call serve as the initializer of scripted_.
    return true;
  }

  Result<TaskView> Start(std::string text) {
    return tracker_.start(Background(), DeviceID(), 7,
                          protocol::Job{.kind = "run", .text = std::move(text), .timeout = 60});
  }
  // Waits up to 20 seconds, the longest wait task accepts. On failure it records the fault and
  // returns an empty view, so callers check result before reading it.
  TaskView Finished(const std::string& call_id) {
    auto view = tracker_.task(Background(), call_id, 20);
    EXPECT_TRUE(view && view->phase == kPhaseFinished);
    return view ? *view : TaskView{};
  }

  FakeService service_;
  Signal release_;
  local::testing::Gate entered_;
  // Members are initialized in the order declared, and that order matters: the script must be set
  // after service_ exists and before server_ starts, and tracker_ comes last because it needs the
  // server's path and the context of lifetime_.
  bool scripted_ = Script();
  Server server_{service_};
  CancelableContext lifetime_ = WithCancel(Background());
  Tracker tracker_;
};

TEST_F(TrackerTest, AtMostFourUnfinished) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto view = Start("block");
    ASSERT_TRUE(view);
    // A new task is expected in its first phase, as start returns without waiting for the job to
    // run.
    EXPECT_EQ(view->phase, kPhaseSubmitting);
    EXPECT_EQ(view->call_id.size(), 26u);
    // The id is 26 characters of the base32 alphabet, which has no 0, 1, 8 or 9.
    EXPECT_EQ(view->call_id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    ids.push_back(view->call_id);
  }
  auto fifth = Start("quick");
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().text(), kTooManyTasksText);
  // Without this wait the count below could be read before all four jobs had arrived.
  ASSERT_TRUE(entered_.WaitEntered(4));
  EXPECT_EQ(service_.calls.entered(), 4);  // the refused job never reached the App

  // One close frees all four jobs, and each of them then ends with code 0.
  release_.close();
  for (const auto& id : ids) {
    TaskView done = Finished(id);
    ASSERT_TRUE(done.result);
    EXPECT_EQ(done.result->code, 0u);
    EXPECT_EQ(done.result->outcome->state, "finished");
    EXPECT_EQ(done.result->outcome->exit, 0u);
  }
  // Finished tasks no longer count against the limit, so a new start is accepted again.
  EXPECT_TRUE(Start("quick"));
}

// Each job finishes before the next starts, so the limit on unfinished tasks is not in play. The
// 33rd start pushes out ids[0] alone; ids[1], now the oldest, and ids[32] can still be asked for.
TEST_F(TrackerTest, KeepsThirtyTwoAndDropsTheOldestFinished) {
  std::vector<std::string> ids;
  for (int i = 0; i < 33; ++i) {
    auto view = Start("quick");
    ASSERT_TRUE(view) << view.error().text();
    ids.push_back(view->call_id);
    Finished(view->call_id);
  }
  auto gone = tracker_.task(Background(), ids[0], 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), kUnknownCallText);
  auto gone_cancel = tracker_.cancelTask(ids[0]);
  ASSERT_FALSE(gone_cancel);
  EXPECT_EQ(gone_cancel.error().text(), kUnknownCancelText);
  EXPECT_TRUE(tracker_.task(Background(), ids[1], 0));
  EXPECT_TRUE(tracker_.task(Background(), ids[32], 0));
}

// Bad input is refused by start itself, so no task is created for it, and a wait out of range is
// refused at once rather than shortened.
TEST_F(TrackerTest, RefusesBadStartsAndWaits) {
  struct Case {
    std::string device;
    std::uint64_t session;
    protocol::Job job;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"t1-abc", 7, {.kind = "run", .text = "x", .timeout = 60}, "设备 ID 格式不正确"},
      {DeviceID(), 0, {.kind = "run", .text = "x", .timeout = 60}, std::string(kNoSessionText)},
      {DeviceID(), 7, {.kind = "run", .text = "x", .timeout = 3601}, "超时须在 1 到 3600 秒之间"},
      {DeviceID(), 7, {.kind = "codex", .text = "x", .timeout = 60, .sandbox = "full"},
       "Codex 沙箱只支持 read-only 或 workspace-write"},
  };
  for (const Case& c : cases) {
    auto view = tracker_.start(Background(), c.device, c.session, c.job);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().text(), c.error);
  }
  auto started = Start("block");
  ASSERT_TRUE(started);
  // Waits from 0 to 20 seconds are accepted; these two values lie just outside.
  for (std::int64_t wait : {-1, 21}) {
    auto view = tracker_.task(Background(), started->call_id, wait);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().text(), kWaitRangeText);
  }
  // A wait of 0 returns the present state at once, here without a result because the job is still
  // blocked.
  auto now = tracker_.task(Background(), started->call_id, 0);
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->result);
  // A wait ends with the tool call's cancellation.
  auto [call, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
  // The 50 ms context ends long before the 20 s wait. Only the waiting call fails; the task goes
  // on and is seen to finish below.
  auto waited = tracker_.task(call, started->call_id, 20);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(IsDeadlineExceeded(waited.error()));
  // The job must be released first, or Finished would use up its whole wait on a blocked task.
  release_.close();
  Finished(started->call_id);
}

TEST_F(TrackerTest, PhasesIdsAndCancellation) {
  auto started = Start("info");
  ASSERT_TRUE(started);
  ASSERT_TRUE(entered_.WaitEntered(1));
  // The App wrote its frames before blocking; the tracker reads them on its own thread.
  Result<TaskView> running = Error("not read");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Asks with a wait of 0 because the job stays blocked and will not finish by itself. The loop
  // ends on the first output, on an error or after 20 seconds.
  do {
    running = tracker_.task(Background(), started->call_id, 0);
    std::this_thread::yield();
  } while (running && running->stdout_tail.empty() && std::chrono::steady_clock::now() < until);
  ASSERT_TRUE(running);
  // The second info frame carries record_id 0 and no request_id, and neither may overwrite what
  // the first one reported.
  EXPECT_EQ(running->record_id, "17");
  EXPECT_EQ(running->request_id, std::string(64, 'c'));
  EXPECT_EQ(running->phase, kPhaseRunning);  // output came after the approval note
  // Of the 20000 bytes written the last 12288 are kept, and the 7712 dropped set truncated.
  EXPECT_EQ(running->stdout_tail, std::string(12288, 'o'));
  EXPECT_TRUE(running->truncated);

  auto canceling = tracker_.cancelTask(started->call_id);
  ASSERT_TRUE(canceling);
  EXPECT_EQ(canceling->phase, kPhaseCanceling);
  EXPECT_TRUE(canceling->stdout_tail.empty());  // no tails in the answer of cancel_task
  TaskView done = Finished(started->call_id);
  ASSERT_TRUE(done.result);
  // The job had reached the App before the cancellation, so whether it took effect is unknown: the
  // result says so with code 130 and keeps the request id.
  EXPECT_EQ(done.result->code, 130u);
  EXPECT_EQ(done.result->reason, "result-unknown");
  EXPECT_EQ(done.result->error, kCanceledAfterText);
  EXPECT_EQ(done.result->request_id, std::string(64, 'c'));
  EXPECT_EQ(done.result->outcome->state, "result-unknown");
  // The tracker can finish the task before the service has noticed the closed socket, so the count
  // is read only after the service's run has ended.
  ASSERT_TRUE(service_.finished.WaitEntered(1));
  EXPECT_EQ(service_.canceled.load(), 1);  // the App saw the socket close

  auto again = tracker_.cancelTask(started->call_id);  // a finished task is not changed
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, kPhaseFinished);
  EXPECT_EQ(again->result, done.result);
}

// With no socket to dial, start still succeeds and the failure arrives as the task's result. Code
// 125 with "not-submitted" says the job surely did not run, unlike the 130 of a job cancelled
// after it was sent.
TEST(TrackerWithoutApp, FinishesNotSubmitted) {
  local::testing::TempDir empty;
  auto lifetime = WithCancel(Background());
  Tracker tracker(lifetime.context, DialTo(empty / "none"));
  auto view = tracker.start(Background(), DeviceID(), 1,
                            protocol::Job{.kind = "files", .text = R"({"action":"list","path":"."})",
                                          .timeout = 60});
  ASSERT_TRUE(view);
  auto done = tracker.task(Background(), view->call_id, 20);
  ASSERT_TRUE(done && done->result);
  EXPECT_EQ(done->result->code, 125u);
  EXPECT_EQ(done->result->reason, "not-submitted");
  EXPECT_EQ(done->result->error, kNoAppText);
  EXPECT_EQ(done->result->outcome->state, "not-started");
  lifetime.cancel();
}

}  // namespace
}  // namespace tovix::agentmcp
