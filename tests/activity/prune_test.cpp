/*
 * Checks how the log deletes finished records by age, total size and count, and which records it
 * must leave alone. Each test builds records through the fixture, calls Prune with a policy, then
 * compares the returned totals with the directories on disk and the history list. Open records and
 * those being backfilled are spared whatever the policy says, and a failed deletion leaves its
 * record in the index.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "archive_fixture.h"

namespace tovix::activity {
namespace {

using testing::ArchiveTest;
using testing::exists;
using testing::frame;
using testing::result;
using testing::runJob;

class PruneTest : public ArchiveTest {
 protected:
  // Finished records, oldest first, each with `bytes` of output.
  std::vector<std::uint64_t> Finished(int n, std::size_t bytes = 0) {
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < n; ++i) {
      Record r = Begin();
      if (bytes > 0) {
        EXPECT_TRUE(r.Observe(frame(1, std::string(bytes, 'o'))));
      }
      ids.push_back(r.id());
      EXPECT_TRUE(r.Complete(result(0)));
    }
    return ids;
  }
  // A zero switches its rule off, so a test can try one rule alone. The clock is left at its
  // default unless the test replaces it.
  static RetentionPolicy Policy(std::chrono::nanoseconds age, std::int64_t bytes, int records) {
    RetentionPolicy p;
    p.max_age = age;
    p.max_bytes = bytes;
    p.max_records = records;
    return p;
  }
  // Newest first, as the history returns them, which is the reverse of the order Finished gives.
  std::vector<std::uint64_t> Listed() {
    std::vector<std::uint64_t> ids;
    for (const Item& item : log_.History({}).items) ids.push_back(item.id);
    return ids;
  }
};

TEST_F(PruneTest, CountRuleRemovesTheOldest) {
  const auto ids = Finished(6);
  const auto before = log_.Versions().second;
  // Six records against a limit of five, so just ids[0] has to go.
  Result<PruneResult> pruned = log_.Prune(Policy({}, 0, 5));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->removed, 1);
  EXPECT_EQ(pruned->remaining, 5);
  EXPECT_FALSE(pruned->deletion_error);
  EXPECT_FALSE(exists(Path(ids[0])));
  EXPECT_EQ(Listed().size(), 5u);
  // The history version moves once for the pruning.
  EXPECT_EQ(log_.Versions().second, before + 1);

  // A policy of zeros removes nothing.
  pruned = log_.Prune(Policy({}, 0, 0));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->removed, 0);
  EXPECT_EQ(pruned->remaining, 5);
}

TEST_F(PruneTest, SizeRuleAndAnOversizedRecord) {
  const auto ids = Finished(4, 1000);
  // With its JSON each record takes a little over 1000 bytes, so three would already exceed 3000.
  // Two stay, and the two removed free more than 2000.
  Result<PruneResult> pruned = log_.Prune(Policy({}, 3000, 0));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->removed, 2);  // each record is 1000 bytes of output plus its JSON
  EXPECT_LE(pruned->total_bytes, 3000);
  EXPECT_GT(pruned->freed_bytes, 2000);
  EXPECT_EQ(Listed(), (std::vector<std::uint64_t>{ids[3], ids[2]}));

  // A record bigger than the limit goes too, leaving nothing.
  Finished(1, 5000);
  pruned = log_.Prune(Policy({}, 100, 0));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->remaining, 0);
  EXPECT_EQ(pruned->total_bytes, 0);
}

TEST_F(PruneTest, AgeRuleAndTheFallbackTimes) {
  const auto ids = Finished(3);
  // Without job.json the directory's modification time is the start: make it old.
  ::unlink(Path(ids[2], "job.json").c_str());
  struct timespec old[2] = {{1, 0}, {1, 0}};
  // Has to come after the unlink, because removing an entry updates the directory's modification
  // time. The newest record is the one made old, so its removal cannot be due to its place in the
  // order.
  ASSERT_EQ(::utimensat(AT_FDCWD, Path(ids[2]).c_str(), old, 0), 0);

  RetentionPolicy p = Policy(std::chrono::hours(24 * 30), 0, 0);
  Result<PruneResult> pruned = log_.Prune(p);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->removed, 1);
  EXPECT_FALSE(exists(Path(ids[2])));

  // Forty days later everything is old.
  p.now = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() +
                                                                  std::chrono::hours(24 * 40));
  };
  // The two remaining records were begun moments ago. Against a clock 40 days ahead they are past
  // the 30-day limit.
  pruned = log_.Prune(p);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->removed, 2);
  EXPECT_EQ(pruned->remaining, 0);
}

TEST_F(PruneTest, OpenAndBackfillingRecordsSurvive) {
  Finished(2, 100);
  Record open = Begin();
  ASSERT_TRUE(open.Observe(frame(1, std::string(5000, 'x'))));

  protocol::Job job = runJob();
  job.request_id = std::string(64, 'e');
  job.replay = true;
  Record pulled =
      Begin(job, kOutgoing, false, RequestProof{.device_id = "d", .secret = crypto::Bytes(32, 1)});
  // The record is finished without a result and would be fair game for pruning, so only the
  // backfill begun next protects it.
  pulled.EndWithoutResult(false, "");
  Result<Backfill> backfill = log_.BeginBackfill(job.request_id, {10, 0});
  ASSERT_TRUE(backfill);

  // All three limits are at their smallest, so a finished record without protection cannot stay.
  Result<PruneResult> pruned = log_.Prune(Policy(std::chrono::nanoseconds(1), 1, 1));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->removed, 2);
  // The open record's 5000 bytes are not part of the total, nor is that record part of the
  // remaining count.
  EXPECT_EQ(pruned->total_bytes, 0);
  EXPECT_EQ(pruned->remaining, 1);  // the backfilled one, still indexed
  EXPECT_TRUE(exists(Path(open.id())));
  EXPECT_TRUE(exists(Path(pulled.id())));
  open.FailBeforeStart("x");
}

TEST_F(PruneTest, AFailedDeletionIsReportedAndKept) {
  const auto ids = Finished(3, 10);
  // A mount point inside the oldest record cannot be removed.
  const std::string mount_point = Path(ids[0]) + "/busy";
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
  // A mount makes removal fail for root too, but creating one needs privileges, so the test is
  // skipped where they are lacking.
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs here";
  }
  Result<PruneResult> pruned = log_.Prune(Policy({}, 0, 1));
  ::umount2(mount_point.c_str(), MNT_DETACH);
  // The mount is detached before the first assertion, because a failing ASSERT leaves the test at
  // once and would keep it in place.
  ASSERT_TRUE(pruned);
  ASSERT_TRUE(pruned->deletion_error);
  // The limit of 1 calls for two removals. The oldest fails, and pruning still goes on to ids[1],
  // leaving ids[0] and ids[2].
  EXPECT_EQ(pruned->removed, 1);
  EXPECT_EQ(pruned->remaining, 2);
  EXPECT_FALSE(exists(Path(ids[1])));
  EXPECT_TRUE(exists(Path(ids[0])));
  // It stays in the index; its files went, so the view reports it as unreadable.
  EXPECT_EQ(log_.History({}).error, "有一条记录无法读取：" + std::to_string(ids[0]));
}

}  // namespace
}  // namespace tovix::activity
