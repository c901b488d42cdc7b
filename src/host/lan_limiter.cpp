/*
 * Decides whether a remote address may start another connection, using one token bucket per key.
 * lanRemoteKey turns the address text into the key, so different spellings of one IP address share
 * a bucket; Allow then refills that bucket for the time passed and takes a token. The buckets live
 * in one bounded map under one mutex. Making room can drop a bucket, and its address then starts
 * again with a full one.
 */
#include "host/lan_limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tovix::host {

lanIPLimiter::lanIPLimiter(double limit, int burst, std::size_t max_keys,
                           std::chrono::nanoseconds idle_ttl, std::shared_ptr<const Clock> clock)
    : limit_(limit),
      burst_(static_cast<double>(std::max(burst, 1))),
      max_keys_(std::max<std::size_t>(max_keys, 1)),
      idle_ttl_(idle_ttl),
      clock_(std::move(clock)) {}

SteadyTime lanIPLimiter::now() const {
  return clock_ ? clock_->steady_now() : std::chrono::steady_clock::now();
}

void lanIPLimiter::makeRoomLocked(SteadyTime now) {
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.lastSeen >= idle_ttl_; });
  if (entries_.size() < max_keys_) return;
  // Still full without idle entries, so the one seen longest ago goes. The map cannot be empty
  // here, because max_keys_ is at least 1.
  auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.lastSeen < b.second.lastSeen;
  });
  entries_.erase(oldest);
}

bool lanIPLimiter::Allow(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  const SteadyTime t = now();
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_keys_) makeRoomLocked(t);
    it = entries_.emplace(key, lanIPEntry{.tokens = burst_, .refilled = t, .lastSeen = t}).first;
  }
  lanIPEntry& entry = it->second;
  // With limit 0.5 and burst 3, an empty bucket holds 2 tokens after 4 seconds and stops at 3
  // after 10.
  if (t > entry.refilled) {
    const double elapsed = std::chrono::duration<double>(t - entry.refilled).count();
    entry.tokens = std::min(burst_, entry.tokens + elapsed * limit_);
    entry.refilled = t;
  }
  entry.lastSeen = t;
  if (entry.tokens < 1) return false;
  entry.tokens -= 1;
  return true;
}

namespace {

// Splits "host:port" or "[host]:port" like a URL authority; nullopt when it is neither.
std::optional<std::string> hostOf(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::nullopt;
    }
    return std::string(address.substr(1, close - 1));
  }
  // More than one colon without brackets means a bare IPv6 address, which has no port to cut off.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(':') != colon) return std::nullopt;
  return std::string(address.substr(0, colon));
}

}  // namespace

std::string lanRemoteKey(std::string_view address) {
  std::string host = hostOf(address).value_or(std::string(address));
  std::string bare = host;
  if (const std::size_t zone = bare.find('%'); zone != std::string::npos) bare.resize(zone);

  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1 && bare == host) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return text;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return host;
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // This must come before the masking below: the IPv4 part sits in the last four bytes, so zeroing
  // them would put every mapped address into one bucket.
  if (std::memcmp(v6.s6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return text;
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace tovix::host
