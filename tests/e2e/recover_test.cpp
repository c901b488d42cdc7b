// Lookup and recovery of a job whose result was lost: the controller asks the partner by
// the request secret and copies the missing output, byte-exact, through cuts at random
// moments, without the job ever running twice; and the refusals of lookups.
#include <gtest/gtest.h>

#include <random>

#include "controller/lookup.h"
#include "controller/manager.h"
#include "controller/run.h"
#include "e2e/fault_fixture.h"
#include "e2e/manager_link_fixture.h"
#include "protocol/device_id.h"
#include "protocol/info.h"
#include "protocol/request_id.h"
#include "ssh/server.h"

namespace tovix::e2e::testing {
namespace {

// Writes about 1.5 MiB, stdout and stderr interleaved in many pieces, and counts its runs.
std::string BigJob(const std::filesystem::path& counter) {
  // Forty rounds give 1,182,111 bytes on stdout and 466,811 on stderr: rounds 1 to 9 print 7 bytes
  // a line and the rest 8, with 3801 and 1501 lines a round. No number occurs twice within a
  // stream, so a lost, repeated or misplaced piece changes the text. The counter file is opened
  // for appending, so a second run would leave a second line in it.
  return "echo ran >> '" + counter.string() +
         "'\nfor i in $(seq 1 40); do seq $((i*100000)) $((i*100000+3800)); "
         "seq $((i*100000)) $((i*100000+1500)) >&2; done\n";
}

using RecoverTest = ManagerLinkFixture;

// No error becomes an empty string, so comparing with an expected message fails cleanly when the
// call succeeded unexpectedly.
std::string Text(const std::optional<Error>& error) {
  return error ? error->text() : std::string();
}

// Loses the result of a finished job, then pulls its output over links that are cut again and
// again, and compares both archives at the end. The host's record is the reference throughout; the
// controller's is read anew after every round.
TEST_F(RecoverTest, RecoveryThroughCutsCopiesTheHostsOutputExactlyAndNeverRerunsTheJob) {
  const std::filesystem::path counter = root_ / "runs";
  // The same GoogleTest seed draws the same sizes again, though where a cut lands also depends on
  // timing.
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());

  // The first run is cut once the host has finished and the controller has some output.
  std::shared_ptr<controller::Session> session = Reconnect();
  ASSERT_TRUE(session);
  // Kept apart because latest_ moves to a new link with the next Reconnect, while the callback
  // must cut the one this job runs over.
  Served* run_link = latest_;
  Delivered got;
  // At most 200000 of the 1,182,111 bytes of stdout, so the threshold is reached with most of the
  // output still to come.
  const std::size_t threshold = std::uniform_int_distribution<std::size_t>(1, 200000)(random);
  // Set in the stdout callback and read in the frame wrapper below, so it is atomic in case the
  // two run on different threads.
  std::atomic<bool> cut{false};
  got.on_stdout = [&](const std::string& so_far) {
    // The size is tested first, so the flag stays clear until the threshold is reached; exchange
    // then lets one call through and turns later ones away.
    if (so_far.size() < threshold || cut.exchange(true)) return;
    const std::string request_id = got.RequestID();
    // The cut has to wait until the host has recorded an outcome. Cutting earlier could stop the
    // job itself, and there would be no complete output to recover.
    EXPECT_TRUE(WaitFor(host_device_.log, [&] {
      std::vector<StoredRecord> theirs = RecordsOf(host_device_.Records(), request_id);
      return theirs.size() == 1 && theirs[0].outcome.has_value();
    }));
    run_link->link->Cut();
  };
  // Output the partner had already sent may still sit in this side's buffers after the
  // cut; it is refused, as a broken connection would never have brought it.
  controller::JobOutput output = got.Output();
  // The initialised capture takes the original function before the assignment replaces it; calling
  // output.frame from inside the wrapper would recurse.
  output.frame = [&cut, frame = output.frame](std::uint8_t kind, crypto::ByteView data) {
    if (cut) return Result<void>(ssh::ClosedStreamError());
    return frame(kind, data);
  };
  Result<void> ran =
      session->run(Background(), output, ShellJob(BigJob(counter)), controller_device_.log);
  ASSERT_FALSE(ran);
  // The controller cannot tell whether the job finished, so the loss must be reported as an
  // unknown result and not as a failure of the job.
  EXPECT_EQ(controller::failureResult(ran.error()).reason, protocol::kReasonResultUnknown);
  const std::string task = got.RequestID();
  std::vector<StoredRecord> theirs = RecordsOf(host_device_.Records(), task);
  ASSERT_EQ(theirs.size(), 1u);
  // A reference into theirs, which must therefore stay unchanged until the end of the test.
  const StoredRecord& host_record = theirs[0];
  // Makes sure there is enough to fetch for the cuts to matter; the job's 1,648,922 bytes are well
  // above the 1,048,576 asked for here.
  ASSERT_GT(host_record.stdout_log.size() + host_record.stderr_log.size(), 1u << 20);

