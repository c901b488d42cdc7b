/*
 * Drives the operation log through a record's whole life: opening the archive, beginning a record,
 * moving it through its stages, archiving output and finishing it. Most tests act on a Record and
 * then read job.json, result.json or the two output logs back from disk, so they check what was
 * persisted as well as what was returned. The fixture supplies the open log_, its directory root_,
 * the scratch directory base_, and free_, which stands for the free disk space. Because that
 * number is read while the log works, a test sets free_ before the call it should affect. Status,
 * version counters and draining are checked on the log as a whole.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "activity/records.h"
#include "archive_fixture.h"
#include "base/json.h"

namespace tovix::activity {
namespace {

using testing::ArchiveTest;
using testing::exists;
using testing::frame;
using testing::readFile;
using testing::requestId;
using testing::result;
using testing::runJob;
using testing::writeFile;

constexpr std::uint64_t kMiB = 1048576;

// A failed decode is reported against its path and yields an empty Meta instead of dereferencing
// the failed Result. The calling test therefore runs on, and its own comparisons show which values
// were missing.
Meta readMeta(const std::string& path) {
  Result<Meta> meta = decodeMeta(readFile(path));
  EXPECT_TRUE(meta) << path;
  return meta ? *meta : Meta{};
}

// Does for result.json what readMeta does for job.json, with the same empty value after a failed
// decode.
RecordOutcome readOutcome(const std::string& path) {
  Result<RecordOutcome> outcome = decodeOutcome(readFile(path));
  EXPECT_TRUE(outcome) << path;
  return outcome ? *outcome : RecordOutcome{};
}

// Sets state and reason and leaves the other fields at their defaults, for comparing a decoded
// outcome as one value.
protocol::Outcome outcomeOf(std::string state, std::string reason) {
  protocol::Outcome o;
  o.state = std::move(state);
  o.reason = std::move(reason);
  return o;
}

TEST_F(ArchiveTest, OpenMakesAPrivateDirectoryAndRefusesLinks) {
  struct stat st {};
  // lstat describes the path itself, so a link standing at root_ would not pass for the directory
  // it points to. The mask drops the file type bits and keeps the permissions.
  ASSERT_EQ(::lstat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string link = base_ + "/link";
  // The link leads to an archive that opens normally, so being a link is the only ground for
  // refusing it.
  ASSERT_EQ(::symlink(root_.c_str(), link.c_str()), 0);
  Result<Log> refused = Log::Open(link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "操作记录必须保存在普通目录：" + link);

  writeFile(base_ + "/file", "x");
  Result<Log> file = Log::Open(base_ + "/file");
  ASSERT_FALSE(file);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the message is left unchecked.
  EXPECT_EQ(file.error().text().rfind("无法打开操作记录：", 0), 0u);
}

TEST_F(ArchiveTest, RecordLayoutAndMeta) {
  protocol::Job job = runJob("Get-Date");
  Record record = Begin(job, kIncoming, /*waiting=*/true);
  ASSERT_TRUE(record);
  const std::uint64_t id = record.id();
  struct stat st {};
  ASSERT_EQ(::lstat(Path(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"stdout.log", "stderr.log", "job.json"}) {
    ASSERT_EQ(::lstat(Path(id, name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  const std::string text = readFile(Path(id, "job.json"));
  // The nine characters are the brace, the newline, two spaces and the quoted key with its colon,
  // so this fixes both the indentation and id as the first key.
  EXPECT_EQ(text.substr(0, 9), "{\n  \"id\":");
  EXPECT_EQ(text.back(), '\n');
  const Meta meta = readMeta(Path(id, "job.json"));
  EXPECT_EQ(meta.id, id);
  EXPECT_EQ(meta.direction, "收到");
  EXPECT_EQ(meta.peer, "peer");
  EXPECT_EQ(meta.directory, "/home/u");
  EXPECT_EQ(meta.job.text, "Get-Date");
  // Passing waiting as true selects this first stage; an incoming record begun without it starts
  // as "received".
  EXPECT_EQ(meta.last_stage, "awaiting-approval");
  EXPECT_TRUE(meta.started.has_value());
  // The raw text is searched here because a key that was left out must be told apart from one
  // written with a false value.
  EXPECT_EQ(text.find("recoverable"), std::string::npos);
  EXPECT_EQ(text.find("\"approved\""), std::string::npos);
  EXPECT_EQ(readFile(Path(id, "stdout.log")), "");
}

// The job's own directory wins, then the caller's default, and with neither a fixed label is
// stored in place of a path.
TEST_F(ArchiveTest, DirectoryShownForTheRecord) {
  struct Case {
    std::string job_dir, default_dir, want;
  };
  const Case cases[] = {
      {"/srv/job", "/home/u", "/srv/job"},
      {"", "/home/u", "/home/u"},
      {"", "", "用户主目录（默认）"},
  };
  for (const Case& c : cases) {
    protocol::Job job = runJob();
    job.dir = c.job_dir;
    // Calls log_ directly because the default directory varies by case and the peer has to be
    // empty.
    Result<Record> r = log_.Begin(kOutgoing, "", c.default_dir, job);
    ASSERT_TRUE(r);
    const Meta meta = readMeta(Path(r->id(), "job.json"));
    EXPECT_EQ(meta.directory, c.want);
    EXPECT_EQ(meta.last_stage, "");  // outgoing records start with no stage
    // An empty peer leaves the key out of the file altogether.
    EXPECT_EQ(readFile(Path(r->id(), "job.json")).find("peer"), std::string::npos);
  }
}

TEST_F(ArchiveTest, IdsIncreaseAndSurviveRestart) {
  std::uint64_t last = 0;
  for (int i = 0; i < 50; ++i) {
    Record r = Begin();
    // The comparison is strict, so records begun in quick succession still need distinct IDs even
    // when the clock has not moved between them.
    EXPECT_GT(r.id(), last);
    last = r.id();
    r.FailBeforeStart("x");
  }
  // A directory whose name is above the clock raises the next ID after a restart.
  const std::uint64_t future = std::uint64_t{1} << 63;
  // The directory is made behind the open log's back and stays empty. Reopening has to find it,
  // and its name alone must be enough to raise the counter.
  ASSERT_EQ(::mkdir(Path(future).c_str(), 0700), 0);
  Reopen();
  EXPECT_EQ(Begin().id(), future + 1);
  EXPECT_EQ(Begin().id(), future + 2);
}

TEST_F(ArchiveTest, AbsentArchive) {
  // A default-constructed Log has no directory behind it, and work must still be able to proceed
  // without an archive.
  Log absent;
  Result<Record> plain = absent.Begin(kIncoming, "", "", runJob());
  ASSERT_TRUE(plain);
  // The two checks look at different layers: the Result holds a value, and the Record inside it is
  // the absent one.
  EXPECT_FALSE(*plain);
  protocol::Job tracked = runJob();
  tracked.request_id = requestId('a');
  // A job with a request ID is refused instead of getting an absent record, because without a
  // stored claim a repeat of the same request could not be recognised.
  Result<Record> refused = absent.Begin(kIncoming, "", "", tracked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "无法保存任务 ID");

  // Every record operation accepts an absent record.
  Record none;
  EXPECT_TRUE(none.MarkApproved());
  EXPECT_TRUE(none.MarkExecuting());
  EXPECT_TRUE(none.Observe(frame(1, "data")));
  // FAIL() in the callback turns any reported archive error into a test failure, so discarding
  // output must not count as an error.
  Record::Writer writer = none.OutputWriter(1, [](const Error&) { FAIL(); });
  const std::string data = "discarded";
  Result<std::size_t> n = writer.Write(crypto::AsBytes(data));
  ASSERT_TRUE(n);
  // The full length is reported although nothing is stored, so a caller does not take the discard
  // for a short write.
  EXPECT_EQ(*n, data.size());
  EXPECT_TRUE(none.Complete(protocol::Result{}));
  none.EndWithoutResult(true, "x");
  none.FailBeforeStart("x");
}

TEST_F(ArchiveTest, ClaimsRunARequestOncePerDirection) {
  protocol::Job job = runJob();
  job.request_id = requestId('b');
  Record first = Begin(job, kIncoming);
  ASSERT_TRUE(first);
  // The claim's path is built from direction and request ID, which gives each direction its own
  // namespace. Its content leads back to the record that holds the claim.
  const std::string claim = readFile(root_ + "/.requests/incoming/" + job.request_id);
  EXPECT_EQ(claim, "{\"recordId\":" + std::to_string(first.id()) + "}\n");

  // The first record is still open here, so a repeat is refused while the job is running and not
  // just after it has ended.
  Result<Record> again = log_.Begin(kIncoming, "", "", job);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "此任务 ID 已登记，未重复执行");
  EXPECT_TRUE(Is(again.error(), kDuplicateErrorTag));
  EXPECT_EQ(log_.StatusSnapshot().error, "");  // the problem stays unchanged

  // The same ID may be claimed once as outgoing, with its proof.
  RequestProof proof{.device_id = "t1-peer", .secret = crypto::Bytes(32, 7)};
  Record outgoing = Begin(job, kOutgoing, false, proof);
  ASSERT_TRUE(outgoing);
  const std::string out_claim = readFile(root_ + "/.requests/outgoing/" + job.request_id);
  // The secret is 32 bytes of value 7. In Base64 the first three, 00000111 three times over,
  // regroup into the six-bit values 1, 48, 28 and 7, which are the letters B, w, c and H.
  EXPECT_NE(out_claim.find("\"proof\":{\"deviceId\":\"t1-peer\",\"secret\":\"BwcH"),
            std::string::npos);
  EXPECT_TRUE(readMeta(Path(outgoing.id(), "job.json")).recoverable);

  // Nothing was created for the refused one.
  first.FailBeforeStart("x");
  outgoing.FailBeforeStart("x");
  EXPECT_EQ(log_.History({}).items.size(), 2u);
}

TEST_F(ArchiveTest, ClaimErrors) {
  struct Case {
    std::string id;
    std::string direction;
    std::string want;
  };
  // The first ID is one character short, and the second has the right length but upper-case
  // letters. The third is well formed, so only its direction can be at fault.
  const Case cases[] = {
      {std::string(63, 'a'), "收到", "任务 ID 无效"},
      {std::string(64, 'A'), "收到", "任务 ID 无效"},
      {requestId('c'), "sideways", "任务方向无效"},
  };
  for (const Case& c : cases) {
    protocol::Job job = runJob();
    job.request_id = c.id;
    Result<Record> r = log_.Begin(c.direction, "", "", job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    // Unlike a duplicate, an invalid claim does show up in the status, as the returned text behind
    // a prefix naming the operation.
    EXPECT_EQ(log_.StatusSnapshot().error, "无法登记任务：" + c.want);
  }
  // A claim that cannot be written (it is written alongside the record) leaves no record.
  ASSERT_EQ(::mkdir((root_ + "/.requests").c_str(), 0700), 0);
  // A regular file where a directory is needed makes the claim fail for root as well, which taking
  // away permissions would not.
  writeFile(root_ + "/.requests/incoming", "not a directory");
  protocol::Job unclaimable = runJob();
  unclaimable.request_id = requestId('f');
  Result<Record> refused = log_.Begin(kIncoming, "", "", unclaimable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(log_.StatusSnapshot().error.rfind("无法登记任务：", 0), 0u);
  // Names starting with a dot, such as .requests, may remain in the root. A record directory left
  // behind by the refused begin would have a name without one and fail here.
  for (const auto& entry : std::filesystem::directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().front(), '.') << entry.path();
  }
  // A later successful begin clears the problem.
  Begin().FailBeforeStart("x");
  EXPECT_EQ(log_.StatusSnapshot().error, "");
}

// Four threads race to claim one ID, and the claim has to be atomic for exactly one of them to
// win.
TEST_F(ArchiveTest, ConcurrentClaimsOfOneRequestRunOnce) {
  for (int round = 0; round < 20; ++round) {
    protocol::Job job = runJob();
    // 62 letters and two digits make the 64 characters an ID needs; round 7 ends in "07". Each
    // round takes a new ID because a claim outlives its record.
    job.request_id = std::string(62, 'd') + Sprintf("%02d", round);
    std::atomic<int> won{0}, duplicate{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        Result<Record> r = log_.Begin(kIncoming, "", "", job);
        if (r) {
          ++won;
          // The winner may finish before a slower thread has even tried, and that thread must
          // still be told it is a duplicate.
          r->FailBeforeStart("x");
        } else if (Is(r.error(), kDuplicateErrorTag)) {
          ++duplicate;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    // One win and three duplicates account for all four threads. A thread refused for another
    // reason is counted in neither number, so it would show up here.
    EXPECT_EQ(duplicate.load(), 3);
  }
}

TEST_F(ArchiveTest, StagesAreCheckpointed) {
  Record waiting = Begin(runJob(), kIncoming, true);
  const std::string job_json = Path(waiting.id(), "job.json");
  ASSERT_TRUE(waiting.MarkApproved());
  Meta meta = readMeta(job_json);
  EXPECT_EQ(meta.last_stage, "approved");
  EXPECT_TRUE(meta.approved);
  ASSERT_TRUE(waiting.MarkExecuting());
  EXPECT_EQ(readMeta(job_json).last_stage, "execution-entered");

  // Not waiting: approval changes nothing; executing twice writes once.
  Record plain = Begin();
  const std::string plain_json = Path(plain.id(), "job.json");
  // Approval succeeds as a no-op, so a caller need not know whether the record was waiting.
  ASSERT_TRUE(plain.MarkApproved());
  EXPECT_EQ(readMeta(plain_json).last_stage, "received");
  ASSERT_TRUE(plain.MarkExecuting());
  // A save that puts a new file in place would normally change the inode behind the path.
  // Comparing st_ino therefore detects a rewrite even when the content is identical.
  struct stat before {};
  ASSERT_EQ(::stat(plain_json.c_str(), &before), 0);
  ASSERT_TRUE(plain.MarkExecuting());
  struct stat after {};
  ASSERT_EQ(::stat(plain_json.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced

  // A stage that cannot be saved keeps the old stage.
  Record broken = Begin();
  // Without write permission on the directory no entry can be created or renamed in it, although
  // job.json itself stays writable.
  ASSERT_EQ(::chmod(Path(broken.id()).c_str(), 0500), 0);
  // Root is not bound by permission bits, so the save would succeed there. The access call asks
  // for the real effect instead of relying on the mode just set.
  if (::access(Path(broken.id()).c_str(), W_OK) != 0) {  // not root
    Result<void> failed = broken.MarkExecuting();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text().rfind("无法保存任务阶段：", 0), 0u);
    EXPECT_EQ(readMeta(Path(broken.id(), "job.json")).last_stage, "received");
  }
  // Gives write permission back so that entries in the directory can be created and removed again.
  ASSERT_EQ(::chmod(Path(broken.id()).c_str(), 0700), 0);
}

TEST_F(ArchiveTest, ObserveWritesBothStreams) {
  Record r = Begin();
  ASSERT_TRUE(r.Observe(frame(1, "out-1 ")));
  ASSERT_TRUE(r.Observe(frame(2, "err")));
  ASSERT_TRUE(r.Observe(frame(1, "out-2")));
  // Kind 3 is accepted without being archived, so a caller can pass on its frames without sorting
  // them first.
  ASSERT_TRUE(r.Observe(frame(3, "ignored result")));
  ASSERT_TRUE(r.Observe(frame(1, "")));
  // "out-1 " has 6 bytes and "out-2" has 5, which makes 11 for stdout. The result frame adds to
  // neither stream.
  EXPECT_EQ(r.Sizes(), (protocol::Offsets{11, 3}));
  EXPECT_EQ(readFile(Path(r.id(), "stdout.log")), "out-1 out-2");
  EXPECT_EQ(readFile(Path(r.id(), "stderr.log")), "err");
  ASSERT_TRUE(r.Complete(protocol::Result{}));
  // Once the record is finished its logs are closed to further output, so late data is refused and
  // not silently dropped.
  Result<void> late = r.Observe(frame(1, "late"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "操作记录已结束");
  EXPECT_TRUE(r.Observe(frame(1, "")));  // an empty frame does nothing, even now
}

// A batch lands as the frames one by one would: each stream's frames in order, other
// kinds ignored, more frames than one gather write takes.
TEST_F(ArchiveTest, ObserveAllWritesEachStreamInOrder) {
  Record r = Begin();
  std::vector<protocol::Frame> frames;
  std::string want_out, want_err;
  for (int i = 0; i < 150; ++i) {
    const std::string text = std::string(static_cast<std::size_t>(i % 7 + 1), 'a' + i % 26);
    // Every third frame goes to stderr, 50 of the 150. Of the rest, frames 49 and 99 have kind 3;
    // frame 149 would too, but the stderr test comes first. That leaves 98 frames for stdout.
    const std::uint8_t kind = i % 3 == 2 ? 2 : i % 50 == 49 ? 3 : 1;
    frames.push_back(frame(kind, text));
    if (kind == 1) want_out += text;
    if (kind == 2) want_err += text;
  }
  ASSERT_TRUE(r.ObserveAll(frames));
  // An empty batch succeeds and must leave the sizes checked next unchanged.
  ASSERT_TRUE(r.ObserveAll({}));
  EXPECT_EQ(r.Sizes(), (protocol::Offsets{static_cast<std::int64_t>(want_out.size()),
                                          static_cast<std::int64_t>(want_err.size())}));
  EXPECT_EQ(readFile(Path(r.id(), "stdout.log")), want_out);
  EXPECT_EQ(readFile(Path(r.id(), "stderr.log")), want_err);
}

TEST_F(ArchiveTest, DiskFullRefusesRecordsAndOutput) {
  // One MiB below the 128 MiB that has to stay free, so even beginning a record is refused.
  free_ = 127 * kMiB;
  Result<Record> refused = log_.Begin(kIncoming, "", "", runJob());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kSpaceErrorTag));
  EXPECT_EQ(log_.History({}).items.size(), 0u);
  EXPECT_EQ(log_.StatusSnapshot().error, "记录磁盘空间不足，请释放空间后再试");

  // Leaves room for exactly ten bytes of output above the reserve. The first write uses them up;
  // free_ does not change afterwards, so the second can be refused only if the log itself counts
  // what it has written.
  free_ = 128 * kMiB + 10;
  Record r = Begin();
  int failures = 0;
  Record::Writer out = r.OutputWriter(1, [&](const Error&) { ++failures; });
  const std::string first = "0123456789";
  ASSERT_TRUE(out.Write(crypto::AsBytes(first)));
  const std::string second = "more";
  Result<std::size_t> full = out.Write(crypto::AsBytes(second));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "无法保存操作输出：记录磁盘空间不足，请释放空间后再试");
  EXPECT_TRUE(Is(full.error(), kSpaceErrorTag));
  EXPECT_EQ(failures, 1);
  // Sticky: even with space again nothing more is archived.
  free_ = std::uint64_t{1} << 40;
  EXPECT_FALSE(r.Observe(frame(1, "again")));
  EXPECT_FALSE(r.OutputError());
  EXPECT_EQ(readFile(Path(r.id(), "stdout.log")), "0123456789");

  // Completing reports the earlier loss but still writes result.json. The file keeps the bare
  // cause in save_error, while the returned error and the status put a prefix before it.
  Result<void> sealed = r.Complete(protocol::Result{});
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().text(), "未能完整保存操作记录：记录磁盘空间不足，请释放空间后再试");
  EXPECT_EQ(log_.StatusSnapshot().error, sealed.error().text());
  const RecordOutcome outcome = readOutcome(Path(r.id(), "result.json"));
  EXPECT_EQ(outcome.save_error, "记录磁盘空间不足，请释放空间后再试");
  ASSERT_TRUE(outcome.outcome);
  EXPECT_TRUE(outcome.outcome->audit_incomplete);
}

TEST_F(ArchiveTest, FinishingLabels) {
  struct Case {
    std::string name;
    std::string kind;
    protocol::Result result;
    std::string status;
    std::optional<std::uint32_t> exit;
  };
  // A reason picks the label when there is one. Without it, exit code 0 counts as finished only if
  // the error text is empty, which is why the "error text" row fails with code 0.
  const Case cases[] = {
      {"finished", "run", result(0), "已完成", 0},
      {"files finished", "files", result(0), "已完成", 0},
      {"exit 1", "run", result(1), "失败", 1},
      {"files code 1", "files", result(1), "失败", 1},
      {"error text", "run", result(0, "坏了"), "失败", 0},
      {"denied", "run", result(77, "x", "denied"), "已拒绝", 77},
      {"expired", "run", result(77, "x", "approval-expired"), "批准超时", 77},
      {"restricted", "run", result(77, "x", "restricted"), "权限拦截", 77},
      {"timed out", "run", result(124, "x", "timed-out"), "已超时", 124},
      {"canceled", "run", result(130, "x", "canceled"), "已取消", 130},
      {"not started", "run", result(125, "x", "not-submitted"), "未执行", 125},
      {"unknown", "run", result(126, "x", "result-unknown"), "结果未知", 126},
  };
  for (const Case& c : cases) {
    protocol::Job job = runJob();
    job.kind = c.kind;
    Record r = Begin(job);
    ASSERT_TRUE(r.MarkExecuting());
    ASSERT_TRUE(r.Complete(c.result)) << c.name;
    const std::string path = Path(r.id(), "result.json");
    const RecordOutcome o = readOutcome(path);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.exit_code, c.exit) << c.name;
    EXPECT_EQ(o.message, c.result.error) << c.name;
    EXPECT_EQ(o.reason, c.result.reason) << c.name;
    ASSERT_TRUE(o.outcome) << c.name;
    // The expected value comes from Describe itself, so this checks that the outcome is stored and
    // read back intact, not how Describe decides.
    EXPECT_EQ(*o.outcome, c.result.Describe(c.kind != "files")) << c.name;
    // Every case went through MarkExecuting, yet an outcome of "not-started" has to clear the flag
    // again.
    EXPECT_EQ(o.executing, o.outcome->state != "not-started") << c.name;
  }
}

TEST_F(ArchiveTest, EndWithoutResultAndFailBeforeStart) {
  Record canceled = Begin();
  // The flag selects the label: true records that the caller gave up, and false, used for the next
  // record, that no result came.
  canceled.EndWithoutResult(true, "用户取消");
  RecordOutcome o = readOutcome(Path(canceled.id(), "result.json"));
  EXPECT_EQ(o.status, "已取消调用");
  EXPECT_EQ(o.message, "用户取消");
  EXPECT_EQ(o.reason, "result-unknown");
  EXPECT_FALSE(o.exit_code);
  EXPECT_EQ(o.outcome, outcomeOf("result-unknown", "result-unknown"));
  // With no result there is no exit code, and the key is left out so that nobody can read it as 0.
  EXPECT_EQ(readFile(Path(canceled.id(), "result.json")).find("exitCode"), std::string::npos);

  Record lost = Begin();
  lost.EndWithoutResult(false, "");
  EXPECT_EQ(readOutcome(Path(lost.id(), "result.json")).status, "未收到结果");

  Record never = Begin(runJob(), kIncoming, true);
  ASSERT_TRUE(never.MarkApproved());
  ASSERT_TRUE(never.MarkExecuting());
  never.FailBeforeStart("未能提交");
  o = readOutcome(Path(never.id(), "result.json"));
  EXPECT_EQ(o.status, "未执行");
  EXPECT_EQ(o.reason, "not-submitted");
  EXPECT_TRUE(o.approved);    // the record had been approved
  EXPECT_FALSE(o.executing);  // not-started wins over the stage
  EXPECT_EQ(o.outcome, outcomeOf("not-started", "not-submitted"));
}

// The first finish is final. Later ones succeed or return quietly without touching the file, so
// overlapping cleanup paths may each finish the record.
TEST_F(ArchiveTest, FinishingTwiceWritesOnce) {
  Record r = Begin();
  ASSERT_TRUE(r.Complete(result(3)));
  const std::string path = Path(r.id(), "result.json");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(r.Complete(result(4)));
  r.EndWithoutResult(true, "x");
  r.FailBeforeStart("x");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(readOutcome(path).exit_code, 3u);
}

TEST_F(ArchiveTest, StatusAndVersions) {
  auto [live0, history0] = log_.Versions();
  Record incoming_waiting = Begin(runJob(), kIncoming, true);
  Record outgoing_waiting = Begin(runJob(), kOutgoing, true);
  Record running = Begin();
  Status status = log_.StatusSnapshot();
  // Three records are open but the counts add up to two. Two of them were begun as waiting and
  // differ only in direction, and just one is counted as waiting.
  EXPECT_EQ(status.active, 1);
  EXPECT_EQ(status.waiting, 1);
  EXPECT_EQ(status.error, "");
  ASSERT_TRUE(running.Observe(frame(1, "x")));
  auto [live1, history1] = log_.Versions();
  // Three begins and one observed frame make four live changes. History moves only when a record
  // finishes, as the next step shows.
  EXPECT_EQ(live1, live0 + 4);
  EXPECT_EQ(history1, history0);
  ASSERT_TRUE(running.Complete({}));
  auto [live2, history2] = log_.Versions();
  EXPECT_EQ(live2, live1 + 1);
  EXPECT_EQ(history2, history1 + 1);
  incoming_waiting.FailBeforeStart("x");
  outgoing_waiting.FailBeforeStart("x");

  // 300 MiB is well above the level at which records are refused, so this is only a warning, and
  // opening the log is enough to raise it.
  free_ = 300 * kMiB;
  Result<Log> fresh = Log::Open(root_, [this]() -> Result<std::uint64_t> { return free_.load(); });
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->StatusSnapshot().error, "记录磁盘剩余 300 MiB，请留出空间");
}

TEST_F(ArchiveTest, Drain) {
  // Draining also closes the log to new records, which the next call relies on.
  EXPECT_TRUE(log_.Drain(std::chrono::seconds(5)));  // nothing open: at once
  Result<Record> refused = log_.Begin(kIncoming, "", "", runJob());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "tovix 正在关闭");

  // A drained log refuses new records, so the second half needs a fresh one.
  Reopen();
  Record open = Begin();
  EXPECT_FALSE(log_.Drain(std::chrono::milliseconds(20)));  // times out
  // Either order of the two threads is fine: if the record completes first, Drain has nothing left
  // to wait for. The 30 seconds are an upper bound and not a delay.
  std::thread finisher([&] { EXPECT_TRUE(open.Complete({})); });
  EXPECT_TRUE(log_.Drain(std::chrono::seconds(30)));
  finisher.join();
}

}  // namespace
}  // namespace tovix::activity
