// The official MCP TypeScript SDK client (npm @modelcontextprotocol/sdk, pinned in
// package-lock.json here and installed with `npm ci` by the setup script) drives a real
// `tovix mcp` against a stand-in App on the real socket.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "mcp_fixture.h"
#include "protocol/frame.h"

// Starts a Node script as a child process, giving it the tovix binary, the directory of an
// in-process server and a device ID, then judges the round trip from both ends. The child's exit
// status and output tell how the client side went, and the job recorded by the service tells what
// arrived. The job and control callbacks are set before the server is built on them.
extern char** environ;

namespace tovix::agentmcp {
namespace {

using testing::FakeService;
using testing::Server;

TEST(SdkClient, InitializesListsAndRunsThroughTovixMcp) {
  const std::string script = std::string(AGENTMCP_TEST_DIR) + "/sdk_client.mjs";
  struct stat info{};
  ASSERT_EQ(stat((std::string(AGENTMCP_TEST_DIR) + "/node_modules/@modelcontextprotocol/sdk").c_str(), &info), 0)
      << "run `npm ci` in tests/agentmcp (scripts/setup.sh does)";

  FakeService service;
  service.run = [](const Context&, const std::optional<protocol::SessionTarget>&,
                   local::ReplyWriter& out, const protocol::Job& job) -> std::optional<protocol::Result> {
    if (job.text == "print") {
      (void)local::testing::WriteText(out, protocol::kFrameStdout, "hello\n");
      (void)local::testing::WriteText(out, protocol::kFrameStderr, "warn\n");
    }
    (void)protocol::WriteResult(out, protocol::Result{.code = 3});
    // The outcome, exit code 3, has already gone out as a result frame, so there is nothing to
    // hand back.
    return std::nullopt;
  };
  local::LocalControl control = [](const Context&, const JsonRaw&) -> Result<std::string> {
    return std::string(R"({"deviceId":"t1-me"})");
  };
  Server app(service, control, {}, "tovix-v1-" + std::to_string(geteuid()));

  local::testing::TempDir logs;
  std::string node = "/usr/bin/node";
  std::vector<std::string> args = {node, script, TOVIX_BINARY, app.dir().path(), testing::DeviceID()};
  std::vector<char*> argv;
  // These pointers refer into the strings of args, so args must stay unchanged until the spawn;
  // the list ends with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to files rather than pipes, so the child cannot block on a full pipe while the
  // loop below only polls for its exit.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (logs / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (logs / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  bool exited = false;
  for (int i = 0; i < 6000 && !exited; ++i) {  // bounded: 60 s
    exited = waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!exited) {
    // After a kill the blocking wait reaps the child, and status then reports a signal, so the
    // exit check below fails as well.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(exited);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read(logs / "err");
  EXPECT_EQ(read(logs / "out"), "ok\n") << read(logs / "err");
  // The server is still alive here, so the job list is read under the service's mutex.
  std::lock_guard<std::mutex> lock(service.mu);
  ASSERT_EQ(service.jobs.size(), 1u);
  EXPECT_EQ(service.jobs[0].text, "print");
}

}  // namespace
}  // namespace tovix::agentmcp