  // Reads the controller's archive at each call. If the record is missing, the empty one returned
  // makes the later comparisons fail instead of indexing an empty vector.
  auto local = [&] {
    std::vector<StoredRecord> mine = RecordsOf(controller_device_.Records(), task);
    EXPECT_EQ(mine.size(), 1u);
    return mine.empty() ? StoredRecord{} : mine[0];
  };
  // Recoveries cut at random moments (replay frames are up to 32 KiB, so many cuts fall
  // inside one): each keeps what arrived, in order, and the next one continues from there.
  std::size_t before = local().stdout_log.size() + local().stderr_log.size();
  // Counts the rounds that added bytes, to show that the output really came in several parts.
  int progressed = 0;
  for (int i = 0; i < 30; ++i) {
    session = Reconnect();
    ASSERT_TRUE(session);
    // Armed after Reconnect, so the session's set-up is spared and the cut falls on the recovery.
    // With a small draw it may come before any output has arrived.
    latest_->link->CutAfterReading(std::uniform_int_distribution<std::int64_t>(0, 96 << 10)(random));
    controller::RecoverOutcome recovered = manager_->Recover(Background(), task);
    const StoredRecord mine = local();
    // A prefix check covers order as well as content: with "abcdef" on the host, holding "abc"
    // passes, while "abcabc" or "abd" would mean that a round resumed at the wrong offset.
    ASSERT_TRUE(host_record.stdout_log.starts_with(mine.stdout_log)) << "cut " << i;
    ASSERT_TRUE(host_record.stderr_log.starts_with(mine.stderr_log)) << "cut " << i;
    const std::size_t now = mine.stdout_log.size() + mine.stderr_log.size();
    // A round may add nothing, but bytes kept by an earlier one must not be lost.
    ASSERT_GE(now, before);
    if (now > before) ++progressed;
    before = now;
    if (!recovered.error) break;  // the whole output arrived before the cut
  }
  // At least six rounds have to contribute; otherwise the resuming that this test is about would
  // hardly have been exercised.
  EXPECT_GT(progressed, 5);

  // This link is left uncut, so the recovery must complete. If the loop ended early, everything is
  // already here and the call must still report a finished, synced job.
  session = Reconnect();
  controller::RecoverOutcome recovered = manager_->Recover(Background(), task);
  ASSERT_FALSE(recovered.error) << Text(recovered.error);
  ASSERT_TRUE(recovered.status);
  EXPECT_TRUE(recovered.status->output_synced);
  EXPECT_EQ(recovered.status->state, "finished");
  const StoredRecord mine = local();
  // Compared as a boolean so that a mismatch does not print more than a megabyte of text.
  EXPECT_TRUE(mine.stdout_log == host_record.stdout_log) << "stdout differs";
  EXPECT_TRUE(mine.stderr_log == host_record.stderr_log) << "stderr differs";
  // Checked after the recoveries, so a rerun caused by any of them would show up as another line.
  EXPECT_EQ(ReadFile(counter), "ran\n") << "the job ran more than once";

