/*
 * Exercises how a job's outcome and output are recovered after the two ends lose touch. Some tests
 * play the executing side: records are driven through their stages, then RemoteStatus and Replay
 * are asked about them with the job's secret. Others play the requesting side: BeginOutgoing
 * stores the secret with the record, Proof reads it back, SaveRemote keeps the other side's answer
 * and BeginBackfill appends output the local record lacks. Both sides reach a record through the
 * request ID derived from the secret, which is why tests start by building a Tracked pair.
 */
#include <gtest/gtest.h>

#include "activity/records.h"
#include "archive_fixture.h"
#include "base/atomic_file.h"
#include "frame_sink.h"
#include "protocol/request_id.h"

namespace tovix::activity {
namespace {

using testing::ArchiveTest;
using testing::exists;
using testing::frame;
using testing::FrameSink;
using testing::readFile;
using testing::result;
using testing::runJob;
using testing::writeFile;

class RemoteTest : public ArchiveTest {
 protected:
  // A tracked job: its secret and the job carrying the secret's request ID.
  struct Tracked {
    crypto::Bytes secret;
    protocol::Job job;
  };
  // The ID has to come from this same secret, because RemoteStatus and Replay are given only the
  // secret and must arrive at this job.
  static Tracked tracked(bool replay = true) {
    Tracked t{.secret = protocol::NewProof(), .job = runJob()};
    t.job.request_id = protocol::RequestID(t.secret);
    t.job.replay = replay;
    return t;
  }
  // Handing over the proof here is what lets Proof return the secret later; the plain Begin calls
  // in these tests pass none.
  Record BeginOutgoing(const Tracked& t) {
    return Begin(t.job, kOutgoing, false, RequestProof{.device_id = "t1-host", .secret = t.secret});
  }
  // Sets only the ID and the state, so a state that needs an exit code stays invalid until the
  // test adds one.
  static protocol::JobStatus status(const Tracked& t, std::string state) {
    protocol::JobStatus s;
    s.request_id = t.job.request_id;
    s.state = std::move(state);
    return s;
  }
  const std::string kAnyDir;
  static bool allowAll(const protocol::Job&, const std::string&) { return true; }
};

TEST_F(RemoteTest, RemoteStatusStates) {
  // A 31-byte payload.
  const crypto::Bytes short_secret(31, 1);
  // A secret of the wrong length still gets an answer carrying its hash, but the state is
  // "interrupted", not the "unrecorded" that a well-formed secret without a record gets below.
  protocol::JobStatus s = log_.RemoteStatus(short_secret);
  EXPECT_EQ(s.state, "interrupted");
  EXPECT_EQ(s.request_id, protocol::RequestID(short_secret));

  EXPECT_EQ(log_.RemoteStatus(tracked().secret).state, "unrecorded");

  Tracked waiting = tracked();
  // The third argument makes the record wait for approval, so it starts one stage before
  // "received".
  Record w = Begin(waiting.job, kIncoming, true);
  s = log_.RemoteStatus(waiting.secret);
  EXPECT_EQ(s.state, "awaiting-approval");
  EXPECT_EQ(s.last_stage, "awaiting-approval");
  ASSERT_TRUE(w.MarkApproved());
  EXPECT_EQ(log_.RemoteStatus(waiting.secret).state, "received");
  ASSERT_TRUE(w.MarkExecuting());
  EXPECT_EQ(log_.RemoteStatus(waiting.secret).state, "executing");
  ASSERT_TRUE(w.Observe(frame(1, "12345")));
  ASSERT_TRUE(w.Complete(result(0)));
  s = log_.RemoteStatus(waiting.secret);
  EXPECT_EQ(s.state, "finished");
  EXPECT_EQ(s.exit, 0u);
  // Completion changes the state but not last_stage, which keeps the last step confirmed before
  // the end.
  EXPECT_EQ(s.last_stage, "execution-entered");
  ASSERT_TRUE(s.output);
  // Offsets are stdout bytes, then stderr bytes: the single frame on stream 1 held five.
  EXPECT_EQ(*s.output, (protocol::Offsets{5, 0}));
  EXPECT_TRUE(s.Valid(waiting.job.request_id));

  Tracked denied = tracked(false);
  Record d = Begin(denied.job, kIncoming, true);
  // The denial arrives while the record still waits for approval, so the state is "not-started"
  // although an exit code and a reason are present.
  ASSERT_TRUE(d.Complete(result(77, "已拒绝", "denied")));
  s = log_.RemoteStatus(denied.secret);
  EXPECT_EQ(s.state, "not-started");
  EXPECT_EQ(s.exit, 77u);
  EXPECT_EQ(s.reason, "denied");
  EXPECT_FALSE(s.output);  // not replayable

  Tracked unknown = tracked();
  Record u = Begin(unknown.job);
  ASSERT_TRUE(u.MarkExecuting());
  // Ends the record with no exit code known. The answer can then only be "interrupted", with the
  // stage reached so far.
  u.EndWithoutResult(false, "");
  s = log_.RemoteStatus(unknown.secret);
  EXPECT_EQ(s.state, "interrupted");
  EXPECT_EQ(s.last_stage, "execution-entered");

  Tracked crashed = tracked();
  Record c = Begin(crashed.job);
  ASSERT_TRUE(c.MarkExecuting());
  Reopen();  // left without result.json
  s = log_.RemoteStatus(crashed.secret);
  EXPECT_EQ(s.state, "interrupted");
  EXPECT_EQ(s.last_stage, "execution-entered");
}

TEST_F(RemoteTest, Replay) {
  Tracked t = tracked();
  Record r = Begin(t.job);
  ASSERT_TRUE(r.Observe(frame(1, "hello world")));
  ASSERT_TRUE(r.Observe(frame(2, "oops")));

  // Asks for bytes from the first pair of offsets up to the second: stdout 6 to 11 of "hello
  // world" is "world", and stderr 0 to 4 is all of "oops".
  protocol::ReplayRequest req{.proof = t.secret, .from = {6, 0}, .through = {11, 4}};
  FrameSink running;
  // While the record is open the refusal reads the same as for a job with no record; the identical
  // request succeeds once Complete has run.
  Result<void> busy = log_.Replay(Background(), req, running, allowAll);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "没有可同步的对应任务记录");
  ASSERT_TRUE(r.Complete(result(0)));

