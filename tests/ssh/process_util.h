// Running peer programs (ssh, sshd, python3) from the interop tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ssh/stream_posix.h"

extern char** environ;

namespace tovix::ssh::testing {

struct ProcessResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

inline std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A child process with stdout and stderr captured to a file; killed (by its pid) when
// the handle goes away.
class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::string> extra_env,
          const std::string& log_path) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (auto& e : extra_env) env.push_back(e);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    auto args = CStrings(argv);
    auto envp = CStrings(env);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Wait();
    }
  }
  bool started() const { return pid_ > 0; }
  // Waits for the exit and returns the exit code (-1 when killed by a signal).
  int Wait() {
    if (pid_ <= 0) return exit_code_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::string& text, int mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

// Runs a program to its end with a time bound (the child is killed after `limit`).
inline ProcessResult RunProgram(std::vector<std::string> argv, std::vector<std::string> extra_env,
                                const std::string& log_path,
                                std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::vector<std::string> wrapped = {"/usr/bin/timeout", "-k", "2", std::to_string(limit.count())};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  Process p(std::move(wrapped), std::move(extra_env), log_path);
  ProcessResult r;
  r.exit_code = p.Wait();
  r.output = ReadFile(log_path);
  return r;
}

// A fresh directory under /tmp, removed by the destructor.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tovix-ssh-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Waits until something listens on 127.0.0.1:port (bounded), true when it does.
inline bool WaitForPort(std::uint16_t port, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (DialTcp("127.0.0.1", port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A free TCP port on 127.0.0.1 (released again, so a child can bind it).
inline std::uint16_t FreePort() {
  auto l = TcpListener::Listen("127.0.0.1", 0);
  return l ? (*l)->port() : 0;
}

}  // namespace tovix::ssh::testing