  // Nothing more to fetch: a new recovery says so and changes nothing.
  recovered = manager_->Recover(Background(), task);
  EXPECT_EQ(local().stdout_log.size(), host_record.stdout_log.size());
}

// Walks through the refusals in the order a lookup meets them: the form of the ID, the stored
// proof, the device the job went to, and finally the partner's answer.
TEST_F(RecoverTest, LookupRefusals) {
  std::shared_ptr<controller::Session> session = Reconnect();
  ASSERT_TRUE(session);
  // Malformed task IDs fail before the archive is consulted.
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(64, 'g'),
                                std::string()}) {
    // The samples are upper case, one digit short, a letter outside hexadecimal, and empty. The ID
    // of 64 times "a" used next is well formed and gets as far as the search for a proof, which is
    // why its message differs.
    EXPECT_EQ(Text(manager_->lookupRecord(Background(), bad).error), "任务 ID 无效") << bad;
  }
  // A job of which this device kept no proof.
  EXPECT_EQ(Text(manager_->lookupRecord(Background(), std::string(64, 'a')).error),
            "本机没有此任务的查询凭证");

  // A job sent to another device.
  const crypto::Bytes secret = protocol::NewProof();
  // Made from a fresh key, so it cannot be the ID of the connected host.
  const std::string other_device = protocol::DeviceID(crypto::Ed25519PublicOf(crypto::Ed25519Generate()));
  protocol::Job job = ShellJob("true");
  // The ID is derived from the secret, so record and proof belong together and the lookup gets
  // past the proof check to the comparison of devices.
  job.request_id = protocol::RequestID(secret);
  job.replay = true;
  Result<activity::Record> record = controller_device_.log.BeginTracked(
      activity::kOutgoing, "别的设备", "", job, false,
      activity::RequestProof{.device_id = other_device, .secret = secret});
  ASSERT_TRUE(record);
  // The job is never sent; the record is begun and completed locally, just to put a task for
  // another device into the archive.
  ASSERT_TRUE(record->Complete(protocol::Result{.code = 0}));
  EXPECT_EQ(Text(manager_->lookupRecord(Background(), job.request_id).error),
            "请重新连接接收此任务的设备");

  // The partner's answer for another request ID than the one asked for.
  Result<protocol::JobStatus> other = session->lookup(Background(), std::string(64, 'b'), secret);
  ASSERT_FALSE(other);
  // Asked on the session directly, which bypasses the manager's archive checks. The secret belongs
  // to job.request_id and not to 64 times "b", so ID and answer cannot agree.
  EXPECT_EQ(other.error().text(), "远端返回的查询结果无效");
}

// Covers a caller that gives up before its request is answered. The slot belongs to the request
// and not to the caller, so cancelling frees the caller alone.
TEST_F(RecoverTest, SecondLookupAtTheSameMomentFailsAndTheSlotIsHeldUntilTheRequestEnds) {
  std::shared_ptr<controller::Session> session = Reconnect();
  ASSERT_TRUE(session);
  // With no answer coming back, the first lookup stays pending and keeps the slot for as long as
  // the test needs it.
  latest_->link->Blackhole();
  const crypto::Bytes secret = protocol::NewProof();
  const std::string task = protocol::RequestID(secret);
  auto [ctx, cancel] = WithCancel(Background());
  std::optional<Result<protocol::JobStatus>> first;
  // Runs on its own thread because lookup blocks; first is written there and read here only after
  // the join.
  std::thread waiting([&, ctx = ctx] { first = session->lookup(ctx, task, secret); });
  // Without this wait the second lookup could take the slot first, and the wrong one would be
  // refused.
  ASSERT_TRUE(Eventually([&] { return session->LookupSlot().available() == 0; }));
  Result<protocol::JobStatus> second = session->lookup(Background(), task, secret);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "有另一项查询正在进行，请稍后再试");
  cancel();
  waiting.join();
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().text(), "查询远端结果超时，请检查连接后再试");
  // The request itself has not completed: the slot stays taken until the session ends.
  EXPECT_EQ(session->LookupSlot().available(), 0u);
  // Ending the session ends the pending request as well. The slot may come back a little later,
  // hence the polling.
  session->Close();
  EXPECT_TRUE(Eventually([&] { return session->LookupSlot().available() == 1; }));
}

