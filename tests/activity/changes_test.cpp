// The archive's change signal: every change of the status snapshot moves the version and
// wakes a waiter, free space included; a cancelled wait returns at once.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "archive_fixture.h"
#include "base/context.h"

namespace tovix::activity {
namespace {

using testing::ArchiveTest;
using testing::result;
using testing::runJob;

constexpr std::uint64_t kMiB = 1048576;

class LogChanges : public ArchiveTest {
 protected:
  // Starts a waiter for the next change, runs `change`, and returns what the waiter saw:
  // the version it woke with (the bound is far above the space sampling interval).
  std::uint64_t WakeOn(const std::function<void()>& change) {
    const std::uint64_t since = log_.Version();
    CancelableContext bound = WithTimeout(Background(), std::chrono::seconds(20));
    auto waiter =
        std::async(std::launch::async, [&] { return log_.WaitChange(bound.context, since); });
    change();
    const std::uint64_t woke = waiter.get();
    EXPECT_FALSE(bound.context.is_done()) << "no wake before the bound";
    EXPECT_GT(woke, since);
    bound.cancel();
    return woke;
  }
};

TEST_F(LogChanges, EveryStatusChangeWakesAWaiter) {
  (void)log_.StatusSnapshot();  // the space warning as first shown: none
  Record outgoing;
  WakeOn([&] { outgoing = Begin(runJob(), kOutgoing, true); });
  EXPECT_EQ(log_.StatusSnapshot().waiting, 1);

  WakeOn([&] { ASSERT_TRUE(outgoing.MarkApproved()); });
  EXPECT_EQ(log_.StatusSnapshot().active, 1);

  WakeOn([&] { ASSERT_TRUE(outgoing.Complete(result(0))); });
  EXPECT_EQ(log_.StatusSnapshot().active, 0);
}

TEST_F(LogChanges, FreeSpaceDroppingWakesAWaiterWithoutAnyOtherEvent) {
  EXPECT_EQ(log_.StatusSnapshot().error, "");
  const std::uint64_t before = log_.Version();
  WakeOn([&] { free_ = 300 * kMiB; });
  EXPECT_EQ(log_.StatusSnapshot().error, "记录磁盘剩余 300 MiB，请留出空间");
  EXPECT_GT(log_.Version(), before);

  // The same warning again moves nothing.
  const std::uint64_t shown = log_.Version();
  (void)log_.StatusSnapshot();
  EXPECT_EQ(log_.Version(), shown);
}

TEST_F(LogChanges, UnchangedStatusMovesNothingAndCancelEndsTheWait) {
  (void)log_.StatusSnapshot();
  const std::uint64_t since = log_.Version();
  Record record = Begin();
  ASSERT_TRUE(record.Observe(testing::frame(1, "output only")));  // not in the status
  const std::uint64_t begun = log_.Version();
  EXPECT_GT(begun, since);
  (void)log_.StatusSnapshot();
  EXPECT_EQ(log_.Version(), begun);

  Log absent;
  for (Log* log : {&log_, &absent}) {
    CancelableContext ctx = WithCancel(Background());
    auto waiter =
        std::async(std::launch::async, [&] { return log->WaitChange(ctx.context, begun); });
    ctx.cancel();
    EXPECT_LE(waiter.get(), begun);
  }
  ASSERT_TRUE(record.Complete(result(0)));
}

}  // namespace
}  // namespace tovix::activity
