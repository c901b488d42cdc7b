// Stands in for the host in the tests that SIGKILL it while a job runs: runs one "run" job,
// or types one line into a terminal session, and copies the output to its standard output.
// Usage: winjob_orphan_helper run|run-second|guard-died|pty <directory> <text>
// "run-second" runs `true` first, so that the job's session is told to a guard that was
// already running. "guard-died" starts the job, kills the guard while the job runs, runs
// `true` (which starts a new guard) and only then copies the job's output so far.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "children.h"

#include "winjob/runner.h"

namespace {

using tovix::winjob::Runner;

class StdoutWriter final : public tovix::protocol::Writer {
 public:
  tovix::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::size_t written = 0;
    while (written < data.size()) {
      ssize_t n = ::write(1, data.data() + written, data.size() - written);
      if (n <= 0) return tovix::Error("write stdout");
      written += static_cast<std::size_t>(n);
    }
    return written;
  }
};

tovix::protocol::Job ShellJob(const std::string& dir, const std::string& text) {
  tovix::protocol::Job job;
  job.kind = "run";
  job.dir = dir;
  job.text = text;
  job.timeout = 600;
  return job;
}

int RunJob(const std::string& dir, const std::string& text) {
  const tovix::protocol::Job job = ShellJob(dir, text);
  StdoutWriter out;
  StdoutWriter err;
  return static_cast<int>(Runner().Run(tovix::Background(), job, out, err).code);
}

// Keeps what is written and tells a waiter when there is any.
class BufferWriter final : public tovix::protocol::Writer {
 public:
  tovix::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu_);
    text_.append(reinterpret_cast<const char*>(data.data()), data.size());
    changed_.notify_all();
    return data.size();
  }
  // The text once it holds a whole line, waiting at most 20 s.
  std::string FirstLine() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(20),
                      [this] { return text_.find('\n') != std::string::npos; });
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

int RunAfterGuardDied(const std::string& dir, const std::string& text) {
  const tovix::protocol::Job job = ShellJob(dir, text);
  BufferWriter out;
  StdoutWriter err;
  std::thread first([&] { (void)Runner().Run(tovix::Background(), job, out, err); });
  std::string line = out.FirstLine();
  // Our children now: the job's shell and the guard, the one holding a single descriptor.
  int killed = 0;
  for (const tovix::winjob::testing::Child& child : tovix::winjob::testing::Children()) {
    if (child.descriptors == 1 && ::kill(child.pid, SIGKILL) == 0) ++killed;
  }
  if (killed != 1 || RunJob(dir, "true") != 0) return 2;
  StdoutWriter copy;
  (void)copy.Write(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  first.join();  // until the host is killed
  return 0;
}

int RunTerminal(const std::string& dir, const std::string& text) {
  tovix::protocol::PTYRequest request;
  request.dir = dir;
  auto session = Runner().StartPTY(tovix::Background(), request);
  if (!session) return 2;
  auto typed = (*session)->Write(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!typed) return 2;
  StdoutWriter out;
  std::uint8_t buffer[4096];
  for (;;) {
    tovix::Result<std::size_t> n = (*session)->Read(buffer);
    if (!n || !out.Write(std::span<const std::uint8_t>(buffer, *n))) break;
  }
  return static_cast<int>((*session)->Wait().code);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  if (std::strcmp(argv[1], "run") == 0) return RunJob(argv[2], argv[3]);
  if (std::strcmp(argv[1], "run-second") == 0) {
    if (RunJob(argv[2], "true") != 0) return 2;
    return RunJob(argv[2], argv[3]);
  }
  if (std::strcmp(argv[1], "guard-died") == 0) return RunAfterGuardDied(argv[2], argv[3]);
  if (std::strcmp(argv[1], "pty") == 0) return RunTerminal(argv[2], argv[3]);
  return 2;
}
