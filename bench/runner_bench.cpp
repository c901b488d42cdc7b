// The job runner against a plain posix_spawn + waitpid of the same shell invocation: the
// time from Run of a "run" job with text `true` to its return, and the output throughput of
// `head -c BYTES /dev/zero` into writers that discard it.
//
// The reference starts the shell exactly as the runner does (bash --noprofile --norc
// /dev/fd/3, the script in a pipe on descriptor 3, an empty pipe as standard input, a new
// session) and reads its standard output into a buffer in the calling thread.
//
// Usage: runner_bench <spawn runs> <output bytes>
// Prints "runner-spawn-ms", "reference-spawn-ms" (medians), "runner-spawn-cpu-ms" and
// "reference-spawn-cpu-ms" (processor time per start, mean), "runner-output-mbps" and
// "reference-output-mbps" (best of three), one figure a line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "protocol/job.h"
#include "protocol/stream.h"
#include "winjob/runner.h"

using namespace tovix;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr const char* kDir = "/";
// The reference reads as much as a default pipe holds at once.
constexpr std::size_t kReferenceReadBuffer = 64 * 1024;

class NullWriter final : public protocol::Writer {
 public:
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    bytes += data.size();
    return data.size();
  }
  std::uint64_t bytes = 0;
};

struct RunOutcome {
  bool ok = false;
  std::uint64_t bytes = 0;
};

RunOutcome RunnerRun(const std::string& text) {
  protocol::Job job;
  job.kind = std::string(protocol::kKindRun);
  job.dir = kDir;
  job.text = text;
  NullWriter out;
  NullWriter err;
  protocol::Result result = winjob::Runner{}.Run(Background(), job, out, err);
  if (result.code != 0) {
    std::fprintf(stderr, "runner: exit %u %s\n", result.code, result.error.c_str());
    return {};
  }
  return {true, out.bytes};
}

// A pipe whose read end yields `text` and then the end of input (both ends close-on-exec).
bool FilledPipe(const std::string& text, int& read_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  read_end = fds[0];
  return true;
}

RunOutcome ReferenceRun(const std::string& shell, const std::string& text) {
  int script = -1;
  int input = -1;
  int out[2];
  if (!FilledPipe(text, script)) return {};
  if (!FilledPipe("", input) || ::pipe2(out, O_CLOEXEC) != 0) return {};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // Every source descriptor is above 2, so mapping 0, 1 and 2 first cannot overwrite one;
  // descriptor 3 is mapped last.
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, script, winjob::kScriptDescriptor);
  posix_spawn_file_actions_addchdir_np(&actions, kDir);
  std::vector<std::string> args = winjob::scriptArgs(shell);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(script);
  ::close(input);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    std::fprintf(stderr, "posix_spawn: %d\n", rc);
    return {};
  }

  static std::vector<char> buffer(kReferenceReadBuffer);
  RunOutcome outcome;
  for (;;) {
    ssize_t n = ::read(out[0], buffer.data(), buffer.size());
    if (n > 0) {
      outcome.bytes += static_cast<std::uint64_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

// Processor time (user and system) of this process and its reaped children, in ms.
double CpuMilliseconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    for (const timeval& t : {usage.ru_utime, usage.ru_stime}) {
      total += static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    }
  }
  return total;
}

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: runner_bench RUNS BYTES\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const std::uint64_t bytes = std::strtoull(argv[2], nullptr, 10);
  if (runs < 1 || bytes == 0) return 2;
  const std::string shell = winjob::scriptShell();

  // Spawn time: runs alternate between the two sides so that drift in the machine's load
  // hits both alike; the first few warm the page cache and are not counted.
  // Processor time per start (this process, its threads and every reaped child) is
  // summed too: it depends far less on the machine's load than the wall time.
  std::vector<double> ours;
  std::vector<double> reference;
  double ours_cpu = 0;
  double reference_cpu = 0;
  for (int i = -3; i < runs; ++i) {
    const double cpu_start = CpuMilliseconds();
    auto start = Clock::now();
    if (!RunnerRun("true").ok) return 1;
    auto middle = Clock::now();
    const double cpu_middle = CpuMilliseconds();
    if (!ReferenceRun(shell, "true").ok) return 1;
    auto end = Clock::now();
    const double cpu_end = CpuMilliseconds();
    if (i < 0) continue;
    ours.push_back(Milliseconds(middle - start));
    reference.push_back(Milliseconds(end - middle));
    ours_cpu += cpu_middle - cpu_start;
    reference_cpu += cpu_end - cpu_middle;
  }

  // Output throughput: best of three for each side.
  const std::string bulk = "head -c " + std::to_string(bytes) + " /dev/zero";
  double ours_rate = 0;
  double reference_rate = 0;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    RunOutcome mine = RunnerRun(bulk);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!mine.ok || mine.bytes != bytes) {
      std::fprintf(stderr, "runner: %llu of %llu bytes\n",
                   static_cast<unsigned long long>(mine.bytes),
                   static_cast<unsigned long long>(bytes));
      return 1;
    }
    ours_rate = std::max(ours_rate, static_cast<double>(bytes) / 1e6 / seconds);

    start = Clock::now();
    RunOutcome plain = ReferenceRun(shell, bulk);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!plain.ok || plain.bytes != bytes) {
      std::fprintf(stderr, "reference: %llu of %llu bytes\n",
                   static_cast<unsigned long long>(plain.bytes),
                   static_cast<unsigned long long>(bytes));
      return 1;
    }
    reference_rate = std::max(reference_rate, static_cast<double>(bytes) / 1e6 / seconds);
  }

  std::printf("runner-spawn-ms %.3f\n", Median(ours));
  std::printf("reference-spawn-ms %.3f\n", Median(reference));
  std::printf("runner-spawn-cpu-ms %.3f\n", ours_cpu / runs);
  std::printf("reference-spawn-cpu-ms %.3f\n", reference_cpu / runs);
  std::printf("runner-output-mbps %.1f\n", ours_rate);
  std::printf("reference-output-mbps %.1f\n", reference_rate);
  return 0;
}
