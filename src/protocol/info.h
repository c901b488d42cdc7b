// How a host introduces itself at the start of a session, and the version and capability
// check the controller applies to it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tovix::protocol {

inline constexpr std::int64_t kProtocolVersion = 2;

inline constexpr std::string_view kCapabilityControllerIdentity = "controller-identity";
inline constexpr std::string_view kCapabilityJobStatus = "job-status";
inline constexpr std::string_view kCapabilityJobReplay = "job-replay";
inline constexpr std::string_view kCapabilityPTY = "pty";

struct Info {
  std::int64_t protocol = 0;
  std::string version{};      // the host program's version text
  std::string name{};         // the host's device name
  std::string platform{};     // "windows", "linux"
  std::string default_dir{};  // default working directory, or "指定目录" in workspace mode
  std::string permission{};   // the host's access mode
  std::vector<std::string> capabilities{};

  bool HasCapability(std::string_view capability) const;

  friend bool operator==(const Info&, const Info&) = default;
};
void WriteJson(JsonObjectWriter& out, const Info& value);
void ReadJson(JsonObjectReader& in, Info& value);

// Checks that the partner speaks this protocol version and has every required capability;
// otherwise an error with code "upgrade_required" and a text that says which side to
// upgrade. Uses the build's version text and download page.
tovix::Result<void> ValidatePeerInfo(std::span<const std::string_view> required, const Info& info);
// The same with the local version text and download page given.
tovix::Result<void> ValidatePeerInfo(std::span<const std::string_view> required, const Info& info,
                                     std::string_view local_version,
                                     std::string_view download_page);

}  // namespace tovix::protocol
