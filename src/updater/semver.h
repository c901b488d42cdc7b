// Semantic versions of releases: parsing and the "is the published release newer" rule.
// Pure functions, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovix::updater {

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty when none; build text after "+" is dropped
};

// Optional leading "v", MAJOR.MINOR.PATCH (non-empty decimal numbers), optional
// "-pre-release", optional "+build". Fails with "invalid semver %q".
Result<Semver> ParseSemver(std::string_view text);

// True when `latest` is a later release than `current`. Equal numbers: true only when the
// current version is a pre-release and the latest is not; two pre-releases of the same
// numbers are never ordered. False when either does not parse.
bool IsNewer(std::string_view current, std::string_view latest);

}  // namespace tovix::updater
