// File access inside the archive. Everything is opened relative to a directory
// descriptor without following links, and everything read back is checked: a record
// directory on disk is hostile input.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tovix::activity {

// Opens a directory for use as the base of *at calls; a link is refused.
Result<UniqueFd> openDirectory(const std::string& path);

// Opens `name` inside `dir` with `flags` (O_NOFOLLOW and O_CLOEXEC are added). The name
// must already be a regular file when inspected without following links, and still be
// one once open (a FIFO swapped in between cannot block the open). Fails with
// `not_regular` when a check fails, with the open error otherwise. Sets *size.
Result<UniqueFd> openRegularAt(int dir, const char* name, int flags, std::int64_t* size,
                               std::string_view not_regular);

// Reads the regular file `name` inside `dir`; a file longer than `limit` bytes fails.
Result<std::string> readFileAt(int dir, const char* name, std::size_t limit);

// Writes all of `data` at the current position; a short write is an error.
Result<void> writeAll(int fd, std::string_view data);

// Reads up to `n` bytes at `offset` until end of file; returns fewer at end of file.
Result<std::size_t> readAt(int fd, char* buffer, std::size_t n, std::int64_t offset);

}  // namespace tovix::activity
