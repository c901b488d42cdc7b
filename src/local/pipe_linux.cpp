/*
 * Sets up both ends of the per-user control socket. currentPipe derives the path from RuntimeDir,
 * ListenUnix clears away a dead socket file before it binds a new one, and DialUnix connects to it
 * under a timeout. Accept and DialUnix each compare the peer's user ID with their own before
 * handing out a Conn. A Listener remembers the device and inode of its file so that Close removes
 * no other, and an eventfd lets Close wake a blocked Accept.
 */
#include "local/pipe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/scope_exit.h"

namespace tovix::local {
namespace {

// The path must be shorter than sun_path, 108 bytes on Linux, so that at least one zero byte of
// the cleared structure is left to end it.
Result<sockaddr_un> AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Errorf("本机控制通道路径无效：%s", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Checks that `dir` is a real directory of `uid` that nobody else may enter.
Result<void> CheckPrivateDir(const std::string& dir, uid_t uid) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link put at this name in the shared /tmp fails the
  // directory test.
  if (lstat(dir.c_str(), &st) < 0) return Errorf("本机控制通道目录不可用：%w", SystemError(errno, "lstat " + dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 0777) != 0700) {
    return Errorf("本机控制通道目录不安全（须为本用户所有且权限 0700）：%s", dir);
  }
  return Ok();
}

// Connects `fd` (non-blocking) to `addr`, retrying while the server's queue is full, until
// `ctx` ends.
Result<void> ConnectUntil(const Context& ctx, int fd, const sockaddr_un& addr) {
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Ok();
    const int e = errno;
    if (e == EINTR) continue;
    // Linux reports a full queue on a Unix socket this way. No connection is under way then, so
    // poll would have nothing to wait for and connect must be called again.
    if (e == EAGAIN) {
      // The server's queue is full: it may make room soon.
      if (ctx.wait_for(std::chrono::milliseconds(10))) return *ctx.err();
      continue;
    }
    if (e != EINPROGRESS) return SystemError(e, "connect");
    pollfd pfd{fd, POLLOUT, 0};
    while (!ctx.is_done()) {
      // Short waits, so that the end of `ctx` is noticed within about 50 ms.
      const int n = poll(&pfd, 1, 50);
      if (n < 0 && errno != EINTR) return SystemError(errno, "poll");
      if (n > 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // poll says only that the attempt is over; SO_ERROR tells whether it succeeded.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) return SystemError(soerr, "connect");
        return Ok();
      }
    }
    return *ctx.err();
  }
}

// Whether a server answers on the socket file `path`.
bool Answers(const sockaddr_un& addr) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;  // cannot tell: do not remove anything
  // A full queue also means that a server is there. A socket file nobody listens on refuses the
  // connection, which gives false.
  const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
                       errno == EAGAIN || errno == EINPROGRESS;
  close(fd);
  return answers;
}

// Removes a socket file at `path` that no server answers on any more.
Result<void> RemoveStale(const std::string& path, const sockaddr_un& addr) {
  struct stat st{};
  if (lstat(path.c_str(), &st) < 0) {
    // No file is the usual case after a clean shutdown.
    if (errno == ENOENT) return Ok();
    return Errorf("本机控制通道不可用：%w", SystemError(errno, "lstat " + path));
  }
  // Only sockets are ever removed; any other kind of file at this path stops the start.
  if (!S_ISSOCK(st.st_mode)) return Errorf("本机控制通道路径已被其他文件占用：%s", path);
  if (Answers(addr)) return Error("本机控制通道已被另一个正在运行的 App 使用");
  // ENOENT means that the file went away after the check, which is just as good.
  if (unlink(path.c_str()) < 0 && errno != ENOENT) {
    return Errorf("无法移除失效的本机控制通道：%w", SystemError(errno, "unlink " + path));
  }
  return Ok();
}

}  // namespace

Result<std::string> RuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An empty or relative value is treated as unset.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const uid_t uid = geteuid();
  std::string dir = "/tmp/tovix-" + std::to_string(uid);
  // An existing directory is accepted here because the check below judges it, whoever made it.
  if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
    return Errorf("无法创建本机控制通道目录：%w", SystemError(errno, "mkdir " + dir));
  }
  if (auto checked = CheckPrivateDir(dir, uid); !checked) return checked.error();
  return dir;
}

