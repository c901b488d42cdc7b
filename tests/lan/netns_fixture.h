// Network namespaces private to one test process, named "tvx<pid>-<which>" so that test
// processes running side by side never meet. Tests build their topology with `ip` commands
// and run socket work inside a namespace with InNamespace; a socket keeps its namespace
// afterwards, so everything after its creation may happen on any thread.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <utility>

namespace tovix::lan::testing {

inline std::string Namespace(char which) {
  return "tvx" + std::to_string(getpid()) + "-" + std::string(1, which);
}

// Runs a shell command quietly; true when it succeeded.
inline bool Sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `fn` on a new thread inside namespace `which`; threads it starts stay there too.
template <typename Fn>
auto InNamespace(char which, Fn fn) {
  return std::async(std::launch::async, [which, fn = std::move(fn)]() mutable {
    const std::string path = "/var/run/netns/" + Namespace(which);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) std::abort();
    close(fd);
    return fn();
  });
}

// Deletes this process's namespaces named by `which` (missing ones are ignored).
inline void RemoveNamespaces(std::string_view which) {
  for (char name : which) Sh("ip netns del " + Namespace(name));
}

// Joins namespaces a (10.77.0.1, "va") and b (10.77.0.2, "vb"), both already made, by a
// veth pair, with every link up. False when a step failed.
inline bool LinkNamespaces() {
  const std::string a = Namespace('a'), b = Namespace('b');
  return Sh("ip -n " + a + " link add va type veth peer name vb netns " + b) &&
         Sh("ip -n " + a + " addr add 10.77.0.1/24 dev va") &&
         Sh("ip -n " + b + " addr add 10.77.0.2/24 dev vb") &&
         Sh("ip -n " + a + " link set va up") && Sh("ip -n " + a + " link set lo up") &&
         Sh("ip -n " + b + " link set vb up") && Sh("ip -n " + b + " link set lo up");
}

// Namespaces a and b of this process, joined as LinkNamespaces does.
struct LinkedPair {
  std::string skip;     // why the test cannot run here; empty when the namespaces were made
  bool made = false;    // namespace a exists (remove both at the end)
  bool linked = false;  // both exist and are joined
};

inline LinkedPair MakeLinkedPair() {
  LinkedPair pair;
  if (geteuid() != 0) {
    pair.skip = "needs root to make network namespaces";
  } else if (!Sh("ip netns add " + Namespace('a'))) {
    pair.skip = "this machine cannot make network namespaces (ip netns add failed)";
  } else {
    pair.made = true;
    pair.linked = Sh("ip netns add " + Namespace('b')) && LinkNamespaces();
  }
  return pair;
}

}  // namespace tovix::lan::testing
