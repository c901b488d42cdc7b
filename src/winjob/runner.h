// Runs the host's jobs as processes: a "run" job as a shell script, a "codex" job as a Codex
// CLI task. Every process leads its own session and process group, which is killed as a
// whole when the job ends, is cancelled or times out, so nothing it started survives it.
// Output is copied into the two writers as it comes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "protocol/job.h"
#include "protocol/pty.h"
#include "protocol/result.h"
#include "protocol/stream.h"

namespace tovix::winjob {

class Runner final : public protocol::PTYRunner {
 public:
  // Runs a validated job. ctx carries the job's deadline and cancellation; the caller
  // replaces the result when the deadline passed or the job was cancelled.
  protocol::Result Run(const Context& ctx, const protocol::Job& job,
                       protocol::Writer& stdout_writer, protocol::Writer& stderr_writer) const;

  // Opens an interactive login shell on a pseudo-terminal.
  Result<std::unique_ptr<protocol::PTYSession>> StartPTY(
      const Context& ctx, const protocol::PTYRequest& request) override;
};

// One process to run.
struct ProcessSpec {
  std::vector<std::string> args;  // args[0]: the program's absolute path
  std::string dir;                // working directory
  std::string input;              // standard input (then end of input)
  // Script text offered to the child on descriptor kScriptDescriptor, so that it never
  // appears in the argument list or the environment.
  std::optional<std::string> script;
};

inline constexpr int kScriptDescriptor = 3;

// Runs the process in its own session and waits for it; returns its exit code (128 + the
// signal number when a signal ended it). When ctx ends first, the whole process group is
// killed. When the main process ends, whatever it left behind in its group is killed.
Result<int> runProcess(const Context& ctx, const ProcessSpec& launch, protocol::Writer& stdout_writer,
                       protocol::Writer& stderr_writer);

// The result of a process that failed to start or whose end could not be observed.
protocol::Result startupError(const Error& error);

// The program and leading arguments that run the Codex CLI; empty when it is not installed.
std::vector<std::string> findCodex();
// `name` looked up on the search path, when found at an absolute location; else empty.
std::string absoluteOnPath(const std::string& name);

// The shell that runs "run" jobs: /bin/bash when present, else /bin/sh.
std::string scriptShell();
// The arguments that run the script on kScriptDescriptor with `shell`.
std::vector<std::string> scriptArgs(const std::string& shell);

// The user's home directory, empty when unknown.
std::string homeDirectory();

}  // namespace tovix::winjob
