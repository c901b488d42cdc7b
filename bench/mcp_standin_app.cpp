// A stand-in for the App's side of the local control socket, for bench/mcp: serves the
// current user's socket (under $XDG_RUNTIME_DIR) until stdin closes. Every job finishes at
// once with exit code 0 after the notes a targeted job gets (record, phase); every control
// action answers a small device state.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "local/pipe.h"
#include "local/server.h"
#include "protocol/frame.h"

using namespace tovix;

namespace {

class InstantJobs final : public local::JobService {
 public:
  std::optional<protocol::Result> RunTarget(const Context&,
                                            const std::optional<protocol::SessionTarget>& target,
                                            local::ReplyWriter& out, protocol::Job) override {
    if (target) {
      const std::string info = R"({"record_id":1,"request_id":")" + std::string(64, 'a') + "\"}";
      (void)protocol::WriteFrame(out, protocol::kFrameLocalJobInfo, crypto::AsBytes(info));
      const std::string phase = R"({"record_id":0,"phase":"running"})";
      (void)protocol::WriteFrame(out, protocol::kFrameLocalJobInfo, crypto::AsBytes(phase));
    }
    (void)protocol::WriteResult(out, protocol::Result{.code = 0});
    return std::nullopt;
  }
  local::StatusReply Lookup(const Context&, const std::string& id) override {
    return {.status = {.request_id = id, .state = "finished", .exit = 0}};
  }
  local::StatusReply Recover(const Context& ctx, const std::string& id) override {
    return Lookup(ctx, id);
  }
};

}  // namespace

int main() {
  auto listener = local::ListenLocal();
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().text().c_str());
    return 1;
  }
  InstantJobs jobs;
  local::LocalControl control = [](const Context&, const JsonRaw&) -> Result<std::string> {
    return std::string(R"({"deviceId":"t1-standin","mode":"relay","outgoing":{"phase":"connected"}})");
  };
  auto [ctx, cancel] = WithCancel(Background());
  std::thread serving([&] { local::ServeJobs(ctx, **listener, jobs, control); });
  std::puts("ready");
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  cancel();
  serving.join();
  return 0;
}
