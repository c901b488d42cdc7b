/*
 * Drives a Manager through connecting, disconnecting and running jobs, using sessions that
 * RunFixture pairs with a real host. MakeManager injects the connect functions, so a test decides
 * when an attempt succeeds, fails or stalls. Status changes arrive asynchronously: tests start an
 * attempt, block in WaitManager until the wanted phase shows, then compare whole Status values.
 * Job tests pass a FrameBuffer to RunTarget and decode the recorded bytes afterwards. A job that
 * needs approval or a disconnect in mid-run gets a helper thread, because RunTarget blocks until
 * the run is over.
 */
#include "controller/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "controller/run.h"
#include "controller/run_fixture.h"
#include "protocol/errors.h"
#include "protocol/frame.h"
#include "protocol/request_id.h"

namespace tovix::controller::testing {
namespace {

// Differs from the host's real ID, so a status shows whether it carries what was typed or what the
// connected partner reported.
constexpr std::string_view kTyped = "t1-typed-by-the-user";

// Frames written by RunTarget, and the write deadlines it set.
class FrameBuffer final : public DeadlineWriter {
 public:
  // The phase text is searched within a single call's data, so running closes only if that JSON
  // arrives in one piece. There is no lock: bytes is meant to be read after RunTarget has
  // returned, and only running is waited on from another thread.
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    if (crypto::AsText(data).find(R"("phase":"running")") != std::string_view::npos) {
      running.close();
    }
    return data.size();
  }
  // An empty optional is recorded too, so a test can tell a deadline being set from one being
  // removed.
  Result<void> SetWriteDeadline(
      std::optional<std::chrono::system_clock::time_point> deadline) override {
    deadlines.push_back(deadline);
    return Ok();
  }
  // Parses from the first byte on each call and leaves bytes untouched. Parsing stops at the first
  // error, which is normally the end of the data but could also be a damaged frame, so callers
  // check the number of frames as well.
  std::vector<protocol::Frame> Frames() const {
    class Source final : public protocol::Reader {
     public:
      explicit Source(const std::vector<std::uint8_t>& data) : data_(data) {}
      // Hands out at most what is left: with 10 bytes remaining, a 4-byte buffer gets 4 and a
      // 64-byte buffer gets 10. The next read after the last byte reports end of file, which ends
      // the loop in Frames.
      Result<std::size_t> Read(std::span<std::uint8_t> out) override {
        if (at_ == data_.size()) return EofError();
        const std::size_t n = std::min(out.size(), data_.size() - at_);
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
        at_ += n;
        return n;
      }

     private:
      const std::vector<std::uint8_t>& data_;
      std::size_t at_ = 0;
    } source(bytes);
    std::vector<protocol::Frame> frames;
    while (Result<protocol::Frame> frame = protocol::ReadLocalFrame(source)) {
      frames.push_back(std::move(*frame));
    }
    return frames;
  }
  std::vector<std::uint8_t> bytes;
  std::vector<std::optional<std::chrono::system_clock::time_point>> deadlines;
  Signal running;  // closed once the "running" job information was written
};

std::string Text(const protocol::Frame& frame) {
  return std::string(crypto::AsText(frame.data));
}

class ManagerTest : public RunFixture {
 protected:
  // The manager has to go first. Its callback captures this and uses remembered_, which is
  // declared after manager_ and would otherwise be destroyed before it; the base teardown then
  // closes the sessions and drops the log.
  void TearDown() override {
    manager_.reset();
    RunFixture::TearDown();
  }

  // A manager whose relay attempts run `connect` (and LAN attempts `lan`).
  void MakeManager(RelayConnectFunc connect, LanConnectFunc lan = {}) {
    // Replaces an earlier manager, so a test may call this twice. The callback locks because it
    // can run while the test body is reading the list.
    manager_ = std::make_unique<Manager>(
        tunnel::Client{}, ctl_log_,
        [this](const std::string& id, const std::string& name) {
          std::lock_guard<std::mutex> lock(remembered_mu_);
          remembered_.emplace_back(id, name);
        },
        LocalIdentity{.key = {}, .name = "本机"},
        Manager::Options{.connect_relay = std::move(connect), .connect_lan = std::move(lan)});
  }

