// Files that are never seen half-written.
//
// WriteFileAtomic writes a temporary file "." + name + "-" + random digits next to the
// target, flushes it to disk and renames it over the target, then flushes the directory.
// CreateExclusive creates a claim file that must not exist yet. Files are created with
// mode 0600 and directories (MakeDirs) with 0700.
//
// Errors are SystemError values: "<operation> <path>: <errno text>" with the errno kept
// (ErrnoOf gives EEXIST for an existing claim, ENOSPC for a full disk, ...).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tovix {

// Replaces (or creates) the file at `path` with `bytes`, atomically: readers see the old
// content or the new, never a mix. The directory must exist. The temporary file is removed
// on every failure.
Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes);

// Creates the file at `path` with `bytes`, failing with EEXIST when it already exists (the
// check and the creation are one step). Never rewrites an existing file. The content is
// flushed to disk; if writing fails the new file is removed again.
Result<void> CreateExclusive(const std::string& path, std::string_view bytes);

// Creates the directory `path` and any missing parents with mode 0700, like mkdir -p.
// Existing directories are left as they are; an existing non-directory fails (ENOTDIR).
Result<void> MakeDirs(const std::string& path);

}  // namespace tovix
