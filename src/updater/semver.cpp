/*
 * Parses release versions and decides whether one supersedes another. IsNewer runs both texts
 * through ParseSemver, which uses ParseNumber for each of the three numbers, and turns any parse
 * failure into "not newer".
 */
#include "updater/semver.h"

#include <limits>

namespace tovix::updater {
namespace {

bool ParseNumber(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: with 1844674407370955161 read so far, a next digit 5
    // still fits in 64 bits and 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

}  // namespace

Result<Semver> ParseSemver(std::string_view text) {
  const Error invalid = Errorf("invalid semver %q", text);
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  // Build text goes first because it may itself contain a dash: "1.2.3+a-b" has no pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    rest = rest.substr(0, plus);
  }
  Semver out;
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    out.pre_release = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return invalid;
    if (!ParseNumber(rest.substr(0, dot), *parts[i])) return invalid;
    rest = last ? std::string_view() : rest.substr(dot + 1);
  }
  return out;
}

bool IsNewer(std::string_view current, std::string_view latest) {
  const Result<Semver> have = ParseSemver(current);
  const Result<Semver> got = ParseSemver(latest);
  if (!have || !got) return false;
  if (got->major != have->major) return got->major > have->major;
  if (got->minor != have->minor) return got->minor > have->minor;
  if (got->patch != have->patch) return got->patch > have->patch;
  // With equal numbers, 1.2.0-rc1 to 1.2.0 counts as newer, but 1.2.0-rc1 to 1.2.0-rc2 does not.
  return !have->pre_release.empty() && got->pre_release.empty();
}

}  // namespace tovix::updater
