// What a partner may do on this device (the access mode and the shared directory), the
// items that wait for the local user's approval, and the escaping of partner text shown in
// those approvals.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "protocol/identity.h"

namespace tovix::host {

inline constexpr std::string_view kModeApproval = "approval";    // every job approved by hand
inline constexpr std::string_view kModeAll = "all";              // everything allowed
inline constexpr std::string_view kModeWorkspace = "workspace";  // file operations in one directory

inline constexpr std::size_t kMaxPermissionDirBytes = 2048;

// The access mode and, for "workspace", the shared directory (JSON, also kept in the
// settings).
struct Permission {
  std::string mode{};
  std::string directory{};

  // "请选择有效的接入权限或指定目录" unless the mode is "all" or "approval" without a
  // directory, or "workspace" with an absolute directory of at most 2,048 bytes of valid
  // UTF-8 without NUL.
  Result<void> Validate() const;
  friend bool operator==(const Permission&, const Permission&) = default;
};
void WriteJson(JsonObjectWriter& out, const Permission& value);
void ReadJson(JsonObjectReader& in, Permission& value);

// One item waiting for the local user.
struct Approval {
  std::uint64_t id = 0;               // unique per host, from 1
  std::string kind{};                 // the job's kind, "pty" or "connect"
  std::string text{};                 // the command or prompt, escaped with approvalText
  std::string dir{};                  // the working directory, escaped
  std::string sandbox{};              // the Codex sandbox
  std::int64_t expires_at = 0;        // end of the wait, Unix milliseconds
  protocol::DeviceIdentity device{};  // the applicant of a "connect"
  friend bool operator==(const Approval&, const Approval&) = default;
};
void WriteJson(JsonObjectWriter& out, const Approval& value);
void ReadJson(JsonObjectReader& in, Approval& value);

// Makes partner text safe to show for approval: a newline stays, every other control,
// format, line or paragraph separator character becomes "‹U+XXXX›" (at least four upper
// case hex digits); invalid UTF-8 bytes read as U+FFFD.
std::string approvalText(std::string_view text);

// Whole seconds, rounded up, at least 1 (durations shown to people).
std::int64_t ceilSeconds(std::chrono::nanoseconds duration);

}  // namespace tovix::host
