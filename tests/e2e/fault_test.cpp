// Connection faults between two devices under a running shell job: the connection cut at
// every moment of a job, the host process killed, a partner that falls silent, and the
// connection manager disconnecting or superseding. Whatever happens, the controller reports
// either the real result or "result-unknown" (never "not-submitted" for a job the host
// has seen), and both archives tell the same story.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/manager.h"
#include "controller/run.h"
#include "e2e/fault_fixture.h"
#include "tunnel/relay_fixture.h"

namespace tovix::e2e::testing {
namespace {

using tunnel::testing::ChildProcess;

// 100 lines printed over a while, in 20 small bursts (a pause costs a process start).
constexpr int kLines = 100;
// The 100 here has to equal kLines, because the output is compared byte for byte with
// Lines(kLines). A pause follows each line number divisible by 5, so the 100 lines make 100 / 5 =
// 20 bursts, and a cut can fall between them.
constexpr std::string_view kPrintingJob =
    "for i in $(seq 1 100); do echo line $i; if [ $((i % 5)) = 0 ]; then sleep 0.005; fi; done";
// Long enough for the test to break the connection in the middle.
constexpr std::string_view kLongJob = "for i in $(seq 1 3000); do echo line $i; sleep 0.01; done";

std::string Lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// Returns null when no record has the id. Otherwise the pointer refers into `records`, so callers
// keep the vector in a local variable for as long as they use the result.
const StoredRecord* FindRecord(const std::vector<StoredRecord>& records, std::uint64_t id) {
  auto it = std::find_if(records.begin(), records.end(),
                         [id](const StoredRecord& record) { return record.meta.id == id; });
  return it == records.end() ? nullptr : &*it;
}

// How the runs of the cut loop ended.
struct Tally {
  // CheckRun raises exactly one of these counters for a run that gets through its fatal checks; a
  // run stopped by an ASSERT is not counted at all.
  int complete = 0;
  int unknown_seen = 0;    // result unknown, the host archived the job
  int unknown_unseen = 0;  // result unknown, the job never reached the host
  int not_submitted = 0;
};

// Adds the run-and-check pair to the fixture: RunWithCut breaks a connection and waits until both
// sides have settled, then CheckRun compares the caller's view with the two archives. CheckRun
// depends on that wait, since it expects the records to be finished.
class FaultTest : public FaultFixture {
 protected:
  // Checks one run whose connection was broken somewhere: what the caller got, what each
  // archive holds, and that they agree.
  void CheckRun(const Result<void>& ran, Delivered& got, const std::string& expected,
                Tally& tally) {
    // Both ids are checked before anything else because every later step looks records up by them:
    // the record id finds the controller's own record, the request id finds the host's record of
    // the same job.
    const std::uint64_t record_id = got.RecordID();
    const std::string request_id = got.RequestID();
    ASSERT_NE(record_id, 0u) << "the run archived nothing";
    ASSERT_EQ(request_id.size(), 64u);

    const std::vector<StoredRecord> mine = RecordsIn(controller_device_.Records());
    const StoredRecord* record = FindRecord(mine, record_id);
    ASSERT_NE(record, nullptr);
    // Fatal on purpose: `outcome` is dereferenced in each branch below, so an open record has to
    // end the check here.
    ASSERT_TRUE(record->outcome) << "the controller's record was left open";
    EXPECT_EQ(record->meta.job.request_id, request_id);
    std::string delivered;
    {
      // The output is copied under the lock and compared after it is released, so the archive
      // comparison does not hold got.mu.
      std::lock_guard<std::mutex> lock(got.mu);
      delivered = got.out;
    }
    EXPECT_EQ(record->stdout_log, delivered) << "archived output differs from the delivered";

    // The host: at most one record of the job, every record finished.
    std::vector<StoredRecord> theirs = RecordsOf(host_device_.Records(), request_id);
    // With at most one record allowed, theirs[0] below is the host's only record of this job. Two
    // would mean that the job had been executed twice.
    ASSERT_LE(theirs.size(), 1u);
    // This covers the whole host archive, not just this job, so a record left open by an earlier
    // run of the same test is noticed here too.
    for (const StoredRecord& any : RecordsIn(host_device_.Records())) {
      EXPECT_TRUE(any.outcome) << "the host lost the end of " << any.dir;
    }
    if (!theirs.empty()) {
      // A prefix is enough because output can be lost on the way. If the host archived 60 lines
      // and the controller got 40, that is fine; the reverse would mean that the controller showed
      // output for which the host has no record.
      EXPECT_TRUE(theirs[0].stdout_log.starts_with(delivered))
          << "the controller got output the host did not archive";
    }

    // Success is the strictest case: one result frame, the full output at the caller and in both
    // archives, and exit code 0 on both sides. A real result with part of the output lost would
    // fail here.
    if (ran) {
      std::lock_guard<std::mutex> lock(got.mu);
      ASSERT_EQ(got.results.size(), 1u);
      EXPECT_EQ(got.results[0].code, 0u);
      EXPECT_EQ(got.results[0].request_id, request_id);
      EXPECT_EQ(got.out, expected);
      EXPECT_EQ(record->outcome->status, "已完成");
      EXPECT_EQ(record->outcome->exit_code, 0u);
      ASSERT_EQ(theirs.size(), 1u);
      EXPECT_EQ(theirs[0].outcome->status, "已完成");
      EXPECT_EQ(theirs[0].stdout_log, expected);
      ++tally.complete;
      return;
    }

    // The error has to be a job failure before failureResult can be relied on for the code, reason
    // and request id checked below.
    ASSERT_TRUE(controller::IsJobFailure(ran.error())) << ran.error().text();
    EXPECT_TRUE(got.results.empty());
    const protocol::Result result = controller::failureResult(ran.error());
    EXPECT_EQ(result.code, 125u);
    EXPECT_EQ(result.request_id, request_id);
    EXPECT_EQ(ran.error().text(), result.error);
    // "not-submitted" tells the caller that the job did not run, so it is allowed only when the
    // host has no record of it. One host record is enough to make this answer wrong.
    if (result.reason == protocol::kReasonNotSubmitted) {
      EXPECT_TRUE(theirs.empty()) << "reported not submitted, but the host archived the job";
      EXPECT_EQ(record->outcome->status, "未执行");
      EXPECT_EQ(record->outcome->reason, "not-submitted");
      ++tally.not_submitted;
      return;
    }
    // The only other permitted reason. It claims nothing about the job, so it is accepted whether
    // or not the host has a record.
    ASSERT_EQ(result.reason, protocol::kReasonResultUnknown) << result.error;
    EXPECT_EQ(result.error, ResultUnknownText(request_id));
    ASSERT_TRUE(result.outcome);
    EXPECT_EQ(result.outcome->state, protocol::kOutcomeResultUnknown);
    EXPECT_EQ(record->outcome->status, "未收到结果");
    EXPECT_EQ(record->outcome->reason, "result-unknown");
    // No exit code may be stored for an unknown result, since a number in the archive would read
    // like a real ending. The 125 checked above exists only in the result handed to the caller.
    EXPECT_FALSE(record->outcome->exit_code);
    EXPECT_TRUE(record->outcome->message.starts_with(kResultUnknownRecorded))
        << record->outcome->message;
    // The job left no trace on the host, yet the controller could not tell. The cautious answer is
    // correct here, so the case is counted apart from the one where the host has a record.
    if (theirs.empty()) {
      ++tally.unknown_unseen;
      return;
    }
    // The host either finished the job before it noticed or cancelled it.
    const activity::RecordOutcome& end = *theirs[0].outcome;
    // If the job finished, the host must hold the whole output although the controller got less.
    // Otherwise the record must say that the job was cancelled; a job that is still running, or
    // one with a different ending, fails the test.
    if (end.status == "已完成") {
      EXPECT_EQ(end.exit_code, 0u);
      EXPECT_EQ(theirs[0].stdout_log, expected);
    } else {
      EXPECT_EQ(end.status, "已取消");
      EXPECT_EQ(end.exit_code, 130u);
      EXPECT_EQ(end.reason, "canceled");
    }
    ++tally.unknown_seen;
  }

