// An agent through a real `tovix mcp` and the controller App, against a real partner App
// through tovix-relay: it connects by code and by an access request that the partner's
// user approves on the App's terminal, runs commands and follows them, cancels a running
// job, reads the activity and looks results up on the partner.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <string>

#include "agentmcp/rpc_client.h"
#include "app/app_fixture.h"

namespace tovix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agentmcp::testing::McpProcess;
using agentmcp::testing::RpcClient;
using testing::Eventually;
using testing::ReadAll;

using AppMcpE2E = testing::AppTest;

class Agent {
 public:
  explicit Agent(const testing::App& app) : mcp_(TOVIX_CLI_PATH, app.runtime.string()) {
    mcp_.client().Initialize();
  }
  RpcClient& client() { return mcp_.client(); }
  boost::json::object Ok(std::string_view tool, boost::json::object args = {}) {
    return client().Ok(++id_, tool, std::move(args));
  }
  std::string Fail(std::string_view tool, boost::json::object args = {}) {
    return client().Fail(++id_, tool, std::move(args));
  }
  boost::json::object Outgoing() { return Ok("device_state").at("outgoing").as_object(); }
  // Waits for the outgoing session and returns its target {device_id, session_id}.
  boost::json::object WaitConnected() {
    boost::json::object outgoing;
    EXPECT_TRUE(Eventually([&] {
      outgoing = Outgoing();
      return outgoing.at("phase") == "connected";
    }, 30s)) << boost::json::serialize(outgoing);
    if (!outgoing.contains("sessionId")) return {};
    return {{"device_id", outgoing.at("id")}, {"session_id", outgoing.at("sessionId")}};
  }
  // Starts a job tool on `target` and waits (bounded) for the task to finish.
  boost::json::object RunToEnd(std::string_view tool, boost::json::object target,
                               const boost::json::object& args) {
    for (const auto& [key, value] : args) target[key] = value;
    const boost::json::object started = Ok(tool, std::move(target));
    if (!started.contains("call_id")) return {};
    return Ok("task", {{"call_id", started.at("call_id")}, {"wait_seconds", 20}});
  }

 private:
  McpProcess mcp_;
  std::int64_t id_ = 100;
};

std::string Text(const boost::json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
}

