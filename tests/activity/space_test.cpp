/*
 * Checks the guard that refuses record writes when the disk runs low. A SpaceGuard samples free
 * bytes through a probe, reuses the figure for a while, lowers it by each admitted write and words
 * its warning from it. FakeVolume supplies the probe, putting free space, failures and the sample
 * count under the test's control.
 */
#include "activity/space.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tovix::activity {
namespace {

constexpr std::uint64_t kMiB = 1048576;

struct FakeVolume {
  std::atomic<std::uint64_t> free{0};
  std::atomic<int> calls{0};
  bool fail = false;
  // The returned probe captures this, so the volume must outlive the guard using it.
  SpaceProbe probe() {
    return [this]() -> Result<std::uint64_t> {
      ++calls;
      if (fail) return Error("boom");
      return free.load();
    };
  }
};

TEST(SpaceGuard, ReserveAndWarning) {
  struct Case {
    std::uint64_t free;
    std::uint64_t n;
    bool ok;
    std::string warning;
  };
  // 128 MiB must remain after the write: with exactly that much free, 0 bytes pass and 1 byte
  // fails. Warnings round down, so one byte under 512 MiB reads 511. UINT64_MAX catches a sum that
  // wraps around.
  const Case cases[] = {
      {127 * kMiB, 0, false, "记录磁盘空间不足，请释放空间后再试"},
      {128 * kMiB, 0, true, "记录磁盘剩余 128 MiB，请留出空间"},
      {128 * kMiB, 1, false, "记录磁盘剩余 128 MiB，请留出空间"},
      {300 * kMiB, 0, true, "记录磁盘剩余 300 MiB，请留出空间"},
      {512 * kMiB - 1, 0, true, "记录磁盘剩余 511 MiB，请留出空间"},
      {1024 * kMiB, 0, true, ""},
      {0, UINT64_MAX, false, "记录磁盘空间不足，请释放空间后再试"},
  };
  for (const Case& c : cases) {
    FakeVolume volume;
    volume.free = c.free;
    SpaceGuard guard(volume.probe());
    Result<void> got = guard.reserve(c.n, true);
    EXPECT_EQ(got.has_value(), c.ok) << c.free;
    if (!got) {
      EXPECT_TRUE(Is(got.error(), kSpaceErrorTag));
    }
    SpaceGuard fresh(volume.probe());
    EXPECT_EQ(fresh.warning(), c.warning) << c.free;
  }
}

TEST(SpaceGuard, CachesForTwoSecondsAndCountsWrites) {
  FakeVolume volume;
  volume.free = 129 * kMiB;
  auto now = std::chrono::steady_clock::time_point{};
  SpaceGuard guard(volume.probe(), [&] { return now; });
  ASSERT_TRUE(guard.reserve(kMiB / 2, true));
  // 129 MiB less two halves leaves exactly the 128 MiB floor.
  ASSERT_TRUE(guard.reserve(kMiB / 2, false));
  // The cached figure was lowered by both writes: one more byte does not fit.
  Result<void> refused = guard.reserve(1, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kSpaceErrorTag));
  EXPECT_EQ(volume.calls, 1);
  // An age of exactly two seconds already counts as expired.
  now += std::chrono::seconds(2);
  EXPECT_TRUE(guard.reserve(1, false));  // a fresh sample sees the volume again
  EXPECT_EQ(volume.calls, 2);
}

TEST(SpaceGuard, ProbeFailure) {
  FakeVolume volume;
  volume.fail = true;
  SpaceGuard guard(volume.probe());
  Result<void> got = guard.reserve(0, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "无法检查记录磁盘空间：boom");
  // A failed probe refuses the write but lacks the space tag, so callers can tell it from a full
  // disk.
  EXPECT_FALSE(Is(got.error(), kSpaceErrorTag));
  EXPECT_EQ(guard.warning(), "无法检查记录磁盘空间");
}

TEST(SpaceGuard, VolumeProbeReadsTheFileSystem) {
  Result<std::uint64_t> got = VolumeSpaceProbe("/")();
  ASSERT_TRUE(got);
  Result<std::uint64_t> missing = VolumeSpaceProbe("/nonexistent/path/x")();
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace tovix::activity
