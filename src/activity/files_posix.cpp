/*
 * Carries out the archive's file operations with POSIX calls and turns failures into errors that
 * keep the errno. Reading a whole file goes through the same checked open that other callers use,
 * and a single-buffer counted write is a gather write of one part. The read and write loops start
 * again after EINTR and continue after a partial transfer, so callers never handle either. Opened
 * descriptors close on exec and pass to a UniqueFd at once. No state is shared between the
 * functions.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "activity/files.h"

namespace tovix::activity {

Result<UniqueFd> openDirectory(const std::string& path) {
  // O_NOFOLLOW guards only the last component of the path; links in the components before it are
  // still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SystemError(errno, "open " + path);
  return UniqueFd(fd);
}

// The type is checked twice. The check by name keeps a device or FIFO from being opened at all in
// the normal case; the check on the descriptor counts, because the name may point to something
// else by then.
Result<UniqueFd> openRegularAt(int dir, const char* name, FileAccess access, std::int64_t* size,
                               std::string_view not_regular) {
  const int flags = access == FileAccess::kRead ? O_RDONLY : (O_WRONLY | O_APPEND);
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error(std::string(not_regular)).WithErrno(errno);  // ENOENT stays visible
  }
  if (!S_ISREG(st.st_mode)) return Error(std::string(not_regular));
  // O_NONBLOCK keeps a special file swapped in after the check from blocking the open;
  // it has no effect on regular files.
  const int fd = ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return SystemError(errno, std::string("open ") + name);
  UniqueFd file(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error(std::string(not_regular));
  const int fl = ::fcntl(fd, F_GETFL);
  // The flag was needed only for the open, so the caller gets a descriptor in ordinary blocking
  // mode.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // The size comes from the opened file, not from the earlier look at the name.
  if (size != nullptr) *size = st.st_size;
  return file;
}

Result<UniqueFd> createExclusiveAt(int dir, const char* name) {
  // O_EXCL makes the check for an existing name and the creation one atomic step. The umask can
  // only narrow mode 0600.
  const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError(errno, std::string("create ") + name);
  return UniqueFd(fd);
}

void removeAt(int dir, const char* name) {
  ::unlinkat(dir, name, 0);
}

// The size from the open is only a first guess, since the file may change while it is read; the
// limit is enforced on the bytes actually read.
Result<std::string> readFileAt(int dir, const char* name, std::size_t limit) {
  std::int64_t size = 0;
  Result<UniqueFd> file = openRegularAt(dir, name, FileAccess::kRead, &size, "not a regular file");
  if (!file) return file.error();
  std::string data;
  // One spare byte lets the end be seen without growing: a 100-byte file gets 101 bytes, the first
  // read fills 100 and the next returns 0. The cap of limit + 1 leaves just enough room to notice
  // a file that is too long.
  data.resize(std::min<std::size_t>(limit + 1, size >= 0 ? static_cast<std::size_t>(size) + 1 : 1));
  std::size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      if (data.size() > limit) break;
      // Reached when the file grew after it was opened. A full buffer of 101 bytes becomes 4298,
      // or limit + 1 if that is less.
      data.resize(std::min(limit + 1, data.size() * 2 + 4096));
    }
    const ssize_t n = ::read(file->get(), data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno, std::string("read ") + name);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > limit) return Error(std::string(name) + ": file too large");
  data.resize(have);
  return data;
}

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno, "write");
    }
    // The buffer is not empty here, so a result of 0 means no progress; trying again could loop
    // forever.
    if (n == 0) return ShortWriteError();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<void> writeCounting(int fd, std::string_view data, std::size_t* written) {
  return writePartsCounting(fd, std::span<const std::string_view>(&data, 1), written);
}

// The pair part and offset marks where the next call resumes. *written is updated after each call
// that succeeds, so it is right on the error returns too.
Result<void> writePartsCounting(int fd, std::span<const std::string_view> parts,
                                std::size_t* written) {
  *written = 0;
  std::size_t part = 0;    // the first part not wholly written
  std::size_t offset = 0;  // bytes of it already written
  while (part < parts.size()) {
    // One call takes up to 64 pieces; any further parts wait for the next round.
    std::array<iovec, 64> vec;
    int count = 0;
    for (std::size_t i = part; i < parts.size() && count < static_cast<int>(vec.size()); ++i) {
      // Only the first unfinished part starts at offset; the parts after it are still untouched.
      const std::string_view rest = parts[i].substr(i == part ? offset : 0);
      if (rest.empty()) continue;
      vec[static_cast<std::size_t>(count++)] = {const_cast<char*>(rest.data()), rest.size()};
    }
    // Only empty parts were left, so everything has been written.
    if (count == 0) break;
    const ssize_t n = ::writev(fd, vec.data(), count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno, "write");
    }
    if (n == 0) return ShortWriteError();
    *written += static_cast<std::size_t>(n);
    // Moves the mark past the n bytes that landed. For "abc" and "defg" with n = 5, the first part
    // takes 3 and the remaining 2 become the offset, so the next call starts at "fg". Empty parts
    // are stepped over.
    for (auto left = static_cast<std::size_t>(n); part < parts.size();) {
      const std::size_t rest = parts[part].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++part;
      offset = 0;
    }
  }
  return Ok();
}

Result<void> syncFile(int fd, std::string_view what) {
  if (::fsync(fd) != 0) return SystemError(errno, what);
  return Ok();
}

Result<UniqueFd> reopenFile(int fd) {
  // Opening the /proc entry makes a new description, where dup would share the old one. It reaches
  // the file itself, even after a rename or removal. The entry is a link, so O_NOFOLLOW cannot be
  // used.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int copy = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (copy < 0) return SystemError(errno, "reopen");
  return UniqueFd(copy);
}

void flushEarly(int fd) {
  (void)::fdatasync(fd);
}

Result<std::size_t> readAt(int fd, char* buffer, std::size_t n, std::int64_t offset) {
  std::size_t have = 0;
  while (have < n) {
    // pread leaves the descriptor's own position alone, so readers of one descriptor do not
    // disturb each other.
    const ssize_t got = ::pread(fd, buffer + have, n - have, offset + static_cast<off_t>(have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno, "read");
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return have;
}

Result<void> readPartsAt(int fd, std::span<const std::span<char>> parts, std::int64_t offset) {
  constexpr std::size_t kMaxParts = 16;
  if (parts.size() > kMaxParts) return Error("too many parts for one read");
  std::array<iovec, kMaxParts> iov{};
  std::size_t count = 0;
  for (const std::span<char> part : parts) {
    // Empty parts are dropped, so each call asks for at least one byte and a result of 0 can only
    // mean end of file.
    if (!part.empty()) iov[count++] = iovec{.iov_base = part.data(), .iov_len = part.size()};
  }
  std::size_t first = 0;  // the first part not yet filled
  while (first < count) {
    const ssize_t got =
        ::preadv(fd, iov.data() + first, static_cast<int>(count - first), static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno, "read");
    }
    if (got == 0) return UnexpectedEofError();
    offset += got;
    auto left = static_cast<std::size_t>(got);
    while (left > 0 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    // The read stopped inside a part, so that part shrinks to what is missing. With parts of 4 and
    // 6 bytes and 7 read, the second part moves on by 3 and still wants 3.
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return Ok();
}

Result<PathInfo> inspectPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SystemError(errno, "stat " + path);
  return PathInfo{.directory = S_ISDIR(st.st_mode),
                  .size = st.st_size,
                  .modified = {.seconds = st.st_mtim.tv_sec, .nanoseconds = st.st_mtim.tv_nsec}};
}

Result<void> makePrivateDirectory(const std::string& path) {
  // The parent must exist already, and an existing path fails with EEXIST.
  if (::mkdir(path.c_str(), 0700) != 0) return SystemError(errno, "mkdir " + path);
  return Ok();
}

Result<void> restrictToOwner(const std::string& path) {
  if (::chmod(path.c_str(), 0700) != 0) return SystemError(errno, "chmod " + path);
  return Ok();
}

void removeDirectory(const std::string& path) {
  ::rmdir(path.c_str());
}

Result<void> forEachSubdirectory(const std::string& path,
                                 const std::function<bool(std::string_view name)>& wanted,
                                 const std::function<void(std::string_view name)>& visit) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return SystemError(errno, "open " + path);
  errno = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    if (!wanted(entry->d_name)) continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems do not report the type in the listing. Then the entry is inspected itself,
    // without following a link; if that fails, it is passed over.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    if (is_dir) visit(entry->d_name);
  }
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return SystemError(read_errno, "read " + path);
  return Ok();
}

}  // namespace tovix::activity