  // Runs the printing job on a new connection prepared by `arm`; the connection is cut after
  // the run (if it still stands) and the host has finished with it when this returns.
  void RunWithCut(const std::function<void(CutLink&)>& arm, const std::string& expected,
                  Tally& tally, std::int64_t* bytes_read = nullptr) {
    // Each call makes its own connection, so a cut cannot affect the next run. The archives are
    // shared by all runs of one test, which is why CheckRun selects records by id.
    Connected connected = Connect();
    ASSERT_TRUE(connected.session);
    CutLink& link = *connected.served->link;
    // The link is armed after the session stands and before the job is sent, so the planned cut
    // hits the job and not the pairing.
    arm(link);
    Delivered got;
    const Result<void> ran = connected.session->run(
        Background(), got.Output(), ShellJob(std::string(kPrintingJob)), controller_device_.log);
    // The counter is read once the run has returned and before the cut below, so it covers the
    // complete job when the run succeeded.
    if (bytes_read != nullptr) *bytes_read = link.BytesRead();
    // The order matters: cut, wait for the host to stop serving, wait for the session to end, then
    // check. Reading the archives earlier could find the host's record still open and fail a
    // correct run.
    link.Cut();
    ASSERT_TRUE(connected.served->ended->wait_for(20s)) << "the host still serves a cut link";
    ASSERT_TRUE(connected.session->Done().wait_for(10s));
    CheckRun(ran, got, expected, tally);
  }
};

TEST_F(FaultTest, ConnectionCutAtAnyMomentGivesTheResultOrResultUnknown) {
  const std::string expected = Lines(kLines);
  Tally tally;
  // An uncut run measures how much the controller reads for the whole job.
  std::int64_t total = 0;
  RunWithCut([](CutLink& link) { link.Count(); }, expected, tally, &total);
  // The total is a usable yardstick only if the measuring run got its real result, so the test
  // stops here otherwise.
  ASSERT_EQ(tally.complete, 1);
  ASSERT_GT(total, 0);

  // Then cuts spread from before the job leaves to after its result.
  constexpr int kSpread = 50;
  // The link is cut before the job can be written, and in the next run at the moment of the first
  // write. These two are the runs that the lower bound on unknown_unseen counts on.
  RunWithCut([](CutLink& link) { link.Cut(); }, expected, tally);
  RunWithCut([](CutLink& link) { link.CutOnNextWrite(); }, expected, tally);
  // Both ends are included, which makes 51 runs, from a cut after 0 bytes to one after the whole
  // measured total.
  for (int step = 0; step <= kSpread; ++step) {
    SCOPED_TRACE("cut after " + std::to_string(step) + "/" + std::to_string(kSpread) +
                 " of the bytes");
    // Multiplying before dividing keeps the steps even in integer arithmetic. With a total of
    // 5000, step 7 cuts after 5000 * 7 / 50 = 700 bytes, while total * (step / kSpread) would be 0
    // for all steps but the last.
    RunWithCut([&](CutLink& link) { link.CutAfterReading(total * step / kSpread); }, expected,
               tally);
    // An ASSERT inside RunWithCut or CheckRun leaves only that function, so the loop has to look
    // for the failure itself or it would go on through the remaining cuts.
    if (HasFatalFailure()) return;
  }
  // The same job may take a few more bytes than the measured run: cuts only after the result.
  for (int i = 0; i < 2; ++i) RunWithCut([](CutLink& link) { link.Count(); }, expected, tally);
  // The measuring run and the two runs just above are not cut until they have returned, which
  // gives the 3. Of the 56 runs in all, how many spread cuts end in each way depends on timing, so
  // only lower bounds are checked.
  EXPECT_GE(tally.complete, 3);
  EXPECT_GE(tally.unknown_seen, 10);
  EXPECT_GE(tally.unknown_unseen, 2) << "cuts before the job left should never reach the host";
  std::printf("complete %d, result unknown %d (host saw the job) + %d, not submitted %d\n",
              tally.complete, tally.unknown_seen, tally.unknown_unseen, tally.not_submitted);
}

TEST_F(FaultTest, SilentPartnerIsDroppedByKeepaliveAndTheRunningJobEndsResultUnknown) {
  controller::ConnectOptions options;
  // These short times let the session notice the silence in well under a second, far ahead of the
  // run's own deadline of 20 + 15 = 35 seconds.
  options.session.keepalive_period = 100ms;
  options.session.keepalive_timeout = 300ms;
  Connected connected = Connect(options);
  ASSERT_TRUE(connected.session);
  CutLink& link = *connected.served->link;

  Delivered got;
  // The link falls silent when the first output arrives. By then the job is known to be running on
  // the host and "start" has been delivered, so the only way out is through the missing answers.
  got.on_stdout = [&link](const std::string&) { link.Blackhole(); };
  // Without keepalive the run would wait for its own deadline (timeout + 15 s).
  const Result<void> ran = connected.session->run(
      Background(), got.Output(), ShellJob("echo start; sleep 60", 20), controller_device_.log);
  ASSERT_FALSE(ran);
  const protocol::Result result = controller::failureResult(ran.error());
  EXPECT_EQ(result.reason, protocol::kReasonResultUnknown);
  EXPECT_EQ(result.error, ResultUnknownText(got.RequestID()));
  EXPECT_TRUE(connected.session->Done().wait_for(5s));
  // The test does not cut the link itself, so the end of the session seen above can only have come
  // from the session's own reaction to the silence.
  EXPECT_FALSE(link.WasCut()) << "the session itself must have closed the link";

  std::vector<StoredRecord> mine = RecordsIn(controller_device_.Records());
  const StoredRecord* record = FindRecord(mine, got.RecordID());
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(record->outcome);
  EXPECT_EQ(record->outcome->status, "未收到结果");
  // The fixed text must be followed by the cause, a failed read of the remote output. This shows
  // that the run ended because its connection broke.
  EXPECT_TRUE(record->outcome->message.starts_with(std::string(kResultUnknownRecorded) +
                                                   "读取远端输出失败"))
      << record->outcome->message;
  EXPECT_EQ(record->stdout_log, "start\n");

  // The host sees the stream end when the controller drops it, and cancels the job.
  ASSERT_TRUE(connected.served->ended->wait_for(20s));
  std::vector<StoredRecord> theirs = RecordsOf(host_device_.Records(), got.RequestID());
  ASSERT_EQ(theirs.size(), 1u);
  ASSERT_TRUE(theirs[0].outcome);
  EXPECT_EQ(theirs[0].outcome->status, "已取消");
  EXPECT_EQ(theirs[0].stdout_log, "start\n");
}

// Local frames as RunTarget writes them, parsed as they arrive.
class FrameSink final : public protocol::Writer {
 public:
  // Accepts any split of the byte stream: one call may bring half a frame or several frames. Bytes
  // are gathered in pending_, whole frames are taken off the front, and an incomplete rest waits
  // for the next call.
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::function<void(const std::string&)> hook;
    std::string so_far;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_.insert(pending_.end(), data.begin(), data.end());
      bool grew = false;
      while (pending_.size() >= protocol::kFrameHeaderSize) {
        // Byte 0 is the kind and bytes 1 to 4 hold the payload length with the highest byte first,
        // so 00 00 01 02 means 258. The cast to size_t comes before the shift so that a large
        // first byte does not overflow an int.
        const std::size_t length = (std::size_t{pending_[1]} << 24) |
                                   (std::size_t{pending_[2]} << 16) |
                                   (std::size_t{pending_[3]} << 8) | pending_[4];
        if (pending_.size() < protocol::kFrameHeaderSize + length) break;
        const std::uint8_t kind = pending_[0];
        // The payload is copied out before the erase, which moves the remaining bytes and would
        // invalidate a view into pending_.
        const std::string text(
            reinterpret_cast<const char*>(pending_.data() + protocol::kFrameHeaderSize), length);
        pending_.erase(
            pending_.begin(),
            pending_.begin() + static_cast<std::ptrdiff_t>(protocol::kFrameHeaderSize + length));
        if (kind == protocol::kFrameStdout) {
          out_ += text;
          grew = true;
        } else if (kind == protocol::kFrameLocalJobInfo) {
          Result<protocol::LocalJobInfo> info = DecodeJson<protocol::LocalJobInfo>(text);
          EXPECT_TRUE(info);
          if (info) infos_.push_back(*info);
        } else if (kind == protocol::kFrameResult) {
          ++results_;
        }
      }
      // The hook is copied under the lock and called after it is released, so it may call Out() or
      // another getter without deadlocking on mu_. It runs at most once per Write and gets all
      // output so far, not just the new part.
      if (grew && on_stdout_) {
        hook = on_stdout_;
        so_far = out_;
      }
    }
    if (hook) hook(so_far);
    return data.size();
  }
  void OnStdout(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    on_stdout_ = std::move(hook);
  }
  std::string Out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  std::vector<protocol::LocalJobInfo> Infos() {
    std::lock_guard<std::mutex> lock(mu_);
    return infos_;
  }
  int Results() {
    std::lock_guard<std::mutex> lock(mu_);
    return results_;
  }