  // A relay attempt that hands out `session` at once.
  RelayConnectFunc Returning(std::shared_ptr<Session> session) {
    // The lambda keeps its own reference to the session and ignores its arguments, so repeated
    // attempts get the same session. A null session is fine as long as the test never connects.
    return [session](const Context&, const tunnel::Client&, std::string_view, std::string_view,
                     std::string_view, const LocalIdentity&,
                     const Progress&) { return Result<std::shared_ptr<Session>>(session); };
  }

  // Waits (bounded) for a status that satisfies `predicate`, woken by each change.
  bool WaitManager(const std::function<bool(const Status&)>& predicate) {
    const CancelableContext bound = WithTimeout(Background(), 5s);
    // The version is read before the first snapshot. A change that lands between the check and the
    // wait is then already newer than seen, so it is not slept through.
    std::uint64_t seen = manager_->Version();
    for (;;) {
      // Checked before the time limit, so a change that arrives just as the 5 seconds run out
      // still counts. Only the current status is seen; a phase that comes and goes between two
      // snapshots can be missed.
      if (predicate(manager_->Snapshot())) return true;
      if (bound.context.is_done()) return false;
      seen = manager_->WaitChange(bound.context, seen);
    }
  }

  // Connects to the real host and waits for "connected".
  std::shared_ptr<Session> Connected() {
    std::shared_ptr<Session> session = MakeSession();
    MakeManager(Returning(session));
    // EXPECT is used because ASSERT macros need a function returning void. Callers therefore check
    // the returned session themselves.
    EXPECT_TRUE(manager_->Connect("wss://relay.test", kTyped, "12345678"));
    EXPECT_TRUE(WaitManager([](const Status& s) { return s.phase == "connected"; }));
    return session;
  }

