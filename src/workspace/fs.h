// The file-system layer under the workspace scope: a directory handle through which every
// name is resolved without leaving that directory, and the path checks that opening a
// scope needs. Implemented per platform (fs_linux.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovix::workspace {

// What the scope needs to know about a file.
struct FileInfo {
  std::uint64_t volume = 0;  // the file system the file lives on
  std::uint64_t id = 0;      // the file's identity within its volume
  std::uint64_t links = 0;   // number of hard links
  bool directory = false;
  bool regular = false;
  bool link = false;  // a symbolic link (only reported by operations that do not follow it)
};

// True when both describe the same file (same volume and identity).
bool SameFile(const FileInfo& a, const FileInfo& b);

struct DirEntry {
  std::string name;
  bool directory = false;  // the entry itself is a directory (a link to one is not)
};

// An open file or directory. Move-only; closes on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(int fd) : fd_(fd) {}
  Handle(Handle&& other) noexcept;
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  Result<FileInfo> Info() const;
  // Reads up to out.size() bytes; 0 at the end of the file.
  Result<std::size_t> Read(std::span<char> out) const;
  // Writes all of data.
  Result<void> WriteAll(std::string_view data) const;
  // Flushes the file's data to disk.
  Result<void> Sync() const;
  // Closes now and reports the close error (a later destruction does nothing).
  Result<void> Close();
  // Reads up to `max` further directory entries ("." and ".." left out); an empty batch
  // means the end of the directory. Only for handles opened as directories.
  Result<std::vector<DirEntry>> ReadDir(std::size_t max);

 private:
  int fd_ = -1;
  void* dir_stream_ = nullptr;  // the directory stream, opened by the first ReadDir
};

// A directory handle that confines every name given to it: a name that climbs out with
// "..", passes through a symbolic link that points outside (or is absolute), or crosses
// into another mounted file system fails. Symbolic links that stay inside are followed in
// the middle of a name; the last component of a name is never followed.
class ConfinedDir {
 public:
  // Opens the directory at an absolute path, refusing a symbolic link as the last component.
  static Result<ConfinedDir> Open(const std::string& path);

  Result<FileInfo> Info() const { return handle_.Info(); }
  // Information on `name` itself (a link is reported as a link).
  Result<FileInfo> Stat(std::string_view name) const;
  // Opens `name` for reading: a directory when `directory`, else a file. Never follows a
  // link as the last component and never blocks on a FIFO or device.
  Result<Handle> OpenForRead(std::string_view name, bool directory) const;
  // A confined handle on the subdirectory `name` ("." for this one).
  Result<ConfinedDir> OpenDir(std::string_view name) const;
  // Operations on one entry of this directory (`name` has no "/").
  Result<void> MakeDir(std::string_view name, unsigned mode) const;
  Result<void> Remove(std::string_view name) const;
  Result<Handle> CreateExclusive(std::string_view name, unsigned mode) const;
  Result<void> Rename(std::string_view from, std::string_view to) const;

 private:
  explicit ConfinedDir(Handle handle) : handle_(std::move(handle)) {}
  Handle handle_;
};

// Path checks used when a scope is opened.

// The path with every link resolved (it must exist).
Result<std::string> ResolvePath(const std::string& path);
// Information on the file at `path`, following links.
Result<FileInfo> StatPath(const std::string& path);
// True when the path lies on a local file system (not a network or user-space one).
Result<bool> IsLocalVolume(const std::string& path);
// True when the directory at the resolved path is the root of a mounted file system
// (including "/" and bind mounts).
Result<bool> IsVolumeRoot(const std::string& path);

}  // namespace tovix::workspace