 private:
  std::mutex mu_;
  std::vector<std::uint8_t> pending_;
  std::string out_;
  std::vector<protocol::LocalJobInfo> infos_;
  int results_ = 0;
  std::function<void(const std::string&)> on_stdout_;
};

class ManagerFaultTest : public FaultTest {
 protected:
  // The manager goes before the base fixture is torn down, because it works with the controller's
  // log and with connections to the fixture's host.
  void TearDown() override {
    manager_.reset();
    FaultTest::TearDown();
  }
  // connect_relay stays empty, so tests with this manager can connect only through ConnectLAN and
  // the function passed in.
  void MakeManager(controller::LanConnectFunc lan) {
    manager_ = std::make_unique<controller::Manager>(
        tunnel::Client{}, controller_device_.log, controller::RememberFunc{}, ControllerIdentity(),
        controller::Manager::Options{.connect_relay = {}, .connect_lan = std::move(lan)});
  }
  // A LAN attempt that pairs over a new link; `served` receives it.
  controller::LanConnectFunc OverLink(Served** served) {
    // The address is ignored because DialLink supplies the connection. `served` is a pointer to
    // the test's variable and is filled during the attempt, so that variable must outlive it.
    return [this, served](const Context& ctx, std::string_view, std::string_view peer_id,
                          std::string_view code, const controller::LocalIdentity& local,
                          const controller::Progress& progress) {
      return controller::connect(ctx, peer_id, code, DialLink(served), progress, local,
                                 NoKeepalive());
    };
  }
  bool WaitPhase(std::string_view phase) {
    return WaitFor(*manager_, [&] { return manager_->Snapshot().phase == phase; });
  }

