/*
 * Adapts winjob::Runner to both the host's Runner and protocol::PTYRunner by forwarding the calls
 * unchanged.
 */
#include "host/runner.h"

#include "winjob/runner.h"

namespace tovix::host {
namespace {

// Runs jobs and opens terminals.
class ProcessRunnerImpl final : public Runner, public protocol::PTYRunner {
 public:
  Result<std::unique_ptr<protocol::PTYSession>> StartPTY(
      const Context& ctx, const protocol::PTYRequest& request) override {
    return runner_.StartPTY(ctx, request);
  }
  protocol::Result Run(const Context& ctx, const protocol::Job& job,
                       protocol::Writer& stdout_writer, protocol::Writer& stderr_writer) override {
    return runner_.Run(ctx, job, stdout_writer, stderr_writer);
  }

 private:
  winjob::Runner runner_;
};

}  // namespace

// Every call builds a separate runner. The result is typed as Runner, so a caller that wants
// terminals has to cast it to protocol::PTYRunner.
std::shared_ptr<Runner> ProcessRunner() {
  return std::make_shared<ProcessRunnerImpl>();
}

}  // namespace tovix::host
