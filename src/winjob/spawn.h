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

// Starts the child; it leads a new session whose process group id is its pid, with every
// signal disposition at its default and no signal blocked. A failure to change into the
// directory or to execute the program is returned as a system error with its errno, and
// then no process was started.
Result<pid_t> Spawn(const SpawnSpec& launch);

// Sends `signal` to the child's whole process group.
void SignalGroup(pid_t leader, int signal);

// Kills every process of the child's session: its process group, and the groups that
// processes of the session made for themselves (job control in a shell puts each
// background job in its own group). Only while the leader is not reaped, so that its id
// cannot belong to anyone else.
void KillSession(pid_t leader);

// The exit code of a wait status: the exit status, or 128 + the signal that ended it.
int ExitCodeOf(int status);

}  // namespace tovix::winjob
