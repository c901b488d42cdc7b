// Stands in for the host in the tests that SIGKILL it while a job runs: runs one "run" job,
// or types one line into a terminal session, and copies the output to its standard output.
// Usage: winjob_orphan_helper run|run-second|pty <directory> <text>
// "run-second" runs `true` first, so that the job's guard is usually the one forked ahead of
// need rather than one forked for it.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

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

int RunJob(const std::string& dir, const std::string& text) {
  tovix::protocol::Job job;
  job.kind = "run";
  job.dir = dir;
  job.text = text;
  job.timeout = 600;
  StdoutWriter out;
  StdoutWriter err;
  return static_cast<int>(Runner().Run(tovix::Background(), job, out, err).code);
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
  if (std::strcmp(argv[1], "pty") == 0) return RunTerminal(argv[2], argv[3]);
  return 2;
}