  std::unique_ptr<controller::Manager> manager_;
};

TEST_F(ManagerFaultTest, DisconnectDuringARunEndsItResultUnknownAndBothArchivesAgree) {
  Served* served = nullptr;
  MakeManager(OverLink(&served));
  ASSERT_TRUE(manager_->ConnectLAN("", host_->ID(), OpenHost()));
  ASSERT_TRUE(WaitPhase(controller::kPhaseConnected)) << manager_->Snapshot().message;
  const controller::Status connected = manager_->Snapshot();

  FrameSink sink;
  Signal midway;
  sink.OnStdout([&](const std::string& out) {
    if (out.find("line 10\n") != std::string::npos) midway.close();
  });
  std::thread disconnector([&] {
    EXPECT_TRUE(midway.wait_for(30s));
    manager_->Disconnect();
  });
  const Result<void> ran = manager_->RunTarget(
      Background(),
      controller::SessionTarget{.device_id = connected.id, .session_id = connected.session_id},
      sink, ShellJob(std::string(kLongJob)));
  disconnector.join();
  ASSERT_FALSE(ran);
  EXPECT_EQ(manager_->Snapshot(), controller::Status{});

  const std::vector<protocol::LocalJobInfo> infos = sink.Infos();
  // The first info frame carries the ids needed to find the records, and the second reports that
  // the job is running. Both are indexed below, hence the fatal check.
  ASSERT_GE(infos.size(), 2u);
  const std::uint64_t record_id = infos[0].record_id;
  const std::string request_id = infos[0].request_id;
  EXPECT_EQ(infos[1].phase, "running");
  const protocol::Result result = controller::failureResult(ran.error());
  EXPECT_EQ(result.reason, protocol::kReasonResultUnknown);
  EXPECT_EQ(result.error, ResultUnknownText(request_id));
  // The failure is reported only through the returned error; a result frame in the sink would give
  // the caller a second, conflicting answer.
  EXPECT_EQ(sink.Results(), 0);

  std::vector<StoredRecord> mine = RecordsIn(controller_device_.Records());
  const StoredRecord* record = FindRecord(mine, record_id);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(record->outcome);
  EXPECT_EQ(record->outcome->status, "未收到结果");
  EXPECT_EQ(record->stdout_log, sink.Out());

  ASSERT_TRUE(served->ended->wait_for(20s));
  EXPECT_FALSE(host_->HasGuest());
  std::vector<StoredRecord> theirs = RecordsOf(host_device_.Records(), request_id);
  ASSERT_EQ(theirs.size(), 1u);
  ASSERT_TRUE(theirs[0].outcome);
  EXPECT_EQ(theirs[0].outcome->status, "已取消");
  EXPECT_EQ(theirs[0].meta.last_stage, "execution-entered");
  EXPECT_TRUE(theirs[0].stdout_log.starts_with(sink.Out()));
  EXPECT_TRUE(sink.Out().starts_with(Lines(10)));
}

