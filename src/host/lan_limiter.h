// Admission of LAN connection attempts: a token bucket per remote address (per /64 network
// for IPv6), so one address or network cannot keep the host busy with handshakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace tovix::host {

using SteadyTime = std::chrono::steady_clock::time_point;

class lanIPLimiter {
 public:
  // `limit` tokens per second, buckets of `burst` tokens, at most `max_keys` addresses
  // (entries idle for `idle_ttl` are dropped first). A null clock is the system clock.
  lanIPLimiter(double limit, int burst, std::size_t max_keys, std::chrono::nanoseconds idle_ttl,
               std::shared_ptr<const Clock> clock);

  // Takes one token for `key` without waiting; false when none is left.
  bool Allow(const std::string& key);

 private:
  struct lanIPEntry {
    double tokens = 0;
    SteadyTime refilled{};
    SteadyTime lastSeen{};
  };
  SteadyTime now() const;
  void makeRoomLocked(SteadyTime now);

  std::mutex mu_;
  double limit_;
  double burst_;
  std::size_t max_keys_;
  std::chrono::nanoseconds idle_ttl_;
  std::shared_ptr<const Clock> clock_;
  std::map<std::string, lanIPEntry> entries_;
};

// The bucket key of a remote address ("host:port", "[v6]:port" or a bare host): the IPv4
// address in dotted form (also when written as IPv6), the /64 prefix of an IPv6 address
// without zone, or the host text itself when it is not an IP address.
std::string lanRemoteKey(std::string_view address);

}  // namespace tovix::host