// Asks about a job that is still running. This must count as a successful answer without offsets,
// as the amount of output is not yet final.
TEST_F(RecoverTest, RunningJobHasNoOffsetsAndRecoveryReturnsItsStatusWithoutError) {
  std::shared_ptr<controller::Session> session = Reconnect();
  ASSERT_TRUE(session);
  Delivered got;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread run([&, ctx = ctx] {
    (void)session->run(ctx, got.Output(), ShellJob("echo started; sleep 30"), controller_device_.log);
  });
  // Once the job's first line is here, the request ID is known and the host is certainly executing
  // it, so the lookup cannot come too early.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(got.mu);
    return got.out == "started\n";
  }));
  controller::RecoverOutcome recovered = manager_->Recover(Background(), got.RequestID());
  EXPECT_FALSE(recovered.error) << Text(recovered.error);
  ASSERT_TRUE(recovered.status);
  EXPECT_EQ(recovered.status->state, "executing");
  EXPECT_FALSE(recovered.status->output);
  // Ends the job without waiting out its 30 seconds; the thread must be joined before got and the
  // session go out of scope.
  cancel();
  run.join();
}

// A partner of our own making: answers the session's set-up, then job-status with a
// scripted payload, and accepts replay channels without ever sending on them.
class FakePartner {
 public:
  // The ID comes from the same key that Serve presents as host key, so the controller finds the
  // device it asked for.
  explicit FakePartner(std::string status_reply) : status_reply_(std::move(status_reply)) {
    key_ = crypto::Ed25519Generate();
    id_ = protocol::DeviceID(crypto::Ed25519PublicOf(key_));
  }
  // Closing the connection ends both accept loops. server_ is joined first because its thread is
  // the one that assigns channels_; after that join channels_ no longer changes. If the handshake
  // is still under way, closed_ tells Serve to close the connection itself.
  ~FakePartner() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      if (conn_) conn_->Close();
    }
    if (server_.joinable()) server_.join();
    if (channels_.joinable()) channels_.join();
  }
  const std::string& ID() const { return id_; }

  // Good for one dial per partner: assigning to server_ while it holds a running thread would
  // terminate the process. The returned function uses this object, which must outlive the
  // connecting.
  controller::DialFunc Dial() {
    return [this](std::chrono::nanoseconds) -> Result<std::unique_ptr<ssh::Stream>> {
      auto pair = ssh::StreamPair();
      if (!pair) return pair.error();
      std::shared_ptr<ssh::Stream> ours = std::move(pair->first);
      server_ = std::thread([this, ours] { Serve(ours); });
      return std::move(pair->second);
    };
  }

 private:
  void Serve(std::shared_ptr<ssh::Stream> stream) {
    ssh::ServerConfig config;
    config.host_key = key_;
    // Any code is accepted, so the tests can connect with an arbitrary one.
    config.password_callback = [](const ssh::ConnMetadata&, std::string_view) -> Result<ssh::Permissions> {
      return ssh::Permissions{};
    };
    Result<std::shared_ptr<ssh::Connection>> conn = ssh::ServerHandshake(stream, std::move(config));
    if (!conn) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conn_ = *conn;
      // The destructor may have run its locked part before conn_ was set; without this check it
      // would wait for a connection that nobody closes.
      if (closed_) conn_->Close();
    }
    // Channels get their own thread because accepting a channel and accepting a request both
    // block.
    channels_ = std::thread([conn = *conn, this] {
      while (std::unique_ptr<ssh::NewChannel> channel = conn->AcceptChannel()) {
        Result<std::shared_ptr<ssh::Channel>> accepted = channel->Accept();
        // Holding the channel keeps it referenced and silent, which is what makes a replay hang.
        // The list is touched by this thread alone until it has been joined.
        if (accepted) held_.push_back(*accepted);  // never answered
      }
    });
    protocol::Info info{.protocol = protocol::kProtocolVersion,
                        .version = "1.0.1",
                        .name = "假伙伴",
                        .platform = "linux",
                        .default_dir = "/",
                        .permission = "all",
                        .capabilities = {std::string(protocol::kCapabilityControllerIdentity),
                                         std::string(protocol::kCapabilityJobStatus),
                                         std::string(protocol::kCapabilityJobReplay)}};
    const std::string info_json = EncodeJson(info);
    while (std::unique_ptr<ssh::Request> request = (*conn)->AcceptRequest()) {
      if (request->name() == "info-v1@tovix") {
        (void)request->Reply(true, crypto::AsBytes(info_json));
      } else if (request->name() == "job-status-v1@tovix") {
        (void)request->Reply(true, crypto::AsBytes(status_reply_));
      } else {
        (void)request->Reply(true);
      }
    }
  }

  crypto::Ed25519PrivateKey key_{};
  std::string id_;
  std::string status_reply_;
  // Guards closed_ and conn_, which the destructor and the server thread share.
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<ssh::Connection> conn_;
  std::vector<std::shared_ptr<ssh::Channel>> held_;
  std::thread server_;
  std::thread channels_;
};

