// What is left of this process's children after jobs ended: job processes must be gone.
// One guard (a sleeping child holding a single descriptor, its socket) serves every job and
// stays for the next one.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tovix::winjob::testing {

struct Child {
  pid_t pid = -1;
  char state = 0;
  int descriptors = -1;
};

inline std::vector<Child> Children() {
  namespace fs = std::filesystem;
  std::vector<Child> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line)) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    Child child{.pid = pid};
    pid_t parent = 0;
    if (!(fields >> child.state >> parent) || parent != ::getpid()) continue;
    std::error_code error;
    child.descriptors = static_cast<int>(
        std::distance(fs::directory_iterator(entry.path() / "fd", error), fs::directory_iterator()));
    children.push_back(child);
  }
  return children;
}

// True once (within 10 s) every child other than `except` is a guard, and there is at most
// one of those.
inline bool OnlyTheGuardLeft(pid_t except = -1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    int guards = 0;
    bool other = false;
    for (const Child& child : Children()) {
      if (child.pid == except) continue;
      if (child.state == 'S' && child.descriptors == 1) {
        ++guards;
      } else {
        other = true;
      }
    }
    if (!other && guards <= 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace tovix::winjob::testing
