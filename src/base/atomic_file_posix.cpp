#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/atomic_file.h"
#include "base/scope_exit.h"
#include "base/unique_fd.h"

namespace tovix {
namespace {

// Attempts at a free temporary name before giving up (as Go's os.CreateTemp).
constexpr int kTempAttempts = 10000;
// Largest single write; keeps the count within ssize_t.
constexpr std::size_t kMaxWrite = std::size_t{1} << 30;

Error PathError(int errno_value, std::string_view operation, const std::string& path) {
  std::string text(operation);
  text += ' ';
  text += path;
  return SystemError(errno_value, text);
}

bool HasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

std::uint32_t RandomNumber() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
  // Without entropy the name only has to differ; O_EXCL guards against collisions.
  static std::atomic<std::uint32_t> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint32_t>(now) ^ (counter.fetch_add(1) * 2654435761u);
}

// Writes all of `bytes`, then flushes the file to disk and closes it.
Result<void> WriteSyncClose(UniqueFd& fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd.get(), bytes.data(), std::min(bytes.size(), kMaxWrite));
    if (written < 0) {
      if (errno == EINTR) continue;
      return PathError(errno, "write", path);
    }
    if (written == 0) return PathError(EIO, "write", path);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd.get()) != 0) return PathError(errno, "sync", path);
  if (::close(fd.release()) != 0) return PathError(errno, "close", path);
  return Ok();
}

Result<void> SyncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return PathError(errno, "open", dir);
  if (::fsync(fd.get()) != 0) return PathError(errno, "sync", dir);
  return Ok();
}

struct SplitPathResult {
  std::string dir;
  std::string name;
};

SplitPathResult SplitPath(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes) {
  if (HasNul(path)) return PathError(EINVAL, "open", path);
  SplitPathResult parts = SplitPath(path);
  if (parts.name.empty() || parts.name == "." || parts.name == "..") {
    return PathError(EISDIR, "open", path);
  }
  std::string prefix = parts.dir == "/" ? "/." : parts.dir + "/.";
  prefix += parts.name;
  prefix += '-';

  std::string temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < kTempAttempts && raw_fd < 0; ++attempt) {
    temp = prefix + std::to_string(RandomNumber());
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw_fd < 0 && errno != EEXIST) return PathError(errno, "open", temp);
  }
  if (raw_fd < 0) return PathError(EEXIST, "open", temp);
  UniqueFd fd(raw_fd);
  ScopeExit remove_temp([&temp] { ::unlink(temp.c_str()); });

  if (Result<void> written = WriteSyncClose(fd, bytes, temp); !written) return written;
  if (::rename(temp.c_str(), path.c_str()) != 0) return PathError(errno, "rename", path);
  remove_temp.release();
  return SyncDirectory(parts.dir);
}

Result<void> CreateExclusive(const std::string& path, std::string_view bytes) {
  if (HasNul(path)) return PathError(EINVAL, "open", path);
  SplitPathResult parts = SplitPath(path);
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return PathError(errno, "open", path);
  // Until the claim is on disk as a whole, a failure takes it back: a claim left behind
  // would refuse its request ID forever although this call reported failure.
  ScopeExit remove_claim([&path] { ::unlink(path.c_str()); });
  if (Result<void> written = WriteSyncClose(fd, bytes, path); !written) return written;
  if (Result<void> synced = SyncDirectory(parts.dir); !synced) return synced;
  remove_claim.release();
  return Ok();
}

Result<void> MakeDirs(const std::string& path) {
  if (path.empty()) return PathError(ENOENT, "mkdir", path);
  if (HasNul(path)) return PathError(EINVAL, "mkdir", path);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Ok();
    return PathError(ENOTDIR, "mkdir", path);
  }

  // Each prefix that ends before a '/' (and the whole path), from the top down.
  for (std::size_t end = 0; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    if (end == 0 || path[end - 1] == '/') continue;  // leading or repeated slash
    std::string prefix = path.substr(0, end);
    if (::stat(prefix.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return PathError(ENOTDIR, "mkdir", prefix);
      continue;
    }
    if (errno != ENOENT) return PathError(errno, "mkdir", prefix);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int mkdir_errno = errno;
    // Another process may have created it in the meantime.
    if (mkdir_errno == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      continue;
    }
    return PathError(mkdir_errno, "mkdir", prefix);
  }
  return Ok();
}

}  // namespace tovix
