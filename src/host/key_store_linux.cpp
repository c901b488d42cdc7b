// The key file on Linux: the seed itself, protected by ownership and mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "host/key_store.h"

namespace tovix::host {
namespace {

// A key file is a few dozen bytes; anything much larger is not one of ours.
constexpr std::size_t kMaxKeyFile = 4096;

// Closes the descriptor on every return path of Load. Copying is deleted because two owners would
// close the same descriptor twice.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string FileKeyStore::Path() const {
  return dir_ + "/" + kKeyFileName;
}

Result<crypto::Bytes> FileKeyStore::Load() {
  std::string path = Path();
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link, and O_NONBLOCK keeps a
  // FIFO from blocking here before the S_ISREG test can refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // LoadKey makes a new key for this tag alone, so other failures stay untagged; tagging them
    // would replace an existing key.
    if (errno == ENOENT) return Error("device key not found").WithTag(kKeyNotFound);
    return Errorf("无法读取设备密钥文件：%w", SystemError(errno, "open " + path));
  }
  FileCloser closer(fd);
  struct stat st {};
  // Checks the open descriptor, not the path, so the file examined is the file read below. For the
  // mode, 0600 & 077 is 0 and passes, while 0640 leaves 040 and is refused.
  if (::fstat(fd, &st) != 0) {
    return Errorf("无法读取设备密钥文件：%w", SystemError(errno, "stat " + path));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Errorf("设备密钥文件的所有者或权限不安全（须为当前用户所有，仅本人可读写）：%s", path);
  }
  if (st.st_size == 0) return Errorf("设备密钥文件已损坏：%s", path);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxKeyFile) {
    return Errorf("无法读取设备密钥：长度异常（%d 字节）", static_cast<std::int64_t>(st.st_size));
  }
  crypto::Bytes data(kMaxKeyFile + 1);
  std::size_t total = 0;
  while (total < data.size()) {
    ssize_t n = ::read(fd, data.data() + total, data.size() - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      crypto::Wipe(data);
      return Errorf("无法读取设备密钥文件：%w", SystemError(errno, "read " + path));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  // The size was not zero at fstat, but the file may have been truncated before the read.
  if (total == 0) return Errorf("设备密钥文件已损坏：%s", path);
  crypto::Bytes seed(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(total));
  crypto::Wipe(data);
  return seed;
}

Result<void> FileKeyStore::Save(crypto::ByteView seed) {
  if (seed.empty()) return Error("设备密钥为空");
  if (auto made = MakeDirs(dir_); !made) return made.error();
  return writeFileAtomic(dir_, kKeyFileName, seed);
}

}  // namespace tovix::host
