// The file operation inside the shared directory that a "files" job carries as its text,
// and the path rules that keep it there (in the Windows sense too: a Windows host may
// receive the same job).
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace tovix::protocol {

inline constexpr std::string_view kActionList = "list";
inline constexpr std::string_view kActionRead = "read";
inline constexpr std::string_view kActionWrite = "write";
inline constexpr std::string_view kActionMkdir = "mkdir";
inline constexpr std::string_view kActionRemove = "remove";

// Prefix of the temporary files that writes in the shared directory use; no request may
// name one.
inline constexpr std::string_view kTemporaryWritePrefix = ".tovix-write-";

struct FileRequest {
  std::string action{};
  std::string path{};     // relative, "/" as separator; "." only for "list"
  std::string content{};  // only for "write"

  friend bool operator==(const FileRequest&, const FileRequest&) = default;
};
void WriteJson(JsonObjectWriter& out, const FileRequest& value);
void ReadJson(JsonObjectReader& in, FileRequest& value);

// Parses and checks the text of a "files" job (Job::FileRequest is the usual entry).
tovix::Result<FileRequest> ParseFileRequest(std::string_view text);

// Whether `path` (with "\" as separator) is a local relative path in the Windows sense:
// not empty, not rooted ("\x", "\\server"), no ":" (drive letters, streams), no reserved
// device name as any element (CON, PRN, AUX, NUL, COM1-9, LPT1-9, COM and LPT with ¹ ² ³,
// CONIN$, CONOUT$; in any letter case, with any extension and trailing spaces), and no
// ".." that climbs above the start.
bool IsLocalWindowsPath(std::string_view path);

}  // namespace tovix::protocol