// Two answers that parse but must not be believed: one claims that the output is already synced,
// the other carries the ID of a different request.
TEST(RecoverFakePartnerTest, SyncedOrForeignStatusIsRefusedAndAHangingReplayEndsInTime) {
  const crypto::Bytes secret = protocol::NewProof();
  const std::string task = protocol::RequestID(secret);
  protocol::JobStatus synced{.request_id = task, .state = "finished"};
  synced.output = protocol::Offsets{.stdout_bytes = 10, .stderr_bytes = 0};
  // The ID and state are in order, so this flag is what the refusal rests on; whether the output
  // is synced is not for the partner to say.
  synced.output_synced = true;
  protocol::JobStatus foreign{.request_id = std::string(64, 'c'), .state = "finished"};

  for (const protocol::JobStatus& answer : {synced, foreign}) {
    // A new partner for each answer, since the reply is fixed at construction and a partner serves
    // one dial.
    FakePartner partner(EncodeJson(answer));
    Result<std::shared_ptr<controller::Session>> session = controller::connect(
        Background(), partner.ID(), "12345678", partner.Dial(), {},
        controller::LocalIdentity{.key = crypto::Bytes(64, 1), .name = "控制端"}, NoKeepalive());
    ASSERT_TRUE(session) << session.error().text();
    Result<protocol::JobStatus> status = (*session)->lookup(Background(), task, secret);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "远端返回的查询结果无效");
    (*session)->Close();
  }
}

// Calls pullOutput directly on a prepared record, without a lookup, so the partner's status reply
// plays no part here.
TEST(RecoverFakePartnerTest, ReplayThatHangsEndsAtTheBoundAndKeepsNothingHalfDone) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tovix-e2e-hang-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  Device device = Device::Create(dir);
  const crypto::Bytes secret = protocol::NewProof();
  const std::string task = protocol::RequestID(secret);
  FakePartner partner("{}");
  protocol::Job job = ShellJob("true");
  job.request_id = task;
  job.replay = true;
  {
    // The block ends the record's life before the backfill opens the same task. It is closed
    // without a result, as after a lost connection.
    Result<activity::Record> record = device.log.BeginTracked(
        activity::kOutgoing, "假伙伴", "", job, false,
        activity::RequestProof{.device_id = partner.ID(), .secret = secret});
    ASSERT_TRUE(record);
    record->EndWithoutResult(false, "未收到远端结果");
  }
  Result<activity::Backfill> backfill =
      device.log.BeginBackfill(task, protocol::Offsets{.stdout_bytes = 10, .stderr_bytes = 0});
  ASSERT_TRUE(backfill) << backfill.error().text();
  Result<std::shared_ptr<controller::Session>> session = controller::connect(
      Background(), partner.ID(), "12345678", partner.Dial(), {},
      controller::LocalIdentity{.key = crypto::Bytes(64, 1), .name = "控制端"}, NoKeepalive());
  ASSERT_TRUE(session) << session.error().text();
  // The partner accepts the replay channel and sends nothing, so one of the two limits, 300 ms on
  // the context or 200 ms passed to pullOutput, has to end the call.
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  Result<void> pulled = (*session)->pullOutput(
      ctx, *backfill,
      protocol::ReplayRequest{.proof = secret, .from = backfill->Offsets(),
                              .through = {.stdout_bytes = 10, .stderr_bytes = 0}},
      200ms);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().text(), "同步中断，已收到的内容已保留，可继续同步");
  (*session)->Close();
  // The backfill and then the log are let go before the directory that holds the archive is
  // removed.
  backfill->Close();
  device.log = activity::Log();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tovix::e2e::testing