  FrameSink sink;
  ASSERT_TRUE(log_.Replay(Background(), req, sink, allowAll));
  EXPECT_EQ(sink.Stream(1), "world");
  EXPECT_EQ(sink.Stream(2), "oops");

  struct Case {
    protocol::ReplayRequest request;
    std::function<bool(const protocol::Job&, const std::string&)> allowed;
    std::string want;
  };
  // Every case spoils one thing. The first three are malformed: a 31-byte proof, a negative
  // offset, and a stdout start of 5 beyond its end of 4. The others are well formed but name no
  // record, lack permission, or ask for 12 stdout bytes where 11 were recorded.
  const Case cases[] = {
      {{.proof = crypto::Bytes(31, 0), .from = {}, .through = {11, 4}}, allowAll, "同步请求无效"},
      {{.proof = t.secret, .from = {-1, 0}, .through = {11, 4}}, allowAll, "同步请求无效"},
      {{.proof = t.secret, .from = {5, 0}, .through = {4, 4}}, allowAll, "同步请求无效"},
      {{.proof = crypto::Bytes(32, 9), .from = {}, .through = {11, 4}},
       allowAll,
       "没有可同步的对应任务记录"},
      {{.proof = t.secret, .from = {}, .through = {11, 4}},
       [](const protocol::Job&, const std::string&) { return false; },
       "当前接入权限不允许同步此任务的输出"},
      {{.proof = t.secret, .from = {}, .through = {12, 4}}, allowAll, "远端记录已变化，请重新查询"},
  };
  for (const Case& c : cases) {
    FrameSink nothing;
    Result<void> refused = log_.Replay(Background(), c.request, nothing, c.allowed);
    ASSERT_FALSE(refused) << c.want;
    EXPECT_EQ(refused.error().text(), c.want);
    // Checks must be over before the first frame goes out, so a refused caller receives no partial
    // output.
    EXPECT_TRUE(nothing.Frames().empty()) << c.want;
  }