  std::unique_ptr<Manager> manager_;
  std::mutex remembered_mu_;
  std::vector<std::pair<std::string, std::string>> remembered_;
};

TEST(ManagerStatusTest, JsonKeysAndOmissions) {
  // Only phase is written for a default status; empty strings, zero numbers and false flags are
  // left out.
  EXPECT_EQ(EncodeJson(Status{}), R"({"phase":"idle"})");
  const Status full{.phase = "connected",
                    .id = "t1-abc",
                    .name = "伙伴",
                    .peer_version = "1.0.1",
                    .mode = "relay",
                    .platform = "linux",
                    .permission = "all",
                    .session_id = 9007199254740991u,
                    .job_status = true,
                    .job_replay = true,
                    .pty = true,
                    .error_code = "code_invalid",
                    .message = "<x>"};
  const std::string json = EncodeJson(full);
  EXPECT_EQ(json, R"({"phase":"connected","id":"t1-abc","name":"伙伴","peerVersion":"1.0.1",)"
                  R"("mode":"relay","platform":"linux","permission":"all",)"
                  R"("sessionId":9007199254740991,"jobStatus":true,"jobReplay":true,"pty":true,)"
                  R"("errorCode":"code_invalid","message":"\u003cx\u003e"})");
  // Decoding has to undo the escapes and keep all sixteen digits of the session ID.
  Result<Status> back = DecodeJson<Status>(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST_F(ManagerTest, ConnectsAndReturnsToIdleWhenTheSessionEnds) {
  std::shared_ptr<Session> session = MakeSession();
  ASSERT_TRUE(session);
  MakeManager(Returning(session));
  Result<Status> started = manager_->Connect("wss://relay.test", kTyped, "12345678");
  ASSERT_TRUE(started);
  // Connect returns before the attempt is finished, so this status still holds the typed ID.
  EXPECT_EQ(started->phase, "connecting");
  EXPECT_EQ(started->id, kTyped);
  EXPECT_EQ(started->mode, "relay");
  // Numbers start at 1, which leaves 0 free to mean no session.
  EXPECT_GE(started->session_id, 1u);
  EXPECT_LE(started->session_id, kMaxSessionID);

  ASSERT_TRUE(WaitManager([](const Status& s) { return s.phase == "connected"; }));
  const Status connected = manager_->Snapshot();
  // Once connected, the typed ID gives way to the host's own, while the session number from the
  // start of the attempt stays.
  EXPECT_EQ(connected.id, host_->ID());
  EXPECT_EQ(connected.name, "测试主机");
  EXPECT_EQ(connected.permission, "approval");
  EXPECT_EQ(connected.platform, session->Platform());
  EXPECT_EQ(connected.session_id, started->session_id);
  EXPECT_TRUE(connected.job_status);
  EXPECT_TRUE(connected.job_replay);
  EXPECT_EQ(manager_->CurrentSession(), session);
  {
    // The list is read without waiting, so the manager must report the partner before it publishes
    // "connected".
    std::lock_guard<std::mutex> lock(remembered_mu_);
    ASSERT_EQ(remembered_.size(), 1u);
    EXPECT_EQ(remembered_[0], std::make_pair(host_->ID(), std::string("测试主机")));
  }

  // A second attempt is refused while this one lives.
  Result<Status> second = manager_->Connect("wss://relay.test", kTyped, "12345678");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "已有连接或接入申请，请先断开或取消");
  // A refused attempt must leave the live connection's status untouched.
  EXPECT_EQ(manager_->Snapshot(), connected);

  // The session ends by itself here, without a call to Disconnect.
  session->Close();
  ASSERT_TRUE(WaitManager([](const Status& s) { return s.phase == "idle"; }));
  // The typed ID returns and mode and session number remain, with a message that explains the end;
  // the partner's details are gone. An explicit Disconnect leaves an empty status instead.
  EXPECT_EQ(manager_->Snapshot(), (Status{.phase = "idle",
                                        .id = std::string(kTyped),
                                        .mode = "relay",
                                        .session_id = started->session_id,
                                        .message = "伙伴会话已结束，可重新连接"}));
  EXPECT_FALSE(manager_->CurrentSession());
}

TEST_F(ManagerTest, DisconnectWhileConnectingIgnoresTheLateAttempt) {
  std::shared_ptr<Session> late = MakeSession();
  ASSERT_TRUE(late);
  Signal progressed, release;
  // Ignores its context on purpose, so it goes on after Disconnect and delivers both a progress
  // text and a session too late.
  MakeManager([&](const Context&, const tunnel::Client&, std::string_view, std::string_view,
                  std::string_view, const LocalIdentity&, const Progress& progress) {
    progress("正在连接");
    progressed.close();
    release.wait_for(10s);
    progress("过时的进度");  // superseded: never reaches the status
    return Result<std::shared_ptr<Session>>(late);
  });
  ASSERT_TRUE(manager_->Connect("wss://relay.test", kTyped, "12345678"));
  ASSERT_TRUE(progressed.wait_for(5s));
  EXPECT_EQ(manager_->Snapshot().message, "正在连接");

  manager_->Disconnect();
  // The status is cleared at once, while the attempt is still blocked on release.
  EXPECT_EQ(manager_->Snapshot(), Status{});
  release.close();
  // The fixture closes sessions only at teardown, so here the manager has to do it. It also means
  // the connect function has returned and no longer uses the local signals.
  EXPECT_TRUE(late->Done().wait_for(5s));  // the late session is closed
  EXPECT_EQ(manager_->Snapshot(), Status{});
  std::lock_guard<std::mutex> lock(remembered_mu_);
  EXPECT_TRUE(remembered_.empty());
}

TEST_F(ManagerTest, FailedAttemptShowsCodeAndMessage) {
  // The relay function stays empty because ConnectLAN needs only the second one.
  MakeManager({}, [](const Context&, std::string_view address, std::string_view, std::string_view,
                     const LocalIdentity&, const Progress&) {
    EXPECT_EQ(address, "127.0.0.1:1");
    // The inner error is wrapped with %w, so the status can take error_code from it while message
    // shows the whole text, with 2 as the attempt count.
    return Result<std::shared_ptr<Session>>(
        Errorf("尝试 %d 次仍无法建立连接：%w", 2, protocol::NewError(protocol::kCodeCodeInvalid)));
  });
  Result<Status> started = manager_->ConnectLAN("127.0.0.1:1", kTyped, "12345678");
  ASSERT_TRUE(started);
  ASSERT_TRUE(WaitManager([](const Status& s) { return s.phase == "idle"; }));
  EXPECT_EQ(
      manager_->Snapshot(),
      (Status{
          .phase = "idle",
          .id = std::string(kTyped),
          .mode = "lan",
          .session_id = started->session_id,
          .error_code = "code_invalid",
          .message =
              "尝试 2 次仍无法建立连接：连接码无效、已过期或已使用，请查看伙伴设备的最新连接码"}));
  // A new attempt may start now, with a new session ID.
  Result<Status> again = manager_->ConnectLAN("127.0.0.1:1", kTyped, "12345678");
  ASSERT_TRUE(again);
  EXPECT_NE(again->session_id, started->session_id);
}

TEST_F(ManagerTest, DisconnectTargetMatchesOnlyTheCurrentSession) {
  std::shared_ptr<Session> session = Connected();
  ASSERT_TRUE(session);
  const Status status = manager_->Snapshot();
  // Each pair has one wrong half. With session number 7 they are the host's ID with 0, the host's
  // ID with 8, and the typed ID with 7. The last fails because the status now holds the host's ID.
  const std::vector<std::pair<std::string, std::uint64_t>> wrong = {
      {status.id, 0}, {status.id, status.session_id + 1}, {std::string(kTyped), status.session_id}};
  for (const auto& [id, sid] : wrong) {
    Result<void> refused = manager_->DisconnectTarget(id, sid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "当前连接已变化，请先查看设备状态");
    EXPECT_EQ(manager_->Snapshot().phase, "connected");
  }
  ASSERT_TRUE(manager_->DisconnectTarget(status.id, status.session_id));
  EXPECT_EQ(manager_->Snapshot(), Status{});
  EXPECT_TRUE(session->Done().wait_for(5s));
  // Nothing left to match, not even with ID 0 against an empty status.
  EXPECT_FALSE(manager_->DisconnectTarget("", 0));
}

TEST_F(ManagerTest, RunTargetRefusesAStaleTargetAndWritesNothing) {
  // Connect is not called on this manager, so its null session is never handed out; the run fails
  // for lack of a connection.
  MakeManager(Returning(nullptr));
  FrameBuffer out;
  Result<void> ran = manager_->RunTarget(Background(), std::nullopt, out, RunJob("echo"));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "请先在 tovix 连接伙伴设备");

  std::shared_ptr<Session> session = Connected();
  ASSERT_TRUE(session);
  const Status status = manager_->Snapshot();
  // The previous session's number, after a reconnect.
  const SessionTarget stale{.device_id = status.id, .session_id = status.session_id + 1};
  ran = manager_->RunTarget(Background(), stale, out, RunJob("echo"));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "当前连接已变化，任务未发送。请先查看设备状态");
  // Both refused runs shared this buffer, so neither wrote a byte, and the runner's count shows
  // that no job reached the host.
  EXPECT_TRUE(out.bytes.empty());
  EXPECT_EQ(runner_->calls.load(), 0);
}

