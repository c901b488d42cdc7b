// Two real App processes (no window) with separate data and runtime directories, paired
// through tovix-relay, driven with the console client as a user would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agentmcp/rpc_client.h"
#include "app/app_fixture.h"
#include "base/scope_exit.h"

namespace tovix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::CliRun;
using testing::Eventually;
using testing::Quote;
using testing::ReadAll;

using testing::StoredRecord;

using AppE2E = testing::AppTest;

constexpr std::size_t npos = std::string::npos;

TEST_F(AppE2E, RunsCommandsOnThePartnerWithTheirOutputAndExitCodes) {
  Pair();
  // Large output, byte-exact.
  std::string expected;
  for (int i = 1; i <= 300000; ++i) expected += std::to_string(i) + "\n";
  CliRun seq = Cli({"run", "--", "seq 1 300000"});
  EXPECT_EQ(seq.exit_code, 0) << seq.err;
  EXPECT_TRUE(seq.out == expected) << seq.out.size() << " bytes";

  struct Case {
    std::string command;
    int exit_code;
    std::string out, err;
  };
  for (const Case& c : std::vector<Case>{{"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
                                        {"exit 255", 255, "", ""},
                                        {"printf 'a\\0b'", 0, std::string("a\0b", 3), ""}}) {
    CliRun run = Cli({"run", "--", c.command});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.command << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.command;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.command << ": " << run.err;
  }

  // The partner ends a job at its time limit.
  CliRun late = Cli({"run", "--timeout", "1s", "--", "echo begun; sleep 30"});
  EXPECT_EQ(late.exit_code, 124) << late.err;
  EXPECT_EQ(late.out, "begun\n");
  EXPECT_NE(late.err.find("远端任务已超时"), npos) << late.err;

  // The result's task ID finds the job on the partner afterwards.
  CliRun json = Cli({"run", "--json-result", "--", "echo hi"});
  ASSERT_EQ(json.exit_code, 0);
  const std::size_t at = json.err.find("\"requestId\":\"");
  ASSERT_NE(at, std::string::npos) << json.err;
  const std::string task = json.err.substr(at + 13, 64);
  CliRun status = Cli({"status", task});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("\"state\":\"finished\""), std::string::npos) << status.out;
  CliRun recover = Cli({"recover", task});
  EXPECT_EQ(recover.exit_code, 0) << recover.err;
  EXPECT_NE(recover.out.find("\"outputSynced\":true"), std::string::npos) << recover.out;

  // Files need a shared directory on the partner.
  CliRun files = Cli({"files", "list", "."});
  EXPECT_EQ(files.exit_code, 77);
  EXPECT_NE(files.err.find("tovix files 需要受控端选择「指定目录」"), std::string::npos);
}

TEST_F(AppE2E, CtrlCEndsTheJobOnThePartner) {
  Pair();
  const std::string marker = "tovix-e2e-sleep-" + std::to_string(::getpid());
  std::unique_ptr<ChildProcess> cli = ChildProcess::Start(
      {"/usr/bin/env", "XDG_RUNTIME_DIR=" + controller_.runtime.string(), TOVIX_CLI_PATH, "run",
       "--", "echo started; exec -a " + marker + " sleep 60"});
  ASSERT_TRUE(cli);
  ASSERT_TRUE(cli->WaitForLine("started", 20s));
  const int status = cli->Stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  // The partner ends the job: nothing of it is left running. (The bracket keeps pgrep's
  // own shell, whose command line holds the pattern, from matching.)
  const std::string pattern = "[" + marker.substr(0, 1) + "]" + marker.substr(1);
  EXPECT_TRUE(Eventually(
      [&] { return std::system(("pgrep -f '" + pattern + "' >/dev/null").c_str()) != 0; }));
}

