// File access inside the archive. Everything is opened relative to a directory
// descriptor without following links, and everything read back is checked: a record
// directory on disk is hostile input. Implemented per platform (files_posix.cpp); the
// archive's crash guarantees rest on the order in which its callers write, sync and
// rename, so each function here is one step, never a reordered batch.
//
// Threads: every function may run on any thread; none keeps state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tovix::activity {

// Opens a directory for use as the base of *at calls; a link is refused.
Result<UniqueFd> openDirectory(const std::string& path);

// How an existing file is opened: for reading, or for writing at its end only.
enum class FileAccess { kRead, kAppend };

// Opens `name` inside `dir` for `access` without following a link. The name must already
// be a regular file when inspected without following links, and still be one once open (a
// FIFO swapped in between cannot block the open). Fails with `not_regular` when a check
// fails, with the open error otherwise. Sets *size.
Result<UniqueFd> openRegularAt(int dir, const char* name, FileAccess access, std::int64_t* size,
                               std::string_view not_regular);

// Creates `name` inside `dir` for writing, owner-only; fails when it already exists
// (whatever it is, a link included) with "create <name>" and the errno.
Result<UniqueFd> createExclusiveAt(int dir, const char* name);
// Removes `name` inside `dir` (not a directory); best effort, for undoing a creation.
void removeAt(int dir, const char* name);

// Reads the regular file `name` inside `dir`; a file longer than `limit` bytes fails.
Result<std::string> readFileAt(int dir, const char* name, std::size_t limit);

// Writes all of `data` at the current position; a short write is an error.
Result<void> writeAll(int fd, std::string_view data);
// The same, counting in *written the bytes that landed even when it fails.
Result<void> writeCounting(int fd, std::string_view data, std::size_t* written);
// The same for the concatenation of `parts` (a gather write, as few calls as the system
// allows).
Result<void> writePartsCounting(int fd, std::span<const std::string_view> parts,
                                std::size_t* written);
// Flushes the file's data and metadata to storage; fails with `what` and the errno.
Result<void> syncFile(int fd, std::string_view what);
// A second open file description of the file open as `fd`, read-only, closed on exec. A
// flush reports a write-back error once per description, so flushing this one never takes
// an error away from the flush of `fd` itself.
Result<UniqueFd> reopenFile(int fd);
// Flushes the file's data to storage early, ignoring errors: the flush that counts (and
// reports them) comes later, on the owner's own description. May wait for a long time.
void flushEarly(int fd);

// Reads up to `n` bytes at `offset` until end of file; returns fewer at end of file.
Result<std::size_t> readAt(int fd, char* buffer, std::size_t n, std::int64_t offset);

// Reads exactly the bytes that `parts` cover, in order, starting at `offset` (a scatter
// read); end of file before that is an unexpected EOF. At most 16 parts.
Result<void> readPartsAt(int fd, std::span<const std::span<char>> parts, std::int64_t offset);

// A modification time as the file system keeps it, to the nanosecond.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// What the file system says of a path, a link itself rather than its target.
struct PathInfo {
  bool directory = false;
  std::int64_t size = 0;
  FileTime modified;
};
// Fails with "stat <path>" and the errno.
Result<PathInfo> inspectPath(const std::string& path);

// Creates the directory `path`, owner-only; fails with "mkdir <path>" and the errno.
Result<void> makePrivateDirectory(const std::string& path);
// Makes the existing directory `path` owner-only; fails with "chmod <path>" and the errno.
Result<void> restrictToOwner(const std::string& path);
// Removes the empty directory `path`; best effort, for undoing a creation.
void removeDirectory(const std::string& path);

// Calls `visit` with the name of each directory directly inside `path`, links excluded,
// in the order the file system lists them. Only names `wanted` accepts are inspected
// further. Fails with "open <path>" or "read <path>" and the errno.
Result<void> forEachSubdirectory(const std::string& path,
                                 const std::function<bool(std::string_view name)>& wanted,
                                 const std::function<void(std::string_view name)>& visit);

}  // namespace tovix::activity
