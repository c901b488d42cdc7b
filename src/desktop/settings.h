// The settings files of the data directory: small UTF-8 texts, each written whole through
// saveSetting (temporary file, flush, rename) so that a crash never leaves half a setting,
// and read back with white space trimmed. Pure file functions, no locks: the device
// serialises its writes under its own mutex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/permission.h"

namespace tovix::desktop {

inline constexpr std::string_view kModeFile = "mode";
inline constexpr std::string_view kRelayFile = "relay.url";
inline constexpr std::string_view kAllowFile = "allow-incoming";
inline constexpr std::string_view kPermissionFile = "permission.json";
inline constexpr std::string_view kRecentFile = "recent-devices.json";
inline constexpr std::string_view kRecordsDir = "records";

// Settings are tiny; anything larger than this is not one of ours and reads as unreadable.
inline constexpr std::size_t kMaxSettingBytes = 1 << 20;

// Writes `value` and one "\n" to dir/name atomically (mode 0600). On failure the old file
// is untouched and no temporary file is left behind.
Result<void> saveSetting(const std::string& dir, std::string_view name, std::string_view value);

// The file's content with leading and trailing white space trimmed; nothing when it is
// missing, unreadable or too large.
std::optional<std::string> readSetting(const std::string& dir, std::string_view name);

// Deletes dir/name; a file that does not exist is no error.
Result<void> removeSetting(const std::string& dir, std::string_view name);

// The saved permission, or {"approval"} when the file is missing, unreadable, malformed or
// fails validation. The directory is not checked against the disk here.
host::Permission loadPermission(const std::string& dir);

// "lan" unless the file holds exactly "relay" (after trimming).
std::string loadMode(const std::string& dir);

// The relay setting: the file's list normalised and joined by ", "; `fallback` (the built-in
// default) when the file is missing or unreadable; empty when the text does not parse (an
// empty file therefore means "no relay").
std::string loadRelay(const std::string& dir, std::string_view fallback);

std::string trimSpace(std::string_view text);

}  // namespace tovix::desktop