  // A job submitted without replay is never replayed.
  Tracked plain = tracked(false);
  Record p = Begin(plain.job);
  // With the record complete and the requested range empty, the replay flag is the only ground
  // left for refusal.
  ASSERT_TRUE(p.Complete(result(0)));
  FrameSink nothing;
  Result<void> refused = log_.Replay(
      Background(), {.proof = plain.secret, .from = {}, .through = {}}, nothing, allowAll);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "没有可同步的对应任务记录");
}

TEST_F(RemoteTest, Proof) {
  Tracked t = tracked();
  Result<RequestProof> missing = log_.Proof(t.job.request_id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "本机没有此任务的查询凭证");

  Record r = BeginOutgoing(t);
  Result<RequestProof> proof = log_.Proof(t.job.request_id);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->secret, t.secret);
  EXPECT_EQ(proof->device_id, "t1-host");

  // A claim whose secret does not hash to its ID.
  Tracked other = tracked();
  // The copied file is a readable claim for t, so the mismatch shows only when its secret is
  // hashed and compared with the ID asked for. The error differs from the one for an absent claim.
  writeFile(root_ + "/.requests/outgoing/" + other.job.request_id,
            readFile(root_ + "/.requests/outgoing/" + t.job.request_id));
  Result<RequestProof> forged = log_.Proof(other.job.request_id);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().text(), "本机任务查询凭证无法读取");
  r.FailBeforeStart("x");
}

TEST_F(RemoteTest, SaveRemoteKeepsOnlyLastingAnswersAndNeverUnsyncs) {
  Tracked t = tracked();
  Record r = BeginOutgoing(t);
  r.EndWithoutResult(false, "连接断开");
  const std::string file = Path(r.id(), "remote-result.json");

  // An "executing" answer can still change, so it is not kept. The call reports success all the
  // same, which is why the test looks for the file.
  ASSERT_TRUE(log_.SaveRemote(status(t, "executing")));
  EXPECT_FALSE(testing::exists(file));
  protocol::JobStatus invalid = status(t, "finished");  // no exit code
  ASSERT_TRUE(log_.SaveRemote(invalid));
  EXPECT_FALSE(testing::exists(file));

  protocol::JobStatus synced = status(t, "finished");
  synced.exit = 0;
  synced.output = protocol::Offsets{3, 0};
  synced.output_synced = true;
  ASSERT_TRUE(log_.SaveRemote(synced));
  const std::string saved = readFile(file);
  EXPECT_EQ(saved.substr(0, 2), "{\n");
  protocol::JobStatus unsynced = synced;
  unsynced.output_synced = false;
  // Differs from the stored answer only in the flag. The file must stay byte for byte the same, or
  // a later lookup would undo the synced mark.
  ASSERT_TRUE(log_.SaveRemote(unsynced));
  EXPECT_EQ(readFile(file), saved);

  Result<void> unknown = log_.SaveRemote(status(tracked(), "not-started"));
  EXPECT_TRUE(unknown);  // invalid: no exit code, so ignored
}