TEST_F(ManagerFaultTest, LateSessionOfASupersededAttemptIsClosed) {
  Served* served = nullptr;
  Signal entered;
  Signal release;
  Signal returned;
  std::shared_ptr<controller::Session> late;
  MakeManager([&](const Context&, std::string_view, std::string_view peer_id, std::string_view code,
                  const controller::LocalIdentity& local, const controller::Progress& progress) {
    // The signals force one order: the attempt has begun, the test disconnects, the attempt
    // connects, the attempt returns. Without them the connection could be made before the
    // disconnect, and the late case would not be tested.
    entered.close();
    EXPECT_TRUE(release.wait_for(20s));
    // This attempt ignores its context, so only the manager can end what it hands back.
    Result<std::shared_ptr<controller::Session>> made = controller::connect(
        Background(), peer_id, code, DialLink(&served), progress, local, NoKeepalive());
    // The test keeps its own reference, so it can still watch the session end after the manager
    // has let go of it.
    if (made) late = *made;
    returned.close();
    return made;
  });
  ASSERT_TRUE(manager_->ConnectLAN("", host_->ID(), OpenHost()));
  ASSERT_TRUE(entered.wait_for(10s));
  manager_->Disconnect();
  EXPECT_EQ(manager_->Snapshot(), controller::Status{});
  release.close();

  ASSERT_TRUE(returned.wait_for(20s));
  ASSERT_TRUE(late) << "the attempt did not reach the host";
  // `returned` closes just before the attempt hands its session over, so the manager may not have
  // seen the session yet. The test therefore waits for it to end instead of checking once.
  EXPECT_TRUE(late->Done().wait_for(10s)) << "the late session was left open";
  ASSERT_TRUE(served->ended->wait_for(10s)) << "the host still serves the late session";
  EXPECT_EQ(manager_->Snapshot(), controller::Status{});
  EXPECT_EQ(manager_->CurrentSession(), nullptr);
}

