// The unit of remote work and the rules every side applies to it before anything is done
// with it: the console program before handing it to the App, the controller before
// sending it, the host when it arrives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "protocol/file_request.h"

namespace tovix::protocol {

inline constexpr std::string_view kKindRun = "run";      // a shell command
inline constexpr std::string_view kKindCodex = "codex";  // a Codex CLI task
inline constexpr std::string_view kKindFiles = "files";  // a file operation (FileRequest)
// Kinds the archive stores but that are never sent and never pass Validate.
inline constexpr std::string_view kKindConnect = "connect";  // an access request
inline constexpr std::string_view kKindPTY = "pty";          // a terminal session

inline constexpr std::string_view kSandboxReadOnly = "read-only";
inline constexpr std::string_view kSandboxWorkspaceWrite = "workspace-write";

inline constexpr std::size_t kMaxJobText = 32768;
inline constexpr std::size_t kMaxDirBytes = 2048;
inline constexpr std::int64_t kMaxTimeoutSeconds = 3600;

struct Job {
  std::string kind{};
  std::string device{};      // the device it is meant for; empty: whichever the session reaches
  std::string dir{};         // working directory on the host; empty: the host's default
  std::string text{};        // command, prompt, or the FileRequest as JSON
  std::int64_t timeout = 0;  // seconds, for the whole job on the host
  std::string sandbox{};     // "codex" only
  std::string request_id{};  // 64 lower-case hex digits when tracked
  bool replay = false;       // the host may replay its output; needs a request ID

  // The first rule the job breaks, with its Chinese text; nothing when it is valid.
  tovix::Result<void> Validate() const;
  // Parses and checks the text as a file request (callable on any job).
  tovix::Result<protocol::FileRequest> FileRequest() const;

  friend bool operator==(const Job&, const Job&) = default;
};
void WriteJson(JsonObjectWriter& out, const Job& value);
void ReadJson(JsonObjectReader& in, Job& value);

}  // namespace tovix::protocol
