// The shared directory: file operations that a partner may run, confined to one directory
// that the local user chose, so that nothing outside it can be reached (not by "..", not
// through links, not across mounted file systems, not through hard links to outside files)
// and nothing of the program's own files or data.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "protocol/result.h"
#include "protocol/stream.h"
#include "workspace/fs.h"

namespace tovix::workspace {

// Prefix of the temporary files that writes create; names with it, in any letter case,
// are never listed and never accepted in a request.
inline constexpr std::string_view kTempPrefix = ".tovix-write-";

class Scope {
 public:
  Scope(Scope&&) = default;
  Scope& operator=(Scope&&) = default;

  // The directory's resolved path.
  const std::string& Directory() const { return directory_; }
  // Runs one file operation ("list", "read", "write", "mkdir", "remove"). Output (a listing
  // or a file's content) goes to `output`. Code 0 on success; on failure code 77 with
  // "文件操作失败：…" and reason "restricted".
  protocol::Result Run(const Context& ctx, std::string_view action, std::string_view path,
                       std::string_view content, protocol::Writer& output) const;
  void Close();

 private:
  friend Result<Scope> Open(const std::string& directory,
                            const std::vector<std::string>& protected_paths);
  Scope(std::string directory, ConfinedDir root)
      : directory_(std::move(directory)), root_(std::make_unique<ConfinedDir>(std::move(root))) {}

  std::string directory_;
  std::unique_ptr<ConfinedDir> root_;  // null once closed
};

// Opens `directory` as a scope. It must be an absolute directory on a local file system,
// not a mount point or "/", and must neither contain nor lie inside any of
// `protected_paths` (the data directory and the program's own executable).
Result<Scope> Open(const std::string& directory, const std::vector<std::string>& protected_paths);

// The operations behind Run; the error is the cause that Run wraps.
Result<void> run(const Context& ctx, const ConfinedDir& root, std::string_view action,
                 std::string_view path, std::string_view content, protocol::Writer& output);

// Refuses a file on another volume than the scope, a symbolic link, or (when
// `single_link`) a file with more than one hard link.
Result<void> checkFile(const ConfinedDir& root, const Handle& file, bool single_link);

// One listing line: {"name":…,"directory":…} and a newline, with <, > and & escaped.
std::string ListingLine(std::string_view name, bool directory);

}  // namespace tovix::workspace