// The host in a process of its own, killed in the middle of a job and started again.
class HostKilledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. The remove_all below clears
    // what an earlier process with the same id may have left.
    root_ =
        std::filesystem::temp_directory_path() / ("tovix-e2e-killed-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    controller_ = Device::Create(root_ / "controller");
    std::filesystem::create_directories(HostDir());
  }
  void TearDown() override {
    host_.reset();
    // The log is replaced by an empty one before the directory that holds its archive is deleted.
    controller_.log = activity::Log();
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path HostDir() const { return root_ / "host"; }

  // Starts the host process; false when it did not come up.
  bool StartHost() {
    // May be called again after a kill: the data directory stays the same while the process, port
    // and code are replaced. The id and code are picked from the lines read by the time the port
    // line arrives, so the host has to print them first.
    host_ = ChildProcess::Start({TOVIX_FAULT_HOST_PATH, HostDir().string()});
    if (!host_) return false;
    std::optional<std::string> port = host_->WaitForLine("port ", 20s);
    if (!port) return false;
    for (const std::string& line : host_->Lines()) {
      if (line.starts_with("id ")) id_ = line.substr(3);
      if (line.starts_with("code ")) code_ = line.substr(5);
    }
    // Skips the five characters of "port ", so "port 40123" gives 40123.
    port_ = static_cast<std::uint16_t>(std::atoi(port->c_str() + 5));
    return true;
  }

  std::filesystem::path root_;
  Device controller_;
  std::unique_ptr<ChildProcess> host_;
  std::string id_;
  std::string code_;
  std::uint16_t port_ = 0;
};