TEST_F(ManagerTest, RunTargetForAnAgentSendsJobInformation) {
  FrameBuffer out;
  // The job prints only once the approval notice was passed on (it comes before output).
  runner_->Set([&out](const Context&, const protocol::Job& job, protocol::Writer& stdout_writer,
                      protocol::Writer&) {
    EXPECT_TRUE(out.running.wait_for(5s));
    (void)stdout_writer.Write(crypto::AsBytes("out:" + job.text));
    return protocol::Result{};
  });
  std::shared_ptr<Session> session = Connected();  // the host asks its user
  ASSERT_TRUE(session);
  const Status status = manager_->Snapshot();
  // RunTarget blocks until the job is done, and the host holds the job until someone decides, so
  // approval must come from another thread.
  std::thread approver([this] { EXPECT_TRUE(DecideNext(true)); });
  Result<void> ran = manager_->RunTarget(
      Background(), SessionTarget{.device_id = status.id, .session_id = status.session_id}, out,
      RunJob("echo"));
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  approver.join();
  ASSERT_TRUE(ran) << ran.error().text();

  const std::vector<protocol::Frame> frames = out.Frames();
  // Three job information frames, then one stdout frame, then the result.
  ASSERT_EQ(frames.size(), 5u);
  std::vector<protocol::LocalJobInfo> infos;
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(frames[i].kind, protocol::kFrameLocalJobInfo);
    Result<protocol::LocalJobInfo> info = DecodeJson<protocol::LocalJobInfo>(Text(frames[i]));
    ASSERT_TRUE(info);
    infos.push_back(*info);
  }
  // Only the first information frame identifies the job. The two after it carry just a phase, with
  // record_id 0.
  EXPECT_NE(infos[0].record_id, 0u);
  EXPECT_TRUE(protocol::ValidRequestID(infos[0].request_id));
  EXPECT_TRUE(infos[0].phase.empty());
  EXPECT_EQ(Text(frames[1]), R"({"record_id":0,"phase":"awaiting_approval"})");
  EXPECT_EQ(Text(frames[2]), R"({"record_id":0,"phase":"running"})");
  EXPECT_EQ(frames[3].kind, protocol::kFrameStdout);
  EXPECT_EQ(Text(frames[3]), "out:echo");
  ASSERT_EQ(frames[4].kind, protocol::kFrameResult);
  Result<protocol::Result> result = DecodeJson<protocol::Result>(Text(frames[4]));
  ASSERT_TRUE(result);
  // The runner returned an empty result, so the request ID was filled in on the way back and must
  // match the one announced first.
  EXPECT_EQ(result->request_id, infos[0].request_id);
  EXPECT_TRUE(result->approved);
  // The pipe's write deadline follows the run.
  ASSERT_EQ(out.deadlines.size(), 2u);
  // The first call sets a time and the second clears it, so the pipe is not left with a deadline
  // after the run.
  EXPECT_TRUE(out.deadlines[0]);
  EXPECT_FALSE(out.deadlines[1]);
}

