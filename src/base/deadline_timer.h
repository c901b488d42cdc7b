// The process-wide timer thread that fires context deadlines (internal to base/context).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace tovix::detail {

class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  // Identifies one scheduled call.
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  // The shared instance. Its thread starts on first use and lives until the process ends.
  static DeadlineTimer& Instance();

  // Calls `fire` on the timer thread at `when` (or soon after), unless cancelled first.
  // `fire` runs without the timer's lock; it must be quick: later deadlines wait for it.
  Key Schedule(Clock::time_point when, std::function<void()> fire);

  // Forgets a scheduled call. No effect when it has already been taken for firing.
  void Cancel(const Key& key);

 private:
  DeadlineTimer() = default;
  void Run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<Key, std::function<void()>> pending_;
  std::uint64_t next_id_ = 1;
  bool started_ = false;
};

}  // namespace tovix::detail
