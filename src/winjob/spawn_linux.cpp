#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "winjob/spawn.h"

extern char** environ;

namespace tovix::winjob {
namespace {

// Descriptors are moved above this number before they are mapped, so that mapping one
// child descriptor can never overwrite the source of another.
constexpr int kFirstHighDescriptor = 64;

// Owns the posix_spawn attribute and file-action objects.
struct SpawnObjects {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnObjects() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnObjects() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnObjects(const SpawnObjects&) = delete;
  SpawnObjects& operator=(const SpawnObjects&) = delete;
};

// Copies of descriptors made above kFirstHighDescriptor, closed on destruction.
struct HighCopies {
  std::vector<int> fds;
  ~HighCopies() {
    for (int fd : fds) ::close(fd);
  }
};

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item = *entry;
    std::string_view name = item.substr(0, item.find('='));
    bool replaced = false;
    for (const std::string& override_entry : overrides) {
      if (std::string_view(override_entry).substr(0, override_entry.find('=')) == name) {
        replaced = true;
      }
    }
    if (!replaced) env.emplace_back(item);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Spawned> Spawn(const SpawnSpec& launch) {
  if (launch.args.empty()) return Error("no program to start");
  SpawnObjects objects;
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&objects.attr, &defaults);
  posix_spawnattr_setsigmask(&objects.attr, &no_signals);
  posix_spawnattr_setflags(&objects.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  int highest_child_fd = 2;
  if (!launch.terminal.empty()) {
    // Opened after the new session is made, so the terminal becomes its controlling one.
    posix_spawn_file_actions_addopen(&objects.actions, 0, launch.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&objects.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&objects.actions, 0, 2);
  }
  HighCopies copies;
  for (const auto& [child_fd, parent_fd] : launch.fds) {
    int high = ::fcntl(parent_fd, F_DUPFD_CLOEXEC, kFirstHighDescriptor);
    if (high < 0) return SystemError(errno, "dup");
    copies.fds.push_back(high);
    posix_spawn_file_actions_adddup2(&objects.actions, high, child_fd);
    if (child_fd > highest_child_fd) highest_child_fd = child_fd;
  }
  if (!launch.dir.empty())
    posix_spawn_file_actions_addchdir_np(&objects.actions, launch.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&objects.actions, highest_child_fd + 1);

  std::vector<std::string> args = launch.args;
  std::vector<std::string> env = ChildEnvironment(launch.env);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, launch.args[0].c_str(), &objects.actions, &objects.attr, argv.data(),
                         envp.data());
  if (rc != 0) return SystemError(rc, "start " + launch.args[0]);
  Result<OrphanGuard> guard = OrphanGuard::Start(pid);
  if (!guard) {
    KillSession(pid);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return guard.error();
  }
  return Spawned{.pid = pid, .guard = std::move(*guard)};
}

namespace {

// Everything below runs in the guard process too (a child forked from this multi-threaded
// process), so it makes system calls only: no allocation, no stdio, no locks.

// The pid named by a /proc entry; -1 when the name is not a pid.
pid_t ParsePid(const char* name) {
  long value = 0;
  int digits = 0;
  for (; name[digits] != '\0'; ++digits) {
    if (name[digits] < '0' || name[digits] > '9' || digits == 10) return -1;
    value = value * 10 + (name[digits] - '0');
  }
  return digits > 0 && value > 0 && value <= INT32_MAX ? static_cast<pid_t>(value) : -1;
}

// Parses " <number>" at `p`, moving past it; false when there is none.
bool ParseField(const char*& p, const char* end, long& value) {
  if (p == end || *p != ' ') return false;
  ++p;
  bool negative = p != end && *p == '-';
  if (negative) ++p;
  int digits = 0;
  value = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) {
    if (++digits > 10) return false;
    value = value * 10 + (*p - '0');
  }
  if (negative) value = -value;
  return digits > 0;
}

// The session id of the live process whose /proc entry is `name` (below the descriptor
// `proc`); -1 when it is gone or has already ended (a zombie).
pid_t SessionOf(int proc, const char* name) {
  char path[32];
  std::size_t length = std::strlen(name);
  if (length > 10) return -1;
  std::memcpy(path, name, length);
  std::memcpy(path + length, "/stat", sizeof "/stat");
  int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The fields up to the session fit easily: the name in parentheses is at most 16 bytes.
  char buffer[512];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;
  // "pid (comm) state ppid pgrp session ...": comm may hold spaces and parentheses, so the
  // fields are counted from the last ')'.
  const char* end = buffer + n;
  const char* p = end;
  while (p != buffer && p[-1] != ')') --p;
  if (p == buffer || end - p < 2 || p[0] != ' ') return -1;
  char state = p[1];
  if (state == 'Z' || state == 'X') return -1;
  p += 2;
  long parent = 0, group = 0, session = 0;
  if (!ParseField(p, end, parent) || !ParseField(p, end, group) || !ParseField(p, end, session) ||
      p == end || *p != ' ') {
    return -1;
  }
  return static_cast<pid_t>(session);
}

// A cheap first look before /proc/<pid>/stat is read: getsid is one system call where the
// stat file costs an open, the kernel formatting some fifty fields, a read and a close, for
// every process on the machine. False only when `pid` is certainly not in session `sid`
// (gone, or in another session); a refusal of getsid leaves the decision to the stat file.
bool MaybeInSession(pid_t pid, pid_t sid) {
  pid_t found = ::getsid(pid);
  if (found >= 0) return found == sid;
  return errno != ESRCH;
}

// Kills the members of session `sid` found in one pass over /proc; returns how many.
int KillSessionMembers(pid_t sid) {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  int killed = 0;
  alignas(struct dirent64) char buffer[4096];
  for (;;) {
    ssize_t n = ::getdents64(proc, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      if (entry->d_reclen == 0) break;
      at += entry->d_reclen;
      pid_t pid = ParsePid(entry->d_name);
      if (pid <= 0 || pid == sid || !MaybeInSession(pid, sid)) continue;
      if (SessionOf(proc, entry->d_name) != sid) continue;
      // Pin the process, then check again that it is the one we saw, so that a pid reused
      // in between is never signalled.
      int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd < 0) continue;
      if (SessionOf(proc, entry->d_name) == sid &&
          ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
        ++killed;
      }
      ::close(pidfd);
    }
  }
  ::close(proc);
  return killed;
}

}  // namespace

void KillSession(pid_t leader) {
  if (leader <= 0) return;
  SignalGroup(leader, SIGKILL);
  ::kill(leader, SIGKILL);
  // A process that forks while a pass runs may be missed by it; its parent is killed in
  // that pass, so the next one finds the rest. Killed processes fork no more.
  for (int pass = 0; pass < 16 && KillSessionMembers(leader) > 0; ++pass) {
  }
}

void SignalGroup(pid_t leader, int signal) {
  if (leader > 0) ::kill(-leader, signal);
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 126;
}

}  // namespace tovix::winjob