TEST_F(RemoteTest, HistoryFoldsTheRemoteAnswer) {
  Tracked t = tracked();
  Record r = BeginOutgoing(t);
  ASSERT_TRUE(r.Observe(frame(1, "abc")));
  r.EndWithoutResult(false, "");
  Snapshot snap = log_.History({});
  ASSERT_TRUE(snap.detail);
  EXPECT_EQ(snap.items[0].status, "未收到结果");
  EXPECT_TRUE(snap.detail->can_lookup);
  EXPECT_TRUE(snap.detail->can_recover);

  protocol::JobStatus finished = status(t, "finished");
  finished.exit = 0;
  finished.outcome =
      protocol::Outcome{.state = "finished", .exit = 0, .reason = "", .audit_incomplete = false};
  finished.output = protocol::Offsets{5, 0};
  ASSERT_TRUE(log_.SaveRemote(finished));
  snap = log_.History({});
  EXPECT_EQ(snap.items[0].status, "已完成");
  // Three of the five remote bytes are held locally, so the status becomes finished while recovery
  // is still on offer.
  EXPECT_NE(snap.detail->overview.find("本机保留中断前收到的输出。"), std::string::npos);
  EXPECT_TRUE(snap.detail->can_recover);

  // Pull the missing two bytes.
  Result<Backfill> backfill = log_.BeginBackfill(t.job.request_id, {5, 0});
  ASSERT_TRUE(backfill) << backfill.error().text();
  // The backfill starts where the local files end, at 3 stdout bytes, leaving two to fetch.
  EXPECT_EQ(backfill->Offsets(), (protocol::Offsets{3, 0}));
  // Only one backfill per job may be open; two would both append from offset 3 and duplicate
  // bytes.
  Result<Backfill> second = log_.BeginBackfill(t.job.request_id, {5, 0});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "此任务正在同步");
  // 3 + 10 bytes would pass the agreed end of 5. A refused frame leaves the backfill usable, as
  // the later "de" shows.
  Result<void> too_much = backfill->Append(frame(1, "0123456789"));
  ASSERT_FALSE(too_much);
  EXPECT_EQ(too_much.error().text(), "同步内容超出远端记录大小");
  Result<void> wrong = backfill->Append(frame(3, "{}"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "无效的同步输出帧");
  // Finish demands the exact end, and failing at 3 of 5 does not close the backfill.
  Result<void> early = backfill->Finish();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "远端输出尚未收齐");
  ASSERT_TRUE(backfill->Append(frame(1, "de")));
  ASSERT_TRUE(backfill->Finish());
  // Read after Finish, so the single step in the counter is owed to Close alone.
  const auto before = log_.Versions().second;
  backfill->Close();
  EXPECT_EQ(log_.Versions().second, before + 1);
  EXPECT_EQ(readFile(Path(r.id(), "stdout.log")), "abcde");

  finished.output_synced = true;
  // The overview reports the output as synced once the answer is saved again with output_synced
  // set.
  ASSERT_TRUE(log_.SaveRemote(finished));
  snap = log_.History({});
  EXPECT_NE(snap.detail->overview.find("已同步远端保存的输出。"), std::string::npos);
  EXPECT_FALSE(snap.detail->can_recover);
}

TEST_F(RemoteTest, BackfillNeverOverwrites) {
  Tracked t = tracked();
  Record r = BeginOutgoing(t);
  ASSERT_TRUE(r.Observe(frame(1, "abcdef")));
  r.EndWithoutResult(false, "");
  // Six bytes are stored but the remote end is 4. A backfill only appends, so it cannot reconcile
  // this and must refuse.
  Result<Backfill> shorter = log_.BeginBackfill(t.job.request_id, {4, 0});
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().text(), "本机记录位置与远端不符，未覆盖已保存的输出");
  // End equal to the local sizes: finishes at once, nothing appended.
  Result<Backfill> same = log_.BeginBackfill(t.job.request_id, {6, 0});
  ASSERT_TRUE(same);
  ASSERT_TRUE(same->Finish());
  const auto before = log_.Versions().second;
  same->Close();
  // With no bytes added, Close leaves the version alone, unlike in the test above.
  EXPECT_EQ(log_.Versions().second, before);

  Tracked plain = tracked(false);
  Record p = BeginOutgoing(plain);
  p.EndWithoutResult(false, "");
  Result<Backfill> refused = log_.BeginBackfill(plain.job.request_id, {1, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "此任务不支持同步输出");

  Tracked running = tracked();
  Record open = BeginOutgoing(running);
  // The open record may still receive output of its own, so a backfill has to wait until it ends.
  Result<Backfill> busy = log_.BeginBackfill(running.job.request_id, {1, 0});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "该任务仍在运行，等待结束后再同步记录");
  open.FailBeforeStart("x");
}

}  // namespace
}  // namespace tovix::activity
