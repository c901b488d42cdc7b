// Checking the update manifest, downloading and staging the package, and handing over to
// the apply script.
//
// The functions keep no state and may run on any thread; the update manager runs at most
// one at a time on its own task. The context passed in cancels the request in flight.
// Nothing here changes the installed programs: LaunchApply only starts the detached
// script, which does that after the App has exited.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "updater/manifest.h"

namespace tovix::updater {

inline constexpr std::uint64_t kMaxPackageBytes = 134217728;

// Settings of the update functions.
struct Client {
  std::string asset_key{};  // the manifest's platform key; empty means Platform().asset_key
  bool allow_http = false;  // also accept plain "http" addresses (never in the App)
  std::string current_exe{};  // the running program; empty means ask the system
  // The process the apply script waits for before it swaps the programs; 0 means this
  // process (tests give a process of their own).
  int apply_wait_pid = 0;
  // The largest package downloaded (tests lower it).
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  // The request bounds.
  std::chrono::milliseconds manifest_timeout{12000};
  std::chrono::milliseconds download_timeout{300000};
};

struct CheckResult {
  bool available = false;  // newer than the running version, with a package for this platform
  Manifest manifest;       // page_url cleared when it failed the address rules
  std::optional<Asset> asset;  // the platform's package: address normalised, hash lower case
};

// Fetches and checks the manifest at `manifest_url`.
Result<CheckResult> Check(const Context& ctx, const Client& client, std::string_view manifest_url,
                          std::string_view current_version);

// Called with whole percentages, each time the number changes, and 100 at the end.
using ProgressFn = std::function<void(int percent)>;

// Downloads the package at `asset_url` into `cache_dir` while hashing it, refuses it unless
// its SHA-256 is `sha256`, and unpacks it into a new staging directory in `cache_dir`,
// whose path is returned. The package file is deleted on every return; a failed unpacking
// leaves no staging directory. `size` (from the manifest) serves progress when the server
// sends no length.
Result<std::string> DownloadAndStage(const Context& ctx, const Client& client,
                                     const ProgressFn& progress, std::string_view manifest_url,
                                     std::string_view asset_url, std::string_view sha256,
                                     std::int64_t size, const std::string& cache_dir);

// Checks the installation directory and the staged programs, writes the apply script into
// the staging directory and starts it detached. The script is not waited for.
Result<void> LaunchApply(const Client& client, const std::string& staging_dir);

}  // namespace tovix::updater
