// What the host needs to run a job: `Run` with the job's context (deadline and
// cancellation) and the two output writers. The platform's process runner implements it;
// tests give their own.
#pragma once

#include <memory>

#include "base/context.h"
#include "protocol/job.h"
#include "protocol/result.h"
#include "protocol/stream.h"

namespace tovix::host {

class Runner {
 public:
  virtual ~Runner() = default;
  virtual protocol::Result Run(const Context& ctx, const protocol::Job& job,
                               protocol::Writer& stdout_writer,
                               protocol::Writer& stderr_writer) = 0;
};

// The platform's process runner (a shell for "run", the Codex CLI for "codex"); it also
// implements protocol::PTYRunner, so the host offers terminals with it.
std::shared_ptr<Runner> ProcessRunner();

}  // namespace tovix::host
