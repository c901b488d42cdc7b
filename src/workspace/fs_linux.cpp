// Linux file-system layer of the workspace: every name is resolved with openat2 below the
// scope's directory descriptor (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV),
// and the last component is opened with O_NOFOLLOW.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "workspace/fs.h"

namespace tovix::workspace {
namespace {

constexpr std::uint64_t kResolveConfined =
    RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;

// The error of a failed call, in the form "<operation> <name>: <reason>". A resolution
// that would leave the directory gets the reason Go gives for the same refusal.
Error PathError(int error_number, std::string_view operation, std::string_view name) {
  std::string op = std::string(operation) + " " + std::string(name);
  if (error_number == EXDEV) {
    return Error(op + ": path escapes from parent").WithErrno(EXDEV);
  }
  return SystemError(error_number, op);
}

FileInfo InfoFromStat(const struct stat& st) {
  FileInfo info;
  info.volume = st.st_dev;
  info.id = st.st_ino;
  info.links = st.st_nlink;
  info.directory = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  info.link = S_ISLNK(st.st_mode);
  return info;
}

int OpenBeneath(int dir_fd, std::string_view name, std::uint64_t flags, std::uint64_t mode = 0) {
  std::string path(name.empty() ? "." : name);
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = kResolveConfined;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
}

// One entry name of a directory: no separator, not empty, not "." or "..".
Result<void> CheckEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Errorf("invalid name %q", name);
  }
  return Ok();
}

}  // namespace

bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.volume == b.volume && a.id == b.id;
}

Handle::Handle(Handle&& other) noexcept : fd_(other.fd_), dir_stream_(other.dir_stream_) {
  other.fd_ = -1;
  other.dir_stream_ = nullptr;
}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.fd_;
    dir_stream_ = other.dir_stream_;
    other.fd_ = -1;
    other.dir_stream_ = nullptr;
  }
  return *this;
}

Handle::~Handle() {
  (void)Close();
}

Result<void> Handle::Close() {
  int rc = 0;
  if (dir_stream_ != nullptr) {
    rc = ::closedir(static_cast<DIR*>(dir_stream_));  // also closes its own descriptor
    dir_stream_ = nullptr;
  }
  if (fd_ >= 0) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return SystemError(errno, "close");
  }
  if (rc != 0) return SystemError(errno, "close");
  return Ok();
}

Result<FileInfo> Handle::Info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return SystemError(errno, "stat");
  return InfoFromStat(st);
}

Result<std::size_t> Handle::Read(std::span<char> out) const {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return SystemError(errno, "read");
  }
}

Result<void> Handle::WriteAll(std::string_view data) const {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno, "write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<void> Handle::Sync() const {
  if (::fsync(fd_) != 0) return SystemError(errno, "sync");
  return Ok();
}

Result<std::vector<DirEntry>> Handle::ReadDir(std::size_t max) {
  if (dir_stream_ == nullptr) {
    // The stream takes its own descriptor so that this handle's stays valid for Info.
    int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return SystemError(errno, "readdir");
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
      int saved = errno;
      ::close(copy);
      return SystemError(saved, "readdir");
    }
    dir_stream_ = stream;
  }
  auto* stream = static_cast<DIR*>(dir_stream_);
  std::vector<DirEntry> batch;
  while (batch.size() < max) {
    errno = 0;
    struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return SystemError(errno, "readdir");
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return PathError(errno, "lstat", name);
      }
      directory = S_ISDIR(st.st_mode);
    }
    batch.push_back(DirEntry{std::string(name), directory});
  }
  return batch;
}

Result<ConfinedDir> ConfinedDir::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError(errno, "open", path);
  return ConfinedDir(Handle(fd));
}

Result<FileInfo> ConfinedDir::Stat(std::string_view name) const {
  Handle file(OpenBeneath(handle_.fd(), name, O_PATH | O_NOFOLLOW));
  if (!file.valid()) return PathError(errno, "stat", name);
  return file.Info();
}

Result<Handle> ConfinedDir::OpenForRead(std::string_view name, bool directory) const {
  // O_NONBLOCK: a FIFO swapped in after the type check must not block the open.
  std::uint64_t flags = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  if (directory) flags |= O_DIRECTORY;
  Handle file(OpenBeneath(handle_.fd(), name, flags));
  if (!file.valid()) return PathError(errno, "open", name);
  int status = ::fcntl(file.fd(), F_GETFL);
  if (status < 0 || ::fcntl(file.fd(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return PathError(errno, "open", name);
  }
  return file;
}

Result<ConfinedDir> ConfinedDir::OpenDir(std::string_view name) const {
  Handle dir(OpenBeneath(handle_.fd(), name, O_RDONLY | O_DIRECTORY));
  if (!dir.valid()) return PathError(errno, "open", name);
  return ConfinedDir(std::move(dir));
}

Result<void> ConfinedDir::MakeDir(std::string_view name, unsigned mode) const {
  if (auto checked = CheckEntryName(name); !checked) return checked.error();
  std::string entry(name);
  if (::mkdirat(handle_.fd(), entry.c_str(), mode) != 0) return PathError(errno, "mkdir", name);
  return Ok();
}

Result<void> ConfinedDir::Remove(std::string_view name) const {
  if (auto checked = CheckEntryName(name); !checked) return checked.error();
  std::string entry(name);
  if (::unlinkat(handle_.fd(), entry.c_str(), 0) == 0) return Ok();
  int unlink_error = errno;
  if (unlink_error != EISDIR) return PathError(unlink_error, "remove", name);
  if (::unlinkat(handle_.fd(), entry.c_str(), AT_REMOVEDIR) == 0) return Ok();
  return PathError(errno, "remove", name);
}

Result<Handle> ConfinedDir::CreateExclusive(std::string_view name, unsigned mode) const {
  if (auto checked = CheckEntryName(name); !checked) return checked.error();
  std::string entry(name);
  Handle file(::openat(handle_.fd(), entry.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) return PathError(errno, "open", name);
  return file;
}

Result<void> ConfinedDir::Rename(std::string_view from, std::string_view to) const {
  if (auto checked = CheckEntryName(from); !checked) return checked.error();
  if (auto checked = CheckEntryName(to); !checked) return checked.error();
  std::string source(from);
  std::string target(to);
  if (::renameat(handle_.fd(), source.c_str(), handle_.fd(), target.c_str()) != 0) {
    return PathError(errno, "rename", from);
  }
  return Ok();
}

Result<std::string> ResolvePath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (resolved == nullptr) return PathError(errno, "realpath", path);
  return std::string(resolved.get());
}

Result<FileInfo> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError(errno, "stat", path);
  return InfoFromStat(st);
}

Result<bool> IsLocalVolume(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return PathError(errno, "statfs", path);
  switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
    case V9FS_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case NCP_SUPER_MAGIC:
      return false;
    default:
      return true;
  }
}

Result<bool> IsVolumeRoot(const std::string& path) {
  if (path == "/") return true;
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) {
    return PathError(errno, "statx", path);
  }
  if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // Older kernels: a mount point lives on another device than its parent.
  struct stat self {};
  struct stat parent {};
  if (::stat(path.c_str(), &self) != 0) return PathError(errno, "stat", path);
  std::string up = path + "/..";
  if (::stat(up.c_str(), &parent) != 0) return PathError(errno, "stat", up);
  return self.st_dev != parent.st_dev;
}

}  // namespace tovix::workspace
