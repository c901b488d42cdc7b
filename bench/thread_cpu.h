// Per-thread CPU time of this process from /proc, for the benchmarks' profile lines: which
// named threads (NameThisThread) spent how many CPU seconds during a run. Header-only;
// the functions read /proc and keep no state.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tovix::bench {

// The contents of a small /proc file; empty when it is gone (a thread that just ended).
inline std::string ReadProcFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  const ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// utime + stime of a stat file, in clock ticks.
inline std::uint64_t TicksOfStat(const std::string& path) {
  const std::string text = ReadProcFile(path);
  const std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 > text.size()) return 0;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  // Fields after the name start at field 3 (state); utime is 14, stime 15.
  for (int index = 3; index <= 15 && (fields >> field); ++index) {
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return utime + stime;
}

// A thread's name ("comm") under /proc/self/task/<tid>.
inline std::string ThreadName(const std::string& task_dir) {
  std::string name = ReadProcFile(task_dir + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name.empty() ? "?" : name;
}

// Nanoseconds a thread ran on a core (first field of its schedstat file).
inline std::uint64_t RunNanos(const std::string& task_dir) {
  std::istringstream in(ReadProcFile(task_dir + "/schedstat"));
  std::uint64_t running = 0;
  in >> running;
  return running;
}

// CPU nanoseconds of every live thread of this process, by thread id, with its name.
struct ThreadCpu {
  std::string name;
  std::uint64_t nanos = 0;
};
inline std::map<int, ThreadCpu> SampleThreads() {
  std::map<int, ThreadCpu> threads;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    threads[std::atoi(entry->d_name)] = ThreadCpu{ThreadName(base), RunNanos(base)};
  }
  closedir(dir);
  return threads;
}

// "name 1.23s name 0.45s ...": CPU seconds summed over equally named threads, largest first,
// those under 0.01 s left out.
inline std::string FormatProfile(const std::map<std::string, double>& seconds_by_name) {
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [name, seconds] : seconds_by_name) order.emplace_back(seconds, name);
  std::sort(order.rbegin(), order.rend());
  std::string out;
  for (const auto& [seconds, name] : order) {
    if (seconds < 0.01) break;
    char figure[32];
    std::snprintf(figure, sizeof figure, " %.2fs", seconds);
    out += (out.empty() ? "" : " ") + name + figure;
  }
  return out;
}

// The CPU seconds each named thread spent between two samples; a thread first seen in
// `after` counts from zero.
inline std::map<std::string, double> ProfileBetween(const std::map<int, ThreadCpu>& before,
                                                    const std::map<int, ThreadCpu>& after) {
  std::map<std::string, double> by_name;
  for (const auto& [tid, thread] : after) {
    const auto earlier = before.find(tid);
    const std::uint64_t start = earlier == before.end() ? 0 : earlier->second.nanos;
    by_name[thread.name] += static_cast<double>(thread.nanos - std::min(start, thread.nanos)) / 1e9;
  }
  return by_name;
}

}  // namespace tovix::bench