Result<PipeName> currentPipe() {
  auto dir = RuntimeDir();
  if (!dir) return dir.error();
  PipeName name;
  name.sid = std::to_string(geteuid());
  // User 1000 with /run/user/1000 as the runtime directory gets /run/user/1000/tovix-v1-1000.
  name.path = *dir + "/" + std::string(kSocketPrefix) + name.sid;
  return name;
}

Listener::Listener(int fd, int wake_fd, std::string path, dev_t dev, ino_t ino)
    : fd_(fd), wake_fd_(wake_fd), path_(std::move(path)), dev_(dev), ino_(ino) {}

// Closes the descriptors that Accept polls, so Accept must have returned before this runs.
Listener::~Listener() {
  Close();
  close(fd_);
  close(wake_fd_);
}

Result<std::unique_ptr<Conn>> Listener::Accept() {
  const uid_t self = geteuid();
  for (;;) {
    if (closed_.load()) return Error("本机控制通道已关闭");
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Waits without a timeout; only a connection, a signal or Close ends it. The eventfd is never
    // read back, so it stays signalled for good.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno, "poll");
    }
    if (fds[1].revents != 0 || closed_.load()) return Error("本机控制通道已关闭");
    // The listening socket is non-blocking, so a client that left after poll gives EAGAIN instead
    // of a hang. Adopt makes the new socket non-blocking as well.
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors and the like: let the connections in service finish.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The waiting connection keeps poll ready, so without this pause the loop would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return SystemError(errno, "accept");
    }
    auto conn = Conn::Adopt(fd);
    // Adopt has already closed the descriptor; one failed connection does not stop the listener.
    if (!conn) continue;
    auto peer = (*conn)->PeerUid();
    if (!peer || *peer != self) continue;  // another user: closed by the destructor
    return conn;
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = write(wake_fd_, &one, sizeof one);
  // Remove the file only while it is still ours: a newer App may have replaced it.
  struct stat st{};
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    unlink(path_.c_str());
  }
}

Result<std::unique_ptr<Listener>> ListenLocal() {
  auto name = currentPipe();
  if (!name) return name.error();
  return ListenUnix(name->path);
}

Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path) {
  auto addr = AddressOf(path);
  if (!addr) return addr.error();
  // bind fails when the path exists, so a leftover file has to go first.
  if (auto removed = RemoveStale(path, *addr); !removed) return removed.error();
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SystemError(errno, "socket");
  // Closes the socket on each early return until the Listener takes it over.
  auto close_fd = ScopeExit([fd] { close(fd); });
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) < 0) {
    return Errorf("无法创建本机控制通道：%w", SystemError(errno, "bind " + path));
  }
  struct stat st{};
  // The mode is set before listen, so nobody can connect while the file still has the wider
  // default mode. The lstat notes the identity that Close compares later.
  if (chmod(path.c_str(), 0600) < 0 || lstat(path.c_str(), &st) < 0 || listen(fd, 64) < 0) {
    // Saved because unlink may overwrite errno.
    const int e = errno;
    // Closing a bound socket leaves its file behind, so it is removed here.
    unlink(path.c_str());
    return Errorf("无法创建本机控制通道：%w", SystemError(e, "listen " + path));
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    unlink(path.c_str());
    return SystemError(e, "eventfd");
  }
  close_fd.release();
  return std::unique_ptr<Listener>(new Listener(fd, wake, path, st.st_dev, st.st_ino));
}

Result<std::unique_ptr<Conn>> DialLocal(const Context& ctx) {
  auto name = currentPipe();
  if (!name) return name.error();
  return DialUnix(ctx, name->path);
}

Result<std::unique_ptr<Conn>> DialUnix(const Context& ctx, const std::string& path) {
  auto addr = AddressOf(path);
  if (!addr) return addr.error();
  // Whichever comes first ends the attempt: the caller's context or kDialTimeout.
  auto [dial_ctx, cancel] = WithTimeout(ctx, kDialTimeout);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SystemError(errno, "socket");
  if (auto connected = ConnectUntil(dial_ctx, fd, *addr); !connected) {
    close(fd);
    cancel();
    return connected.error();
  }
  // The timeout covers connecting only, not the use of the connection.
  cancel();
  auto conn = Conn::Adopt(fd);
  if (!conn) return conn.error();
  auto peer = (*conn)->PeerUid();
  if (!peer) return peer.error();
  // Refused before a byte is sent, so no request reaches another user's process.
  if (*peer != geteuid()) return Error("本机控制通道的服务端属于其他用户，已拒绝连接");
  return conn;
}

}  // namespace tovix::local
