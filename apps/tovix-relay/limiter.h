// Token buckets keyed by a text (a client address, a device ID), for the relay's rate
// limits. Not thread-safe: the relay uses it from its one I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace tovix::relay {

class KeyedLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `per_minute` events per key and minute, with bursts of the same size. At most
  // `max_keys` keys are tracked; beyond that, keys whose bucket is full again are dropped
  // first, and when none is, the event is refused (a flood of fresh keys cannot grow the
  // table).
  KeyedLimiter(int per_minute, std::size_t max_keys);

  // Takes one token for `key`. Returns zero when allowed, otherwise how long until the
  // next token (at least one second).
  std::chrono::seconds Take(const std::string& key, Clock::time_point now);

 private:
  struct Bucket {
    double tokens;
    Clock::time_point updated;
  };
  void Refill(Bucket& bucket, Clock::time_point now) const;
  void Prune(Clock::time_point now);

  double capacity_;
  double per_second_;
  std::size_t max_keys_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace tovix::relay