TEST_F(AppE2E, OneAppPerUserAndNoAppMeansNotConnected) {
  StartApp(host_, "host", {});
  // A second App with the same runtime directory is refused.
  const std::string second = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM LOCALAPPDATA=" +
                             Quote(host_.data.string()) +
                             " XDG_RUNTIME_DIR=" + Quote(host_.runtime.string()) + " " +
                             Quote(TOVIX_APP_PATH) + " </dev/null 2>" +
                             Quote((root_ / "second.err").string()) + " >/dev/null";
  const int status = std::system(second.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(ReadAll(root_ / "second.err").find("tovix 已在运行，请使用现有窗口"), std::string::npos);

  // Without a session the App answers the client with the not-connected result.
  controller_.runtime = host_.runtime;
  CliRun run = Cli({"run", "--", "true"});
  EXPECT_EQ(run.exit_code, 125);
  EXPECT_FALSE(run.err.empty());
}

// With a display the App starts its window while the device starts beside it: the device
// serves the local socket (and the command-line settings) as the headless App does, and
// SIGTERM closes the window and ends the App cleanly.
TEST_F(AppE2E, TheWindowedAppServesTheClientAndEndsOnSigterm) {
  testing::App& app = host_;
  app.data = root_ / "windowed" / "data";
  app.runtime = root_ / "windowed" / "run";
  fs::create_directories(app.data);
  fs::create_directories(app.runtime);
  fs::permissions(app.runtime, fs::perms::owner_all);
  const fs::path shared = root_ / "windowed" / "shared";
  fs::create_directories(shared);
  app.process = ChildProcess::Start(
      {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=offscreen",
       "LOCALAPPDATA=" + app.data.string(), "XDG_RUNTIME_DIR=" + app.runtime.string(),
       TOVIX_APP_PATH, "--permission", "workspace", "--workspace", shared.string()});
  ASSERT_TRUE(app.process);
  // Not connected to anyone: the client's "not connected" answer comes from the App.
  EXPECT_TRUE(Eventually([&] { return Cli({"run", "--", "true"}, &app).exit_code == 125; }));
  // The flags were applied as the window's controls would.
  EXPECT_TRUE(Eventually([&] {
    return ReadAll(app.data / "tovix" / "permission.json").find("workspace") != std::string::npos;
  }));
  const int status = app.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The partner lets a device without a code in once its user says yes on the App's
// terminal; in approval mode every job then waits for that user: yes runs it, no refuses
// it and nothing runs.
TEST_F(AppE2E, AccessRequestAndJobsAreAnsweredOnThePartnersTerminal) {
  StartApp(host_, "host", HostFlags({"--permission", "approval"}), /*on_terminal=*/true);
  ASSERT_TRUE(host_.Expect("配对码："));
  StartApp(controller_, "controller", ControllerFlags({}));
  // The access request as the approval dialog shows it.
  ASSERT_TRUE(host_.Expect("接入申请", 30s));
  ASSERT_TRUE(host_.Expect("设备 ID：" + controller_.id));
  ASSERT_TRUE(host_.Expect("接入权限：请求批准"));
  ASSERT_TRUE(host_.Expect("批准？[y/N]"));
  ASSERT_TRUE(host_.terminal->Type("y\n"));
  ASSERT_TRUE(host_.Expect("已批准"));
  ASSERT_TRUE(controller_.Expect("对方设备：已连接", 30s));

  std::future<CliRun> approved = CliAsync({"run", "--", "echo approved; exit 4"});
  ASSERT_TRUE(host_.Expect("批准终端命令", 30s));
  ASSERT_TRUE(host_.Expect("echo approved; exit 4"));
  ASSERT_TRUE(host_.Expect("批准？[y/N]"));
  ASSERT_TRUE(host_.terminal->Type("y\n"));
  CliRun run = approved.get();
  EXPECT_EQ(run.exit_code, 4) << run.err;
  EXPECT_EQ(run.out, "approved\n");
  EXPECT_NE(run.err.find("tovix: 等待受控端批准（最多 60 秒）…"), npos) << run.err;

  const fs::path marker = root_ / "refused-job-ran";
  std::future<CliRun> refused = CliAsync({"run", "--", "touch " + Quote(marker.string())});
  ASSERT_TRUE(host_.Expect("批准？[y/N]", 30s));
  ASSERT_TRUE(host_.terminal->Type("n\n"));
  run = refused.get();
  EXPECT_EQ(run.exit_code, 77);
  EXPECT_NE(run.err.find("受控端已拒绝，任务未执行"), npos) << run.err;
  EXPECT_FALSE(fs::exists(marker));
}

// In workspace mode the partner's chosen directory is reachable through `tovix files`, and
// nothing outside it.
TEST_F(AppE2E, FilesInThePartnersSharedDirectory) {
  const fs::path shared = root_ / "shared";
  const fs::path outside = root_ / "outside";
  fs::create_directories(shared);
  fs::create_directories(outside);
  std::ofstream(outside / "secret") << "secret";
  fs::create_directory_symlink(outside, shared / "link");
  Pair({"--permission", "workspace", "--workspace", shared.string()});

  struct Step {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;  // contained in stderr
  };
  const std::string content = "第一行\nline two\n";
  for (const Step& step : std::vector<Step>{
           {{"mkdir", "notes"}, 0, "", ""},
           {{"write", "notes/a.txt", content}, 0, "", ""},
           {{"list", "notes"}, 0, "{\"name\":\"a.txt\",\"directory\":false}\n", ""},
           {{"read", "notes/a.txt"}, 0, content, ""},
           {{"read", "link/secret"}, 77, "", "文件操作失败"},
           {{"write", "link/planted", "x"}, 77, "", "文件操作失败"},
           {{"read", "../outside/secret"}, 2, "", "相对路径"},
           {{"remove", "notes/a.txt"}, 0, "", ""},
           {{"list", "notes"}, 0, "", ""},
       }) {
    std::vector<std::string> args = {"files", "--"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    const CliRun run = Cli(args);
    const std::string what = step.args[0] + " " + (step.args.size() > 1 ? step.args[1] : "");
    EXPECT_EQ(run.exit_code, step.exit_code) << what << ": " << run.err;
    EXPECT_EQ(run.out, step.out) << what;
    EXPECT_NE(run.err.find(step.err), npos) << what << ": " << run.err;
    if (step.args[0] == "write" && step.exit_code == 0) {
      EXPECT_EQ(ReadAll(shared / step.args[1]), step.args[2]);
    }
  }
  EXPECT_TRUE(fs::is_directory(shared / "notes"));
  EXPECT_FALSE(fs::exists(shared / "notes" / "a.txt"));
  EXPECT_FALSE(fs::exists(outside / "planted"));
}

// The job finishes on the partner, but the controller App dies before its end arrives (the
// relay holds the partner's traffic meanwhile): the client reports an unknown outcome.
// Started again, the App finds the job by its task ID on the partner and copies the result
// and the output it missed into its archive, without running the job again.
TEST_F(AppE2E, RecoverFetchesTheResultOfAJobWhoseDeliveryWasCut) {
  Pair();
  const std::string first_code = host_.LatestCode();
  const fs::path flag = root_ / "flag";
  const fs::path runs = root_ / "runs";
  const std::string command = "echo ran >> " + Quote(runs.string()) + "; echo started; while [ ! -e " +
                              Quote(flag.string()) +
                              " ]; do sleep 0.05; done; seq 1 5000; echo warn >&2; exit 7";
  std::unique_ptr<ChildProcess> cli = ChildProcess::Start(
      {"/usr/bin/env", "XDG_RUNTIME_DIR=" + controller_.runtime.string(), TOVIX_CLI_PATH, "run",
       "--", command});
  ASSERT_TRUE(cli);
  ASSERT_TRUE(cli->WaitForLine("started", 20s));

  const pid_t relay = relay_->process->pid();
  ASSERT_EQ(::kill(relay, SIGSTOP), 0);
  ScopeExit resume([relay] { ::kill(relay, SIGCONT); });
  std::ofstream(flag).close();
  ASSERT_TRUE(Eventually([&] {
    const std::vector<StoredRecord> theirs = Records(host_, "echo started");
    return theirs.size() == 1 && !theirs[0].result.empty();
  })) << "the job did not finish on the partner";
  controller_.Stop(SIGKILL);
  ::kill(relay, SIGCONT);

  ASSERT_TRUE(cli->WaitForLine("会话中断，任务可能已执行。请核对操作记录后再决定是否重试", 20s));
  const int status = cli->Stop(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 125) << status;
  const std::vector<StoredRecord> mine = Records(controller_, "echo started");
  ASSERT_EQ(mine.size(), 1u);
  const std::string task = mine[0].request_id;
  ASSERT_EQ(task.size(), 64u) << mine[0].job;
  EXPECT_EQ(ReadAll(mine[0].dir / "stdout.log"), "started\n");  // all it got before the cut

  // Once the session is gone the partner shows its next code.
  ASSERT_TRUE(Eventually([&] {
    const std::string code = host_.LatestCode();
    return !code.empty() && code != first_code;
  }));
  StartApp(controller_, "controller", ControllerFlags({"--code", host_.LatestCode()}));
  ASSERT_TRUE(controller_.Expect("对方设备：已连接", 30s));

  const CliRun looked_up = Cli({"status", task});
  EXPECT_EQ(looked_up.exit_code, 0) << looked_up.err;
  EXPECT_NE(looked_up.out.find("\"state\":\"finished\""), npos) << looked_up.out;
  EXPECT_NE(looked_up.out.find("\"exitCode\":7"), npos) << looked_up.out;
  const CliRun recovered = Cli({"recover", task});
  EXPECT_EQ(recovered.exit_code, 0) << recovered.err;
  EXPECT_NE(recovered.out.find("\"outputSynced\":true"), npos) << recovered.out;

  std::string expected = "started\n";
  for (int i = 1; i <= 5000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_TRUE(ReadAll(mine[0].dir / "stdout.log") == expected)
      << ReadAll(mine[0].dir / "stdout.log").size() << " bytes";
  EXPECT_EQ(ReadAll(mine[0].dir / "stderr.log"), "warn\n");
  EXPECT_EQ(ReadAll(runs), "ran\n");
}

// An agent's change of this device's settings waits for the App's user, through a real
// `tovix mcp`: approved it is applied, rejected nothing changes. The agent never sees the
// pairing code unless the user shares it.
TEST_F(AppE2E, AgentChangesWaitForTheUsersAnswerOnTheTerminal) {
  StartApp(host_, "host", HostFlags({"--permission", "all"}), /*on_terminal=*/true);
  ASSERT_TRUE(host_.Expect("配对码："));
  agentmcp::testing::McpProcess mcp(TOVIX_CLI_PATH, host_.runtime.string());
  agentmcp::testing::RpcClient& client = mcp.client();
  client.Initialize();
  const std::string code = host_.LatestCode();
  boost::json::object state = client.Ok(1, "device_state", {});
  EXPECT_EQ(state.at("id"), host_.id.c_str());
  EXPECT_EQ(state.at("allowed"), true);
  EXPECT_EQ(boost::json::serialize(state).find(code), npos);

  // Sends a local_action, answers its question on the terminal and returns the tool result.
  std::int64_t next_id = 10;
  auto review = [&](boost::json::object change, const std::string& title, const std::string& answer) {
    const std::int64_t id = ++next_id;
    client.Send(id, "tools/call", {{"name", "local_action"}, {"arguments", std::move(change)}});
    EXPECT_TRUE(host_.Expect("Agent 请求"));
    EXPECT_TRUE(host_.Expect(title));
    EXPECT_TRUE(host_.Expect("批准？[y/N]"));
    EXPECT_TRUE(host_.terminal->Type(answer + "\n"));
    boost::json::value reply = client.WaitReply(id, 30s);
    return reply.is_object() && reply.as_object().contains("result")
               ? reply.as_object().at("result").as_object()
               : boost::json::object();
  };

  boost::json::object shared = review({{"action", "share_connection"}}, "把连接信息提供给 Agent？", "y");
  ASSERT_FALSE(shared.contains("isError")) << boost::json::serialize(shared);
  const boost::json::object& info = shared.at("structuredContent").as_object();
  EXPECT_EQ(info.at("device_id"), host_.id.c_str());
  EXPECT_NE(std::string(info.at("connection_info").as_string()).find("连接码：" + host_.LatestCode()),
            npos)
      << info.at("connection_info");

  boost::json::object rejected =
      review({{"action", "set_access"}, {"allowed", false}}, "关闭允许接入？", "n");
  ASSERT_TRUE(rejected.contains("isError")) << boost::json::serialize(rejected);
  EXPECT_EQ(rejected.at("content").as_array().at(0).as_object().at("text"), "本机用户拒绝了 Agent 请求");
  EXPECT_EQ(client.Ok(2, "device_state", {}).at("allowed"), true);

  boost::json::object closed =
      review({{"action", "set_access"}, {"allowed", false}}, "关闭允许接入？", "y");
  ASSERT_FALSE(closed.contains("isError")) << boost::json::serialize(closed);
  EXPECT_TRUE(host_.Expect("接入：未允许接入"));
  EXPECT_EQ(client.Ok(3, "device_state", {}).at("allowed"), false);
}

// A question whose request ends before the user answers (here the agent leaves) is taken
// off the terminal at once, and the next request is asked without waiting out the first.
TEST_F(AppE2E, AQuestionWhoseRequestEndedLeavesTheTerminal) {
  StartApp(host_, "host", HostFlags({"--permission", "all"}), /*on_terminal=*/true);
  ASSERT_TRUE(host_.Expect("配对码："));
  {
    agentmcp::testing::McpProcess leaving(TOVIX_CLI_PATH, host_.runtime.string());
    leaving.client().Initialize();
    leaving.client().Send(1, "tools/call",
                          {{"name", "local_action"},
                           {"arguments", {{"action", "set_access"}, {"allowed", false}}}});
    ASSERT_TRUE(host_.Expect("关闭允许接入？"));
    ASSERT_TRUE(host_.Expect("批准？[y/N]"));
    leaving.CloseInput();  // the end of its input ends the agent's calls
    EXPECT_EQ(leaving.Wait(), 0);
  }
  EXPECT_TRUE(host_.Expect("该请求已结束", 10s));

  agentmcp::testing::McpProcess mcp(TOVIX_CLI_PATH, host_.runtime.string());
  mcp.client().Initialize();
  mcp.client().Send(2, "tools/call",
                    {{"name", "local_action"}, {"arguments", {{"action", "share_connection"}}}});
  ASSERT_TRUE(host_.Expect("把连接信息提供给 Agent？", 10s));
  ASSERT_TRUE(host_.Expect("批准？[y/N]"));
  ASSERT_TRUE(host_.terminal->Type("y\n"));
  const boost::json::value reply = mcp.client().WaitReply(2);
  ASSERT_TRUE(reply.is_object() && reply.as_object().contains("result")) << reply;
  EXPECT_FALSE(reply.as_object().at("result").as_object().contains("isError")) << reply;
  EXPECT_EQ(mcp.client().Ok(3, "device_state", {}).at("allowed"), true);
}

}  // namespace
}  // namespace tovix::app
