/*
 * Reads a signed run of number-and-unit pieces into nanoseconds. Each round of the loop in
 * ParseDuration takes the whole digits, an optional fraction and a unit off the front of the same
 * view, then adds the piece to an unsigned total. The sign is applied only at the end, because the
 * negative range reaches one nanosecond further than the positive one.
 */
#include <cstdint>
#include <limits>
#include <utility>

#include "cli.h"

namespace tovix::cli {
namespace {

// 2^63, the magnitude of the smallest int64 and one more than the largest.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits into `value`; false on overflow.
bool LeadingInt(std::string_view& s, std::uint64_t& value) {
  std::size_t i = 0;
  value = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Keeps the multiplication from wrapping. The largest value let through, 922337203685477580,
    // can still grow to 9223372036854775809 with a last digit 9, which the second check catches.
    if (value > (kMaxMagnitude - 1) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (value > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of a fraction: the digits kept as an integer and its scale.
void LeadingFraction(std::string_view& s, std::uint64_t& value, double& scale) {
  std::size_t i = 0;
  value = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Surplus digits are still consumed, so that the unit behind them is found.
    if (overflow) continue;
    if (value > (std::numeric_limits<std::int64_t>::max() - 1) / 10) {
      overflow = true;  // further digits cannot change the value
      continue;
    }
    const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (next > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      overflow = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// The unit's length in nanoseconds, or 0 when it is unknown.
std::uint64_t UnitOf(std::string_view unit) {
  static const std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ULL * 1000000000},
      {"h", 3600ULL * 1000000000},
  };
  for (const auto& [name, size] : kUnits) {
    if (name == unit) return size;
  }
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const Error invalid = Errorf("无效的时长 %q", text);
  std::string_view s = text;
  bool negative = false;
  // One sign covers the whole text: "-1h30m" is minus 90 minutes. In "1h-30m" the unit would read
  // "h-", which is unknown.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid;
    std::size_t before = s.size();
    std::uint64_t value = 0;
    if (!LeadingInt(s, value)) return invalid;
    // A shrunken view shows that digits were read. Thus "1.s" and ".5s" pass, while ".s" has no
    // digits on either side and is refused.
    const bool whole = before != s.size();
    std::uint64_t fraction = 0;
    double scale = 1;
    bool fractional = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, fraction, scale);
      fractional = before != s.size();
    }
    if (!whole && !fractional) return invalid;
    std::size_t unit_length = 0;
    // The unit runs up to the next digit or point, so "ms" is not taken for "m".
    while (unit_length < s.size() && s[unit_length] != '.' && !IsDigit(s[unit_length])) {
      ++unit_length;
    }
    const std::uint64_t unit = UnitOf(s.substr(0, unit_length));
    if (unit == 0) return invalid;
    s.remove_prefix(unit_length);
    // Tested before multiplying, which could wrap; unit is not zero here. For "h" the limit is
    // 2562047.
    if (value > kMaxMagnitude / unit) return invalid;
    value *= unit;
    if (fraction > 0) {
      // For "1.5h" the fraction is 5 and the scale 10, adding 1800 seconds to 3600. The cast cuts
      // off parts of a nanosecond, so "0.5ns" gives 0.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (value > kMaxMagnitude) return invalid;
    }
    total += value;
    if (total > kMaxMagnitude) return invalid;
  }
  if (negative) {
    // This magnitude has no positive int64 counterpart to negate, so the minimum is returned
    // directly.
    if (total == kMaxMagnitude) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<std::int64_t>(total));
  }
  if (total > kMaxMagnitude - 1) return invalid;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace tovix::cli
