/*
 * Checks and serializes the access permission, serializes the approval items, and prepares text
 * and durations for display. Reading JSON only fills the fields; whether a mode and directory
 * belong together is decided separately by Validate. approvalText rebuilds partner text one code
 * point at a time and uses upperHex for those it must make visible.
 */
#include "host/permission.h"

#include "base/format.h"
#include "base/utf8.h"

namespace tovix::host {
namespace {

// An absolute path on this platform (Linux: rooted at "/").
bool isAbsolutePlatformPath(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

// The code point in upper-case hexadecimal, at least four digits.
std::string upperHex(char32_t rune) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string digits;
  auto value = static_cast<std::uint32_t>(rune);
  // Digits come out lowest first, hence the insertion at the front. The body runs once even for 0,
  // which then pads to "0000"; 0x1B gives "001B" and 0xE0001 keeps its five digits.
  do {
    digits.insert(digits.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits;
}

}  // namespace

Result<void> Permission::Validate() const {
  // A directory left over with these modes is an error, not ignored, so clear it when switching
  // away from "workspace".
  if ((mode == kModeAll || mode == kModeApproval) && directory.empty()) return Ok();
  // An empty directory fails here too, because it is not an absolute path. Only the form is
  // checked, not whether the directory exists.
  if (mode == kModeWorkspace && directory.size() <= kMaxPermissionDirBytes &&
      ValidText(directory) && isAbsolutePlatformPath(directory)) {
    return Ok();
  }
  return Error("请选择有效的接入权限或指定目录");
}

void WriteJson(JsonObjectWriter& out, const Permission& value) {
  out.Field("mode", value.mode);
  out.FieldOmitEmpty("directory", value.directory);
}

void ReadJson(JsonObjectReader& in, Permission& value) {
  in.Field("mode", value.mode);
  in.Field("directory", value.directory);
}

void WriteJson(JsonObjectWriter& out, const Approval& value) {
  out.Field("id", value.id);
  out.Field("kind", value.kind);
  out.Field("text", value.text);
  out.Field("dir", value.dir);
  out.FieldOmitEmpty("sandbox", value.sandbox);
  out.Field("expiresAt", value.expires_at);
  // Either an id or a name is enough to write the device; with both empty the key is left out.
  if (!value.device.id.empty() || !value.device.name.empty()) out.Field("device", value.device);
}

void ReadJson(JsonObjectReader& in, Approval& value) {
  in.Field("id", value.id);
  in.Field("kind", value.kind);
  in.Field("text", value.text);
  in.Field("dir", value.dir);
  in.Field("sandbox", value.sandbox);
  in.Field("expiresAt", value.expires_at);
  in.Field("device", value.device);
}

std::string approvalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune decoded = DecodeRune(text);
    text.remove_prefix(decoded.size);
    // An escape character, for example, becomes "‹U+001B›", so it is seen instead of acting on the
    // display.
    if (decoded.rune != U'\n' && IsControlFormatOrSeparator(decoded.rune)) {
      out += "‹U+";
      out += upperHex(decoded.rune);
      out += "›";
    } else {
      AppendRune(out, decoded.rune);
    }
  }
  return out;
}

std::int64_t ceilSeconds(std::chrono::nanoseconds duration) {
  const std::int64_t ns = duration.count();
  if (ns <= 0) return 1;
  // Rounds up without adding before the division, which could overflow: 1,500,000,000 ns gives 2,
  // exactly 2,000,000,000 ns also gives 2.
  return ns / 1'000'000'000 + (ns % 1'000'000'000 != 0 ? 1 : 0);
}

}  // namespace tovix::host
