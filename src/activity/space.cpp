/*
 * Guards free space with a cached probe figure that reserve and warning share under one mutex. A
 * failed probe leaves the figure at zero and an error that makes reserve refuse.
 */
#include "activity/space.h"

namespace tovix::activity {

Error SpaceError() {
  return Error("记录磁盘空间不足，请释放空间后再试").WithTag(kSpaceErrorTag);
}

SpaceGuard::SpaceGuard(SpaceProbe probe, Clock now)
    : probe_(std::move(probe)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void SpaceGuard::sampleLocked(bool force) {
  const auto now = now_();
  if (!force && sampled_ && now - at_ < kSampleAge) return;
  Result<std::uint64_t> got = probe_ ? probe_() : Result<std::uint64_t>(Error("no probe"));
  sampled_ = true;
  at_ = now;
  if (got) {
    free_ = *got;
    error_ = Ok();
  } else {
    free_ = 0;
    error_ = got.error();
  }
}

Result<void> SpaceGuard::reserve(std::uint64_t n, bool force) {
  std::lock_guard lock(mu_);
  sampleLocked(force);
  if (!error_) return Errorf("无法检查记录磁盘空间：%w", error_.error());
  // Tests the reserve first because the unsigned subtraction would wrap. With 130 MiB free, 2 MiB
  // fits and one byte more fails.
  if (free_ < kReserve || free_ - kReserve < n) return SpaceError();
  free_ -= n;
  return Ok();
}

std::string SpaceGuard::warning() {
  std::lock_guard lock(mu_);
  sampleLocked(false);
  if (!error_) return "无法检查记录磁盘空间";
  if (free_ < kReserve) return SpaceError().text();
  if (free_ >= kWarnBelow) return "";
  return Sprintf("记录磁盘剩余 %d MiB，请留出空间", free_ / 1048576);
}

}  // namespace tovix::activity
