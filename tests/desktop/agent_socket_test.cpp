// An agent's change through the real control socket: the MCP server's exchange dials the
// App's socket, the App's device shows the review, and the headless console asks its user,
// who answers on the console's input; then a caller that leaves ends the review.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "agentmcp/exchange.h"
#include "console.h"
#include "desktop/device.h"
#include "desktop/device_fixture.h"
#include "local/pipe.h"
#include "local/server.h"
#include "services.h"

namespace tovix::desktop {
namespace {

using namespace testing;

std::string ReadFile(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

TEST(AgentSocket, AChangeReviewedOnTheConsole) {
  const fs::path dir = TestDir("app");
  Result<std::unique_ptr<Device>> opened = OpenDevice(dir);
  ASSERT_TRUE(opened) << opened.error().text();
  std::unique_ptr<Device> device = std::move(*opened);
  const std::string socket_path = (dir / "control.sock").string();
  Result<std::unique_ptr<local::Listener>> listener = local::ListenUnix(socket_path);
  ASSERT_TRUE(listener) << listener.error().text();

  // The App's wiring: the job service and the control callback on the served socket.
  app::ManagerJobService jobs(device->Peer());
  const local::LocalControl control = [&device](const Context& ctx, const JsonRaw& raw) {
    return device->AgentControl(ctx, raw.text());
  };
  const CancelableContext serving = WithCancel(Background());
  std::jthread server([&] { local::ServeJobs(serving.context, **listener, jobs, control); });

  int answers[2];
  ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  auto console = std::make_unique<app::Console>(*device, out, answers[0], true);

  const agentmcp::Dialer dial = [&socket_path](const Context& ctx) {
    return local::DialUnix(ctx, socket_path);
  };
  const agentmcp::AgentRequest review{
      .action = "review",
      .change = protocol::AgentChange{.action = "set_permission", .permission = "all"}};
  std::optional<Result<std::string>> reply;
  std::jthread agent([&] { reply = agentmcp::control(Background(), dial, {}, review); });
  ASSERT_TRUE(WaitState(*device, [](const State& s) { return s.local_review.has_value(); }));
  ASSERT_EQ(::write(answers[1], "y\n", 2), 2);
  agent.join();
  ASSERT_TRUE(reply && *reply) << (reply ? reply->error().text() : "no reply");
  EXPECT_EQ(**reply, R"({"device_id":")" + device->State().id + "\"}");
  EXPECT_EQ(device->State().permission.mode, "all");

  // The agent gives up: the App drops the review as soon as the connection closes.
  auto [leaving, leave] = WithCancel(Background());
  std::jthread gone([&] {
    reply = agentmcp::control(
        leaving, dial, {},
        {.action = "review", .change = protocol::AgentChange{.action = "rotate_id"}});
  });
  ASSERT_TRUE(WaitState(*device, [](const State& s) { return s.local_review.has_value(); }));
  leave();
  gone.join();
  EXPECT_FALSE(reply && *reply);
  EXPECT_TRUE(WaitState(*device, [](const State& s) { return !s.local_review; }));

  console.reset();
  const std::string said = ReadFile(out);
  EXPECT_NE(said.find("更改接入权限？\n完全访问 · 所有目录"), std::string::npos) << said;
  EXPECT_NE(said.find("批准？[y/N]"), std::string::npos) << said;
  EXPECT_NE(said.find("已批准"), std::string::npos) << said;
  std::fclose(out);
  ::close(answers[0]);
  ::close(answers[1]);
  serving.cancel();
  (*listener)->Close();
  server.join();
  device.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tovix::desktop
