// The disk-space guard: keeps the archive from filling its volume. New records and further
// output are refused when less than 128 MiB would remain.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace tovix::activity {

// Identity of the shared space error; callers test it with tovix::Is.
inline constexpr ErrorTag kSpaceErrorTag{"activity.space"};
// "记录磁盘空间不足，请释放空间后再试", tagged with kSpaceErrorTag.
Error SpaceError();

// Free bytes available to the calling user on the volume that holds the archive.
using SpaceProbe = std::function<Result<std::uint64_t>()>;
// The probe of the running system for the volume holding `root`.
SpaceProbe VolumeSpaceProbe(std::string root);

class SpaceGuard {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::uint64_t kReserve = 134217728;    // 128 MiB always left free
  static constexpr std::uint64_t kWarnBelow = 536870912;  // 512 MiB
  static constexpr std::chrono::seconds kSampleAge{2};

  explicit SpaceGuard(SpaceProbe probe, Clock now = {});

  // Fails with the space error unless `n` bytes fit above the reserve; counts them
  // against the cached figure until the next sample. `force` takes a fresh sample.
  Result<void> reserve(std::uint64_t n, bool force);
  // The text the device state shows about free space; empty when there is plenty.
  std::string warning();

 private:
  void sampleLocked(bool force);

  SpaceProbe probe_;
  Clock now_;
  std::mutex mu_;
  bool sampled_ = false;
  std::chrono::steady_clock::time_point at_;
  std::uint64_t free_ = 0;
  Result<void> error_;
};

}  // namespace tovix::activity
