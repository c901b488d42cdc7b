#include "host/runner.h"

#include "winjob/runner.h"

namespace tovix::host {
namespace {

class ProcessRunnerImpl final : public Runner {
 public:
  protocol::Result Run(const Context& ctx, const protocol::Job& job,
                       protocol::Writer& stdout_writer, protocol::Writer& stderr_writer) override {
    return runner_.Run(ctx, job, stdout_writer, stderr_writer);
  }

 private:
  winjob::Runner runner_;
};

}  // namespace

std::shared_ptr<Runner> ProcessRunner() {
  return std::make_shared<ProcessRunnerImpl>();
}

}  // namespace tovix::host