TEST_F(ManagerTest, RunTargetForTheCommandLineShowsTheApprovalWait) {
  std::shared_ptr<Session> session = Connected();
  ASSERT_TRUE(session);
  FrameBuffer out;
  std::thread approver([this] { EXPECT_TRUE(DecideNext(true)); });
  // Without a target the run uses whatever session is current, and the approval wait appears as
  // readable stderr text instead of information frames.
  Result<void> ran = manager_->RunTarget(Background(), std::nullopt, out, RunJob("echo"));
  approver.join();
  ASSERT_TRUE(ran) << ran.error().text();
  const std::vector<protocol::Frame> frames = out.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, protocol::kFrameStderr);
  EXPECT_EQ(Text(frames[0]), "tovix: 等待受控端批准（最多 60 秒）…\n");
  EXPECT_EQ(frames[1].kind, protocol::kFrameStdout);
  EXPECT_EQ(frames[2].kind, protocol::kFrameResult);
}

TEST_F(ManagerTest, DisconnectDuringARunEndsItAsResultUnknown) {
  // Set before connecting so that the job starts without approval and no approver thread is
  // needed.
  SetMode(host::kModeAll);
  Signal started;
  runner_->Set(
      [&](const Context& ctx, const protocol::Job&, protocol::Writer& out, protocol::Writer&) {
        (void)out.Write(crypto::AsBytes("begun"));
        started.close();
        // Holds the job open until it is canceled; the 20 seconds only bound a failing test.
        ctx.wait_for(20s);
        return protocol::Result{.code = 130, .error = "远端任务已取消", .reason = "canceled"};
      });
  std::shared_ptr<Session> session = Connected();
  ASSERT_TRUE(session);
  std::thread disconnector([&] {
    // Disconnects only after the job has begun, so the run is cut off midway and not refused
    // beforehand.
    EXPECT_TRUE(started.wait_for(5s));
    manager_->Disconnect();
  });
  FrameBuffer out;
  Result<void> ran = manager_->RunTarget(Background(), std::nullopt, out, RunJob("sleep"));
  disconnector.join();
  ASSERT_FALSE(ran);
  EXPECT_TRUE(IsJobFailure(ran.error()));
  // The runner's own "canceled" result must not be what the caller sees: with the session gone,
  // the controller cannot know how the job ended.
  EXPECT_EQ(failureResult(ran.error()).reason, "result-unknown");
  EXPECT_EQ(manager_->Snapshot(), Status{});
}

}  // namespace
}  // namespace tovix::controller::testing
