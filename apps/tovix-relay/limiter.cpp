/*
 * Refills token buckets lazily from elapsed time, with no timer: Take finds or creates the key's
 * bucket, Refill credits the time since its last update, and a whole token is then spent or the
 * wait for one computed. Prune runs only when a new key meets a full table.
 */
#include "limiter.h"

#include <algorithm>
#include <cmath>

namespace tovix::relay {

KeyedLimiter::KeyedLimiter(int per_minute, std::size_t max_keys)
    : capacity_(std::max(1, per_minute)),
      per_second_(std::max(1, per_minute) / 60.0),
      max_keys_(std::max<std::size_t>(1, max_keys)) {}

void KeyedLimiter::Refill(Bucket& bucket, Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
  if (elapsed > 0) {
    bucket.tokens = std::min(capacity_, bucket.tokens + elapsed * per_second_);
    bucket.updated = now;
  }
}

void KeyedLimiter::Prune(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    Refill(it->second, now);
    it = it->second.tokens >= capacity_ ? buckets_.erase(it) : std::next(it);
  }
}

std::chrono::seconds KeyedLimiter::Take(const std::string& key, Clock::time_point now) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_keys_) Prune(now);
    if (buckets_.size() >= max_keys_) return std::chrono::seconds(60);
    it = buckets_.emplace(key, Bucket{capacity_, now}).first;
  }
  Bucket& bucket = it->second;
  Refill(bucket, now);
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return std::chrono::seconds(0);
  }
  // At 30 per minute the rate is 0.5 a second, so a bucket holding 0.25 tokens waits 0.75 / 0.5 =
  // 1.5, rounded up to 2 seconds.
  const double wait = (1 - bucket.tokens) / per_second_;
  return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(std::ceil(wait))));
}

}  // namespace tovix::relay
