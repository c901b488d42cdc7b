// Where the local control socket lives and how both ends reach it.
//
// Every user has a socket of their own, "tovix-v1-" followed by the effective user ID, in
// the user's runtime directory: $XDG_RUNTIME_DIR when set, else /tmp/tovix-<uid>, created
// with mode 0700 and checked (a real directory, owned by the user, mode 0700) before use.
// Both ends check who is at the other end: the server closes at once every connection of
// another user, and the client refuses a server of another user.
//
// Threads: a Listener's Accept runs on one thread; Close may be called from any thread
// and ends a blocked Accept.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "local/conn.h"

namespace tovix::local {

inline constexpr std::string_view kSocketPrefix = "tovix-v1-";
// A client gives up connecting after this long.
inline constexpr std::chrono::seconds kDialTimeout{2};

struct PipeName {
  std::string path;  // the socket's file name
  std::string sid;   // the user's identity as text (the effective user ID)
};

// The runtime directory by the rule above, created when it is the fallback.
Result<std::string> RuntimeDir();

// The socket of the current user.
Result<PipeName> currentPipe();

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection of this user; connections of other users are closed
  // at once and skipped. Fails once Close was called.
  Result<std::unique_ptr<Conn>> Accept();
  // Stops listening, ends a blocked Accept and removes the socket file while it is still
  // the one this listener made. Idempotent.
  void Close();
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path);
  Listener(int fd, int wake_fd, std::string path, dev_t dev, ino_t ino);

  const int fd_;
  const int wake_fd_;
  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
  std::atomic<bool> closed_{false};
};

// Listens on the current user's socket (currentPipe). A socket file left by an App that
// is gone is replaced; one that still answers is not, and that is an error.
Result<std::unique_ptr<Listener>> ListenLocal();
// The same on a socket file of the caller's choice.
Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path);

// Connects to the current user's socket, giving up after kDialTimeout or when `ctx` ends.
Result<std::unique_ptr<Conn>> DialLocal(const Context& ctx);
// The same for a socket file of the caller's choice.
Result<std::unique_ptr<Conn>> DialUnix(const Context& ctx, const std::string& path);

}  // namespace tovix::local