TEST_F(AppMcpE2E, AgentConnectsRunsFollowsCancelsAndLooksUp) {
  StartApp(host_, "host", HostFlags({"--permission", "all"}), /*on_terminal=*/true);
  ASSERT_TRUE(host_.Expect("配对码："));
  StartApp(controller_, "controller", {"--mode", "relay", "--relay", relay_url_});
  Agent agent(controller_);

  // Connect with the partner's code.
  boost::json::object attempt = agent.Ok("connect", {{"device_id", host_.id}, {"code", host_.LatestCode()}});
  EXPECT_EQ(attempt.at("phase"), "connecting");
  boost::json::object target = agent.WaitConnected();
  ASSERT_FALSE(target.empty());
  EXPECT_EQ(target.at("device_id"), host_.id.c_str());

  // A command, its output and exit status; the ids it was archived under.
  boost::json::object done = agent.RunToEnd("run", target, {{"command", "echo out; echo err >&2; exit 5"}});
  ASSERT_EQ(done.at("phase"), "finished") << done;
  ASSERT_TRUE(done.contains("stdout")) << done;
  EXPECT_EQ(done.at("stdout"), "out\n");
  EXPECT_EQ(done.at("stderr"), "err\n");
  EXPECT_EQ(done.at("result").at("code"), 5);
  EXPECT_EQ(done.at("result").at("outcome").at("processExitCode"), 5);
  const std::string record_id = Text(done.at("record_id"));
  const std::string request_id = Text(done.at("request_id"));
  EXPECT_FALSE(record_id.empty());
  EXPECT_EQ(record_id.find_first_not_of("0123456789"), std::string::npos) << record_id;
  EXPECT_EQ(request_id.size(), 64u);

  // Files need the partner's shared directory (the console client's test has them): the
  // partner refuses, and the agent reads the refusal from the task.
  done = agent.RunToEnd("files", target, {{"action", "list"}});
  EXPECT_EQ(done.at("result").at("code"), 77) << done;
  EXPECT_EQ(done.at("result").at("reason"), "restricted") << done;

  // A running job cancelled: the agent sees "canceling", then "finished" with an unknown
  // outcome, and the partner ends the job.
  const std::string marker = "tovix-mcp-e2e-" + std::to_string(::getpid());
  boost::json::object args = target;
  args["command"] = "echo started; exec -a " + marker + " sleep 60";
  const boost::json::value call_id = agent.Ok("run", std::move(args)).at("call_id");
  ASSERT_TRUE(Eventually([&] {
    return agent.Ok("task", {{"call_id", call_id}}).at("phase") == "running";
  }));
  EXPECT_EQ(agent.Ok("cancel_task", {{"call_id", call_id}}).at("phase"), "canceling");
  done = agent.Ok("task", {{"call_id", call_id}, {"wait_seconds", 20}});
  EXPECT_EQ(done.at("phase"), "finished");
  EXPECT_EQ(done.at("result").at("reason"), "result-unknown") << done;
  const std::string pattern = "[" + marker.substr(0, 1) + "]" + marker.substr(1);
  EXPECT_TRUE(Eventually(
      [&] { return std::system(("pgrep -f '" + pattern + "' >/dev/null").c_str()) != 0; }));

  // The activity with string IDs, the command's record among it with its output.
  boost::json::object history = agent.Ok("activity", {{"view", "history"}, {"record_id", record_id}});
  bool listed = false;
  for (const boost::json::value& item : history.at("items").as_array()) {
    EXPECT_TRUE(item.at("id").is_string()) << item;
    listed = listed || item.at("id") == record_id.c_str();
  }
  EXPECT_TRUE(listed) << history;
  EXPECT_EQ(history.at("detail").at("id"), record_id.c_str());
  EXPECT_EQ(history.at("detail").at("stdout"), "out\n");

  // The partner's answer about the command, and its recovery into this archive.
  boost::json::object looked_up = agent.Ok("remote_result", {{"request_id", request_id}});
  EXPECT_EQ(looked_up.at("status").at("state"), "finished") << looked_up;
  EXPECT_EQ(looked_up.at("status").at("exitCode"), 5);
  boost::json::object recovered = agent.Ok("recover_result", {{"request_id", request_id}});
  EXPECT_EQ(recovered.at("status").at("requestId"), request_id.c_str()) << recovered;
  EXPECT_FALSE(recovered.contains("error")) << recovered;

  // Disconnected, the agent asks for access without a code; the partner's user approves.
  EXPECT_EQ(agent.Ok("disconnect", target).at("phase"), "idle");
  // A job for the session that ended is not submitted.
  done = agent.RunToEnd("run", target, {{"command", "true"}});
  EXPECT_EQ(done.at("result").at("reason"), "not-submitted") << done;
  // (The partner takes new partners again once it is back on the relay.)
  ASSERT_TRUE(host_.Expect("会话已结束"));
  ASSERT_TRUE(host_.Expect("接入：等待接入"));
  agent.Ok("connect", {{"device_id", host_.id}});
  ASSERT_TRUE(host_.Expect("接入申请", 30s));
  ASSERT_TRUE(host_.Expect("设备 ID：" + controller_.id));
  ASSERT_TRUE(host_.Expect("批准？[y/N]"));
  ASSERT_TRUE(host_.terminal->Type("y\n"));
  boost::json::object again = agent.WaitConnected();
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again.at("session_id"), target.at("session_id"));
  done = agent.RunToEnd("run", again, {{"command", "echo back"}});
  EXPECT_EQ(done.at("stdout"), "back\n") << done;
}

// In workspace mode an agent reads and writes the partner's shared directory; a command is
// refused there.
TEST_F(AppMcpE2E, AgentUsesFilesInThePartnersSharedDirectory) {
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  StartApp(host_, "host", HostFlags({"--permission", "workspace", "--workspace", shared.string()}),
           /*on_terminal=*/true);
  ASSERT_TRUE(host_.Expect("配对码："));
  StartApp(controller_, "controller", {"--mode", "relay", "--relay", relay_url_});
  Agent agent(controller_);
  agent.Ok("connect", {{"device_id", host_.id}, {"code", host_.LatestCode()}});
  boost::json::object target = agent.WaitConnected();
  ASSERT_FALSE(target.empty());

  const std::string content = "第一行\nline two\n";
  boost::json::object done =
      agent.RunToEnd("files", target, {{"action", "write"}, {"path", "notes.txt"}, {"content", content}});
  EXPECT_EQ(done.at("result").at("code"), 0) << done;
  EXPECT_EQ(ReadAll(shared / "notes.txt"), content);
  done = agent.RunToEnd("files", target, {{"action", "read"}, {"path", "notes.txt"}});
  EXPECT_EQ(done.at("stdout"), content.c_str()) << done;
  done = agent.RunToEnd("files", target, {{"action", "list"}, {"path", "."}});
  EXPECT_EQ(done.at("stdout"), R"({"name":"notes.txt","directory":false})" "\n") << done;
  done = agent.RunToEnd("run", target, {{"command", "true"}});
  EXPECT_EQ(done.at("result").at("code"), 77) << done;
}

}  // namespace
}  // namespace tovix::app
