// Where the runner finds its programs and the user's home directory on Linux.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "winjob/runner.h"

namespace tovix::winjob {
namespace {

// Symbolic links are followed. The regular-file test is needed because access with X_OK also
// succeeds on a directory that may be searched.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// No execute permission is asked for, since the script is passed to node as an argument.
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Works on the text alone: "/usr/bin/node" gives "/usr/bin", "/node" gives "/", and a name without
// a slash gives "".
std::string Parent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Tries the PATH entries from left to right and returns the first match, or "" when there is none.
std::string absoluteOnPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return "";
  const char* search = std::getenv("PATH");
  if (search == nullptr) return "";
  std::string_view rest = search;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty or relative entry would give a path relative to the working directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    // This test must come before the step below: npos + 1 wraps to 0, so the last entry would be
    // searched forever.
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

std::vector<std::string> findCodex() {
  if (std::string codex = absoluteOnPath("codex"); !codex.empty()) return {codex};
  // npm's global layout: <prefix>/bin/node and <prefix>/lib/node_modules/<package>.
  std::string node = absoluteOnPath("node");
  if (node.empty()) return {};
  // "/usr/local/bin/node" gives the prefix "/usr/local". "/bin/node" gives "/", which is dropped
  // below so that the script path does not start with two slashes.
  std::string prefix = Parent(Parent(node));
  if (prefix.empty()) return {};
  std::string script =
      (prefix == "/" ? "" : prefix) + "/lib/node_modules/@openai/codex/bin/codex.js";
  if (!IsFile(script)) return {};
  return {node, script};
}

std::string scriptShell() {
  return IsExecutableFile("/bin/bash") ? "/bin/bash" : "/bin/sh";
}

// The shell reads the script from the descriptor runProcess sets up, which leaves standard input
// free for the job's own input.
std::vector<std::string> scriptArgs(const std::string& shell) {
  std::string script = "/dev/fd/" + std::to_string(kScriptDescriptor);
  if (shell.size() >= 5 && shell.substr(shell.size() - 5) == "/bash") {
    return {shell, "--noprofile", "--norc", script};
  }
  return {shell, script};
}

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  // The entry's strings live in this buffer, so pw_dir is copied into the returned string before
  // the buffer goes away.
  std::string buffer(16384, '\0');
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

}  // namespace tovix::winjob