TEST_F(HostKilledTest, KilledHostGivesResultUnknownAndKeepsTheOutputSoFar) {
  ASSERT_TRUE(StartHost());
  const std::string first_id = id_;
  const controller::DialFunc dial =
      [this](std::chrono::nanoseconds) -> Result<std::unique_ptr<ssh::Stream>> {
    return ssh::DialTcp("127.0.0.1", port_);
  };
  Result<std::shared_ptr<controller::Session>> session = controller::connect(
      Background(), id_, code_, dial, {},
      controller::LocalIdentity{.key = controller_.KeyBytes(), .name = "控制端"}, NoKeepalive());
  ASSERT_TRUE(session) << session.error().text();

  Delivered got;
  Signal midway;
  got.on_stdout = [&](const std::string& out) {
    if (out.find("line 20\n") != std::string::npos) midway.close();
  };
  // Written by the run thread and read only after join(). Starting as Ok means that a run which
  // assigned nothing would fail the ASSERT_FALSE below.
  Result<void> ran = Ok();
  std::thread run([&] {
    ran = (*session)->run(Background(), got.Output(), ShellJob(std::string(kLongJob), 120),
                          controller_.log);
  });
  EXPECT_TRUE(midway.wait_for(30s));
  // SIGKILL cannot be caught, so the host gets no chance to finish its record or to say goodbye.
  // The wait status is checked after the join to confirm that the process died from this signal
  // and had not exited earlier.
  const int status = host_->Stop(SIGKILL);
  run.join();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  ASSERT_FALSE(ran);
  const protocol::Result result = controller::failureResult(ran.error());
  EXPECT_EQ(result.reason, protocol::kReasonResultUnknown);
  EXPECT_EQ(result.error, ResultUnknownText(got.RequestID()));
  std::vector<StoredRecord> mine = RecordsIn(controller_.Records());
  const StoredRecord* record = FindRecord(mine, got.RecordID());
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(record->outcome);
  EXPECT_EQ(record->outcome->status, "未收到结果");
  const std::string delivered = record->stdout_log;
  EXPECT_TRUE(delivered.starts_with(Lines(20)));

  // Started again on the same data, the host is the same device and its archive still
  // holds the interrupted record with everything printed before the kill.
  ASSERT_TRUE(StartHost());
  EXPECT_EQ(id_, first_id);
  host_->Stop(0);  // closing its input ends it cleanly
  std::vector<StoredRecord> theirs = RecordsOf(HostDir() / "records", got.RequestID());
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_FALSE(theirs[0].outcome) << "a killed host cannot have finished the record";
  EXPECT_EQ(theirs[0].meta.last_stage, "execution-entered");
  EXPECT_TRUE(theirs[0].stdout_log.starts_with(delivered));

  Result<activity::Log> archive = activity::Log::Open((HostDir() / "records").string());
  ASSERT_TRUE(archive) << archive.error().text();
  // The stored record has no outcome, as checked above, but the history view must still give it a
  // status. "记录中断" marks the record as interrupted, so it is not shown as a job that is still
  // running.
  activity::Snapshot view = archive->History(activity::Query{.id = theirs[0].meta.id});
  ASSERT_TRUE(view.detail) << view.error;
  EXPECT_EQ(view.detail->status, "记录中断");
  EXPECT_TRUE(view.detail->stdout_text.starts_with(delivered));
}

}  // namespace
}  // namespace tovix::e2e::testing
