// The official MCP TypeScript SDK client (tests/agentmcp/sdk_real_apps.mjs) driving a real
// `tovix mcp` against a real controller App that connects, through tovix-relay, to a real
// partner App.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "app/app_fixture.h"

namespace tovix::app {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

using AppSdkInterop = testing::AppTest;

TEST_F(AppSdkInterop, SdkClientDrivesTheRealApps) {
  const std::string dir = AGENTMCP_TEST_DIR;
  struct stat info {};
  ASSERT_EQ(stat((dir + "/node_modules/@modelcontextprotocol/sdk").c_str(), &info), 0)
      << "run `npm ci` in tests/agentmcp (scripts/setup.sh does)";
  StartApp(host_, "host", HostFlags({"--permission", "all"}));
  ASSERT_TRUE(host_.Expect("配对码："));
  StartApp(controller_, "controller", {"--mode", "relay", "--relay", relay_url_});

  std::unique_ptr<ChildProcess> node =
      ChildProcess::Start({"/usr/bin/node", dir + "/sdk_real_apps.mjs", TOVIX_CLI_PATH,
                           controller_.runtime.string(), host_.id, host_.LatestCode()});
  ASSERT_TRUE(node);
  const bool ended = node->WaitForLine("ok", 90s).has_value();
  const std::optional<int> status = node->StopWithin(0, 30s);
  std::string output;
  for (const std::string& line : node->Lines()) output += line + "\n";
  EXPECT_TRUE(ended) << output;
  ASSERT_TRUE(status) << output;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
}

}  // namespace
}  // namespace tovix::app
