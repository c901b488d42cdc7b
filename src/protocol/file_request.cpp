/*
 * Decodes a file request and accepts it only if its path is relative and does not climb out of its
 * starting directory. ParseFileRequest checks the size, the JSON, the action and the content
 * first, then the path as a whole with Windows rules, and last each segment by itself. The path
 * check lets "..", "." and empty elements through as long as they stay inside; the segment check
 * then refuses them. The order therefore also decides which error text is returned. Only text is
 * examined; nothing is opened.
 */
#include "protocol/file_request.h"

#include <algorithm>
#include <cctype>

#include "base/utf8.h"
#include "protocol/job.h"

namespace tovix::protocol {
namespace {

constexpr std::string_view kBadAction = "文件操作须为 list、read、write、mkdir 或 remove";
constexpr std::string_view kContentOnlyForWrite = "只有 write 接受文件内容";
constexpr std::string_view kNotRelative = "请使用指定目录中的相对路径，分隔符用 /";
constexpr std::string_view kBadName = "文件路径包含无效的名称";

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

bool IsReservedBaseName(std::string_view name) {
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualsIgnoringAsciiCase(name, device)) return true;
  }
  if (name.size() < 4) return false;
  const std::string_view prefix = name.substr(0, 3);
  if (!EqualsIgnoringAsciiCase(prefix, "COM") && !EqualsIgnoringAsciiCase(prefix, "LPT")) {
    return false;
  }
  const std::string_view number = name.substr(3);
  // One digit from 1 to 9 only: "COM1" is reserved, while "COM0" and "COM10" are ordinary names.
  if (number.size() == 1 && number[0] >= '1' && number[0] <= '9') return true;
  // Windows counts the superscript digits ¹ ² ³ as port numbers too.
  return number == "\u00b9" || number == "\u00b2" || number == "\u00b3";
}

// A reserved device name, also followed by an extension (or anything after "." or ":")
// and with trailing spaces.
bool IsReservedName(std::string_view element) {
  // "Com1 .log" is cut to "Com1 ", loses its space and matches COM1. "." and ".." are cut to an
  // empty base and so are not reserved.
  std::string_view base = element.substr(0, element.find_first_of(".:"));
  while (base.ends_with(' ')) base.remove_suffix(1);
  return IsReservedBaseName(base);
}

bool HasControlCharacter(std::string_view text) {
  while (!text.empty()) {
    // Works on decoded characters, since bytes from 0x80 to 0x9F also occur inside ordinary ones:
    // 文 is E6 96 87.
    const DecodedRune decoded = DecodeRune(text);
    if (decoded.rune <= 0x1F || (decoded.rune >= 0x7F && decoded.rune <= 0x9F)) return true;
    text.remove_prefix(decoded.size);
  }
  return false;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ValidSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  // Windows drops trailing spaces and dots, so "a." and "a" could name the same file.
  if (segment.back() == ' ' || segment.back() == '.') return false;
  // Lower-cased because Windows file names ignore case; the match relies on the prefix constant
  // being lower case.
  if (AsciiLower(segment).starts_with(kTemporaryWritePrefix)) return false;
  return !HasControlCharacter(segment);
}

}  // namespace

bool IsLocalWindowsPath(std::string_view path) {
  if (path.empty() || path.front() == '\\' || path.front() == '/') return false;
  // Refuses drive letters as in "C:x" and alternate data streams as in "a:b".
  if (path.find(':') != std::string_view::npos) return false;
  int depth = 0;
  while (true) {
    const std::size_t separator = path.find_first_of("\\/");
    const std::string_view element = path.substr(0, separator);
    if (IsReservedName(element)) return false;
    if (element == "..") {
      // `depth` counts the levels below the start and may never fall under zero, even if later
      // elements would raise it again. "a\..\b" goes 1, 0, 1 and passes; "a\..\..\b" goes 1, 0, -1
      // and fails at the second "..".
      if (--depth < 0) return false;
    } else if (!element.empty() && element != ".") {
      ++depth;
    }
    if (separator == std::string_view::npos) return true;
    path.remove_prefix(separator + 1);
  }
}

void WriteJson(JsonObjectWriter& out, const FileRequest& value) {
  out.Field("action", value.action);
  out.Field("path", value.path);
  out.FieldOmitEmpty("content", value.content);
}

void ReadJson(JsonObjectReader& in, FileRequest& value) {
  in.Field("action", value.action);
  in.Field("path", value.path);
  in.Field("content", value.content);
}

tovix::Result<FileRequest> ParseFileRequest(std::string_view text) {
  if (text.size() > kMaxJobText) return Error(std::string(kBadAction));
  tovix::Result<FileRequest> decoded = DecodeJson<FileRequest>(text, {.max_bytes = kMaxJobText});
  if (!decoded) return Error(std::string(kBadAction));
  const FileRequest& request = *decoded;
  const std::string_view action = request.action;
  if (action != kActionList && action != kActionRead && action != kActionWrite &&
      action != kActionMkdir && action != kActionRemove) {
    return Error(std::string(kBadAction));
  }
  // Goes by emptiness, so a read with "content":"" is accepted like one without the member.
  if (!request.content.empty() && action != kActionWrite) {
    return Error(std::string(kContentOnlyForWrite));
  }
  // Listing the directory itself is the one use of "."; it returns here because ValidSegment would
  // refuse it. Other actions on "." end with kBadName.
  if (action == kActionList && request.path == ".") return decoded;

  const std::string_view path = request.path;
  // Backslashes have to be refused before the conversion below, after which they could not be told
  // from "/".
  if (path.size() > kMaxDirBytes || path.find_first_of("\\:") != std::string_view::npos) {
    return Error(std::string(kNotRelative));
  }
  std::string windows_path(path);
  std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
  // "../b", an empty path and a reserved name such as "nul" stop here; "a/../b" passes and gets
  // kBadName in the loop below.
  if (!IsLocalWindowsPath(windows_path)) return Error(std::string(kNotRelative));

  std::string_view rest = path;
  while (true) {
    const std::size_t slash = rest.find('/');
    // Without a further slash, substr takes the whole rest, so the last segment is checked as
    // well. "docs/" leaves an empty last segment and "a//b" an empty middle one; both are refused.
    if (!ValidSegment(rest.substr(0, slash))) return Error(std::string(kBadName));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return decoded;
}

}  // namespace tovix::protocol
