// An agent's change that the App's user leaves unanswered on the terminal ends at its
// 60-second deadline: the agent is told so and nothing changes. (Slow: it waits out the
// real deadline.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agentmcp/rpc_client.h"
#include "app/app_fixture.h"

namespace tovix::app {
namespace {

using namespace std::chrono_literals;

using AppReviewExpiry = testing::AppTest;

TEST_F(AppReviewExpiry, UnansweredAgentChangeExpiresAndChangesNothing) {
  StartApp(host_, "host", HostFlags({"--permission", "all"}), /*on_terminal=*/true);
  ASSERT_TRUE(host_.Expect("配对码："));
  agentmcp::testing::McpProcess mcp(TOVIX_CLI_PATH, host_.runtime.string());
  agentmcp::testing::RpcClient& client = mcp.client();
  client.Initialize();

  const auto asked = std::chrono::steady_clock::now();
  client.Send(1, "tools/call",
              {{"name", "local_action"},
               {"arguments", {{"action", "set_access"}, {"allowed", false}}}});
  ASSERT_TRUE(host_.Expect("关闭允许接入？"));
  ASSERT_TRUE(host_.Expect("批准？[y/N]（剩余 60 秒）"));
  boost::json::value reply = client.WaitReply(1, 75s);
  ASSERT_TRUE(reply.is_object() && reply.as_object().contains("result")) << reply;
  const boost::json::object& result = reply.as_object().at("result").as_object();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 59s);
  ASSERT_TRUE(result.contains("isError")) << result;
  EXPECT_EQ(result.at("content").as_array().at(0).as_object().at("text"), "本机审批已取消或超时");
  EXPECT_TRUE(host_.Expect("该请求已结束", 5s));
  EXPECT_EQ(client.Ok(2, "device_state", {}).at("allowed"), true);
  // The next change is shown at once: the expired one no longer holds the review.
  client.Send(3, "tools/call", {{"name", "local_action"}, {"arguments", {{"action", "share_connection"}}}});
  ASSERT_TRUE(host_.Expect("把连接信息提供给 Agent？"));
  ASSERT_TRUE(host_.Expect("批准？[y/N]"));
  ASSERT_TRUE(host_.terminal->Type("n\n"));
  EXPECT_TRUE(client.WaitReply(3).as_object().at("result").as_object().contains("isError"));
}

}  // namespace
}  // namespace tovix::app
