// Starting a child process in its own session (and so its own process group), with exactly
// the descriptors it is given. Shared by the job runner and the terminal sessions.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tovix::winjob {

struct SpawnSpec {
  // args[0] is the program's absolute path.
  std::vector<std::string> args;
  // Working directory of the child.
  std::string dir;
  // Descriptors of the child: {child descriptor, descriptor in this process}. Every other
  // descriptor is closed in the child.
  std::vector<std::pair<int, int>> fds;
  // When not empty: a terminal device opened as the child's standard input, output and
  // error and made its controlling terminal (then `fds` must not name 0, 1 or 2).
  std::string terminal;
  // Variables set in the child's environment on top of this process's ("NAME=value").
  std::vector<std::string> env;
};

// Ends a child's whole session if this process dies (even by SIGKILL) before it ended the
// session itself. One small process, forked once, watches every guarded session: it is told
// each leader when its session starts and again when this process has ended it, and when
// its socket to this process reaches the end of the stream without the second message (this
// process is gone), it kills that session.
class OrphanGuard {
 public:
  OrphanGuard() = default;
  OrphanGuard(OrphanGuard&& other) noexcept;
  OrphanGuard& operator=(OrphanGuard&& other) noexcept;
  OrphanGuard(const OrphanGuard&) = delete;
  OrphanGuard& operator=(const OrphanGuard&) = delete;
  ~OrphanGuard() { (void)Release(); }

  // Guards the session led by `leader`, which must not be reaped yet.
  static Result<OrphanGuard> Start(pid_t leader);

  // This process has ended the session: the guard forgets it. Call it before the leader is
  // reaped, so that the guard can never signal an id that was given to another process.
  // True when the guard was told; false when there was no guard (any more) for this
  // session or the guard had died (a new one is then started for the other sessions).
  bool Release();

 private:
  explicit OrphanGuard(pid_t leader) : leader_(leader) {}

  pid_t leader_ = -1;
};

// A started child and the guard of its session.
struct Spawned {
  pid_t pid = -1;
  OrphanGuard guard;
};

// Starts the child; it leads a new session whose process group id is its pid, with every
// signal disposition at its default and no signal blocked. Its session is guarded against
// the death of this process (OrphanGuard). A failure to change into the directory or to
// execute the program is returned as a system error with its errno, and then no process
// was started. When the guard cannot be started, the child is killed, reaped and an error
// returned.
Result<Spawned> Spawn(const SpawnSpec& launch);

// Sends `signal` to the child's whole process group.
void SignalGroup(pid_t leader, int signal);

// Kills every process of the child's session: its process group, and the groups that
// processes of the session made for themselves (job control in a shell puts each
// background job in its own group). Only while the leader is not reaped, so that its id
// cannot belong to anyone else. It makes system calls only (no allocation, no locks), so a
// child forked from this multi-threaded process may call it.
void KillSession(pid_t leader);

// The exit code of a wait status: the exit status, or 128 + the signal that ended it.
int ExitCodeOf(int status);

}  // namespace tovix::winjob
