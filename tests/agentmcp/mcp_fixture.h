// The MCP server under test, in process over two pipes, driven with the JSON-RPC client of
// rpc_client.h; and a stand-in App on the real control socket (tests/local's fixture)
// whose job service and control handler the tests script.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agentmcp/rpc_client.h"
#include "agentmcp/serve.h"
#include "base/json.h"
#include "local/local_fixture.h"

namespace tovix::agentmcp::testing {

using local::testing::FakeService;
using local::testing::Server;

// Serve on a thread of its own over two pipes.
class InProcessServer {
 public:
  explicit InProcessServer(ServeOptions options = {}) {
    int in[2];
    int out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    to_server_ = in[1];
    from_server_ = out[0];
    options.input_fd = in[0];
    options.output_fd = out[1];
    server_in_ = in[0];
    server_out_ = out[1];
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx = ctx, options] {
      served_ = Serve(ctx, options);
      close(server_out_);  // the client sees the end of the output
      stopped_.close();
    });
    client_ = std::make_unique<RpcClient>(to_server_, from_server_);
  }
  ~InProcessServer() {
    CloseInput();
    cancel_();
    if (thread_.joinable()) thread_.join();
    close(server_in_);
    close(from_server_);
  }
  RpcClient& client() { return *client_; }
  // The end of the server's input.
  void CloseInput() {
    if (to_server_ >= 0) close(to_server_);
    to_server_ = -1;
  }
  // Waits (bounded) for Serve to return.
  bool WaitStopped() { return stopped_.wait_for(std::chrono::seconds(20)); }
  const Result<void>& served() const { return served_; }

 private:
  int to_server_ = -1;
  int from_server_ = -1;
  int server_in_ = -1;
  int server_out_ = -1;
  CancelFunc cancel_;
  Signal stopped_;
  Result<void> served_;
  std::unique_ptr<RpcClient> client_;
  std::jthread thread_;
};

// A dialer for the stand-in App's socket.
inline Dialer DialTo(std::string path) {
  return [path = std::move(path)](const Context& ctx) { return local::DialUnix(ctx, path); };
}

inline std::string DeviceID() { return "t1-" + std::string(52, 'a'); }

}  // namespace tovix::agentmcp::testing
