// The tools end to end: the server in process against a stand-in App on the real control
// socket, with the App's side of every exchange checked; then a raw session with the real
// `tovix mcp` program.
#include <atomic>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "agentmcp/records.h"
#include "mcp_fixture.h"
#include "protocol/frame.h"

namespace tovix::agentmcp {
namespace {

using testing::DeviceID;
using testing::DialTo;
using testing::FakeService;
using testing::InProcessServer;
using testing::Json;
using testing::Server;
using local::LocalControl;

const std::string kRequestID(64, 'e');

// The stand-in App. Jobs: "print" reports its record, writes both streams and exits 3;
// "block" waits until the caller leaves. Control actions answer by action; "review" waits
// for the caller to leave when the change is "rotate_id".
class App {
 public:
  // A control passed in replaces Handler() entirely, so `controls` then stays empty. Handler() may
  // capture `this` here because the members it uses are declared above server_ and are already
  // constructed.
  explicit App(LocalControl control = {}, std::string socket_name = "tovix-v1-test")
      : server_(service, control ? std::move(control) : Handler(), {}, socket_name) {}

 private:
  // Scripts the job service; runs before the server starts, so no serving thread reads the
  // scripts while they are written.
  bool Script() {
    // Both notes go out before the job does anything else. The second carries record_id 0, yet the
    // tests still expect "17" at the end, so a later note without a real record must not overwrite
    // the earlier one.
    service.run = [this](const Context& ctx, const std::optional<protocol::SessionTarget>&,
                         local::ReplyWriter& out,
                         const protocol::Job& job) -> std::optional<protocol::Result> {
      using local::testing::WriteText;
      (void)WriteText(out, protocol::kFrameLocalJobInfo,
                      R"({"record_id":17,"request_id":")" + kRequestID + "\"}");
      (void)WriteText(out, protocol::kFrameLocalJobInfo, R"({"record_id":0,"phase":"running"})");
      // Entering the gate after the notes means a test that saw `blocked` entered knows they were
      // sent. No result is written on this path, so whatever result the caller reports is one it
      // made up itself.
      if (job.text == "block") {
        blocked.Enter();
        ctx.wait();
        ++blocks_released;
        return std::nullopt;
      }
      if (job.text == "print") {
        (void)WriteText(out, protocol::kFrameStdout, "hello\n");
        (void)WriteText(out, protocol::kFrameStderr, "warn\n");
      }
      (void)protocol::WriteResult(out, protocol::Result{.code = job.text == "print" ? 3u : 0u,
                                                        .request_id = kRequestID});
      return std::nullopt;
    };
    // Echoes the asked ID as finished, except for one ID that gets the status of a different
    // request together with an error. That pair checks that a mismatched status is dropped and
    // only the error reaches the client.
    service.lookup = [](const Context&, const std::string& id) {
      const bool other = id == std::string(64, '0');
      return local::StatusReply{
          .status = {.request_id = other ? std::string(64, '1') : id, .state = "finished", .exit = 0},
          .error = other ? std::optional<Error>(Error("远端没有此任务")) : std::nullopt};
    };
    // Returns a status and an error together, so the test can check that recovery passes on both
    // instead of letting the error replace the status.
    service.recover = [](const Context&, const std::string& id) {
      return local::StatusReply{
          .status = {.request_id = id, .state = "interrupted", .output_synced = false},
          .error = Error("同步输出失败")};
    };
    // The value carries no meaning; it lets a member initializer call this function.
    return true;
  }

 public:

  // Answers control requests the way the App would. The strict decode makes an unexpected field
  // fail the exchange, and such a request is refused before it is recorded. Every request that
  // decodes is recorded, even one that is then refused.
  LocalControl Handler() {
    return [this](const Context& ctx, const JsonRaw& raw) -> Result<std::string> {
      auto request = DecodeJson<AgentRequest>(raw.text(), {.strict = true});
      if (!request) return Error("本机 MCP 请求无效");
      {
        // The lock covers only the append. Held any longer, a waiting "rotate_id" would block
        // Controls() and every other control request. The raw text is kept, so tests compare the
        // exact bytes, key order included.
        std::lock_guard<std::mutex> lock(mu);
        controls.push_back(raw.text());
      }
      if (request->action == "state") return std::string(R"({"deviceId":"t1-me","incoming":{"code":""}})");
      if (request->action == "recent") return std::string(R"({"items":[]})");
      if (request->action == "connect" || request->action == "disconnect") {
        return std::string(R"({"phase":"connecting"})");
      }
      // The second ID is 2^64-1, too large for a signed 64-bit integer and not exact as a double.
      // IDs are numbers here but strings in the tool's answer, so a lossy conversion on the way
      // would show.
      if (request->action == "activity") {
        return std::string(
            R"({"items":[{"id":17,"title":"发出 · x","time":"t","status":"运行中"},)"
            R"({"id":18446744073709551615,"title":"y","time":"t","status":"已完成"}],)"
            R"("detail":{"id":17,"kind":"run","stdout":"hello"},"listPage":0,"listPages":1})");
      }
      // A review without a change falls through to the unknown-operation error at the end.
      if (request->action == "review" && request->change) {
        if (request->change->action == "share_connection") {
          return std::string(R"({"device_id":"t1-me","connection_info":"info"})");
        }
        // Never answers by itself: it signals `reviewing`, waits for the caller to go, then closes
        // `review_ended`. Tests wait on the first to know the request is in progress and on the
        // second to know its connection ended.
        if (request->change->action == "rotate_id") {
          reviewing.Enter();
          ctx.wait();
          review_ended.close();
          return Error("本机审批已取消或超时");
        }
        // Every other change, "set_access" among them, is refused as if the user had said no.
        return Error("本机用户拒绝了 Agent 请求");
      }
      return Error("未知或不完整的本机 MCP 操作");
    };
  }

  // Returns a copy taken under the lock, since serving threads may still be appending.
  std::vector<std::string> Controls() {
    std::lock_guard<std::mutex> lock(mu);
    return controls;
  }
  const std::string& path() const { return server_.path(); }
  const std::string& dir() const { return server_.dir().path(); }

  FakeService service;
  local::testing::Gate blocked;
  // "block" jobs whose caller left. (The service's own count races for finished jobs: the
  // caller may close as soon as it has the result, before the run function returns.)
  std::atomic<int> blocks_released{0};
  local::testing::Gate reviewing;
  Signal review_ended;
  std::mutex mu;
  std::vector<std::string> controls;

 private:
  // Members initialize in declaration order, so this must stay above server_ for the scripts to be
  // in place first, and below `service`, which Script() fills. Destruction runs in reverse:
  // server_ goes before the gates, mutex and list its handlers use.
  bool scripted_ = Script();
  Server server_;
};

ServeOptions To(const App& app) {
  ServeOptions options;
  options.dial = DialTo(app.path());
  return options;
}

boost::json::object Target() {
  return {{"device_id", DeviceID()}, {"session_id", 7}};
}
// Adds the pairs to a copy of the base, replacing a key that is already there. With(Target(),
// {{"command", "print"}}) gives device_id, session_id and command. The list must consist of key
// and value pairs, or it becomes an array and as_object() throws.
boost::json::object With(boost::json::object base, std::initializer_list<boost::json::value_ref> more) {
  const boost::json::value extra(more);
  for (const auto& [key, value] : extra.as_object()) base[key] = value;
  return base;
}

TEST(Tools, ControlActionsReachTheAppAndComeBack) {
  App app;
  InProcessServer server(To(app));
  auto& client = server.client();
  client.Initialize();

  EXPECT_EQ(client.Ok(1, "device_state", {}), Json(R"({"deviceId":"t1-me","incoming":{"code":""}})"));
  EXPECT_EQ(client.Ok(2, "recent_devices", {}), Json(R"({"items":[]})"));
  EXPECT_EQ(client.Ok(3, "connect", {{"device_id", DeviceID()}, {"code", "01234567"}}),
            Json(R"({"phase":"connecting"})"));
  client.Ok(4, "disconnect", Target());
  EXPECT_EQ(client.Ok(5, "local_action", {{"action", "share_connection"}}),
            Json(R"({"device_id":"t1-me","connection_info":"info"})"));
  // The App's refusal comes back as the tool's error text, unchanged.
  EXPECT_EQ(client.Fail(6, "local_action", {{"action", "set_access"}, {"allowed", false}}),
            "本机用户拒绝了 Agent 请求");
  auto activity = client.Ok(7, "activity", {{"view", "history"}, {"record_id", "17"}, {"stderr", true}});
  EXPECT_EQ(activity.at("items").as_array()[0].as_object().at("id"), "17");
  EXPECT_EQ(activity.at("items").as_array()[1].as_object().at("id"), "18446744073709551615");
  EXPECT_EQ(activity.at("detail").as_object().at("id"), "17");
  EXPECT_EQ(activity.at("detail").as_object().at("stdout"), "hello");
  EXPECT_EQ(activity.at("listPages"), 1);

  // Each call waits for its reply, so the order is fixed: seven calls, seven entries. A
  // local_action travels as "review" with its arguments under "change", and the refused set_access
  // is listed too.
  const std::vector<std::string> want = {
      R"({"action":"state"})",
      R"({"action":"recent"})",
      R"({"action":"connect","connect":{"device_id":")" + DeviceID() + R"(","code":"01234567"}})",
      R"({"action":"disconnect","target":{"device_id":")" + DeviceID() + R"(","session_id":7}})",
      R"({"action":"review","change":{"action":"share_connection"}})",
      R"({"action":"review","change":{"action":"set_access","allowed":false}})",
      R"({"action":"activity","activity":{"view":"history","record_id":"17","stderr":true}})",
  };
  EXPECT_EQ(app.Controls(), want);
}

TEST(Tools, AppsWithoutControlActions) {
  // Three answers the server must turn into its own text: an error for an unknown operation, JSON
  // that is valid but not an object, and 600000 bytes, which is reported as over the size limit
  // and not as a bad answer.
  const std::vector<std::pair<LocalControl, std::string>> cases = {
      {[](const Context&, const JsonRaw&) -> Result<std::string> {
         return Error("任务未提交：未知操作");
       },
       std::string(kOldAppText)},
      {[](const Context&, const JsonRaw&) -> Result<std::string> { return std::string("[1]"); },
       std::string(kBadAnswerText)},
      {[](const Context&, const JsonRaw&) -> Result<std::string> {
         return std::string(600000, ' ');
       },
       "本机会话中断，请在操作记录核对结果：本机响应超出大小限制"},
  };
  for (const auto& [control, error] : cases) {
    // Each case needs its own App, because the control is fixed at construction.
    App app(control);
    InProcessServer server(To(app));
    server.client().Initialize();
    EXPECT_EQ(server.client().Fail(1, "device_state", {}), error);
  }
}

TEST(Tools, ControlActionsAreBounded) {
  App app;
  ServeOptions options = To(app);
  // Shortened so the test need not sit out the normal bound; "rotate_id" would otherwise hold the
  // call until then.
  options.calls.review = std::chrono::milliseconds(100);
  InProcessServer server(options);
  server.client().Initialize();
  // The App's review outlives the bound: the call gives up, its connection closes.
  EXPECT_EQ(server.client().Fail(1, "local_action", {{"action", "rotate_id"}}), kCanceledAfterText);
  EXPECT_TRUE(app.review_ended.wait_for(std::chrono::seconds(20)));
}

TEST(Tools, JobsRunAndAreFollowedWithTask) {
  App app;
  InProcessServer server(To(app));
  auto& client = server.client();
  client.Initialize();

  // The call returns while the job is still being submitted; output and result are fetched later
  // through `task` with the call_id.
  auto started = client.Ok(1, "run", With(Target(), {{"command", "print"}}));
  EXPECT_EQ(started.at("phase"), "submitting");
  EXPECT_EQ(started.at("kind"), "run");
  EXPECT_EQ(started.at("device_id"), DeviceID().c_str());
  const std::string call_id(started.at("call_id").as_string());
  auto done = client.Ok(2, "task", {{"call_id", call_id}, {"wait_seconds", 20}});
  // Exit code 3 appears twice, as the result's code and as the outcome's processExitCode. The
  // record number 17 arrives as a string.
  EXPECT_EQ(done, Json(R"({"call_id":")" + call_id + R"(","kind":"run","device_id":")" + DeviceID() +
                       R"(","phase":"finished","record_id":"17","request_id":")" + kRequestID +
                       R"(","stdout":"hello\n","stderr":"warn\n","result":{"code":3,"requestId":")" +
                       kRequestID + R"(","outcome":{"state":"finished","processExitCode":3}}})"));

  client.Ok(3, "codex", With(Target(), {{"prompt", "review"}}));
  client.Ok(4, "files", With(Target(), {{"action", "list"}, {"timeout_seconds", 5}}));
  // Counts all three jobs, the finished print included. Only then are the recorded jobs complete
  // enough to read, under the service's lock.
  ASSERT_TRUE(app.service.finished.WaitEntered(3));
  std::lock_guard<std::mutex> lock(app.service.mu);
  ASSERT_EQ(app.service.jobs.size(), 3u);
  // The call gave no timeout, so 60 is the default for run. The print job is surely first, because
  // its result was awaited before the others were sent.
  EXPECT_EQ(app.service.jobs[0], (protocol::Job{.kind = "run", .text = "print", .timeout = 60}));
  // The codex and files jobs run on threads of their own: either may arrive first.
  auto [codex, files] = app.service.jobs[1].kind == "codex"
                             ? std::tie(app.service.jobs[1], app.service.jobs[2])
                             : std::tie(app.service.jobs[2], app.service.jobs[1]);
  // Only the prompt was given: the 900 second limit and the read-only sandbox are filled in by the
  // tool.
  EXPECT_EQ(codex,
            (protocol::Job{.kind = "codex", .text = "review", .timeout = 900, .sandbox = "read-only"}));
  // The missing path became "." while the given timeout of 5 was kept.
  EXPECT_EQ(files,
            (protocol::Job{.kind = "files", .text = R"({"action":"list","path":"."})", .timeout = 5}));
  EXPECT_EQ(app.service.targets[0], (protocol::SessionTarget{.device_id = DeviceID(), .session_id = 7}));
}

TEST(Tools, CancelTaskClosesTheJobsConnection) {
  App app;
  InProcessServer server(To(app));
  auto& client = server.client();
  client.Initialize();
  auto started = client.Ok(1, "run", With(Target(), {{"command", "block"}}));
  const std::string call_id(started.at("call_id").as_string());
  ASSERT_TRUE(app.blocked.WaitEntered(1));
  // The App's note that the job runs has reached the tracker (it was sent before blocking).
  std::int64_t n = 100;
  while (client.Ok(++n, "task", {{"call_id", call_id}}).at("phase") != "running" && n < 2100) {
  }
  // cancel_task only asks for the end and returns at "canceling"; the `task` call that follows
  // waits for the finish.
  auto canceling = client.Ok(2, "cancel_task", {{"call_id", call_id}});
  EXPECT_EQ(canceling.at("phase"), "canceling");
  auto done = client.Ok(3, "task", {{"call_id", call_id}, {"wait_seconds", 20}});
  EXPECT_EQ(done.at("phase"), "finished");
  // The blocked job wrote no result, so code 130 and "result-unknown" come from the server. The
  // request ID is known only from the App's first note, which is why the test waited for "running"
  // before canceling.
  EXPECT_EQ(done.at("result"),
            Json(R"({"code":130,"error":"调用已取消或超时，请在操作记录核对结果","reason":"result-unknown","requestId":")" +
                 kRequestID + R"(","outcome":{"state":"result-unknown","reason":"result-unknown"}})"));
  ASSERT_TRUE(app.service.finished.WaitEntered(1));
  EXPECT_EQ(app.service.canceled.load(), 1);
  EXPECT_EQ(client.Fail(4, "cancel_task", {{"call_id", "NOPE"}}), kUnknownCancelText);
}

TEST(Tools, LookupAndRecovery) {
  App app;
  InProcessServer server(To(app));
  auto& client = server.client();
  client.Initialize();
  const std::string id(64, 'a');
  EXPECT_EQ(client.Ok(1, "remote_result", {{"request_id", id}}),
            Json(R"({"status":{"requestId":")" + id + R"(","state":"finished","exitCode":0}})"));
  // The status has neither an exit code nor a sync flag: the App reported no exit and
  // output_synced false, and both are left out instead of being shown as empty or false.
  EXPECT_EQ(client.Ok(2, "recover_result", {{"request_id", id}}),
            Json(R"({"status":{"requestId":")" + id + R"(","state":"interrupted"},"error":"同步输出失败"})"));
  // A status for another request is not an answer.
  EXPECT_EQ(client.Fail(3, "remote_result", {{"request_id", std::string(64, '0')}}), "远端没有此任务");
  std::lock_guard<std::mutex> lock(app.service.mu);
  // Lookups and recoveries share one list in call order, so the same ID appears twice before the
  // mismatched one.
  EXPECT_EQ(app.service.task_ids, (std::vector<std::string>{id, id, std::string(64, '0')}));
}

TEST(Tools, WithoutTheApp) {
  local::testing::TempDir empty;
  ServeOptions options;
  // Nothing listens at this name in the fresh directory, so every dial fails.
  options.dial = DialTo(empty / "none");
  InProcessServer server(options);
  auto& client = server.client();
  client.Initialize();
  EXPECT_EQ(client.Fail(1, "device_state", {}), kNoAppText);
  EXPECT_EQ(client.Fail(2, "remote_result", {{"request_id", kRequestID}}), kNoAppText);
  // Unlike the direct calls above, run still returns a call_id. The failed dial shows up later as
  // the job's result, code 125 with "not-submitted", which tells the agent that nothing ran.
  auto started = client.Ok(3, "run", With(Target(), {{"command", "x"}}));
  auto done = client.Ok(4, "task", {{"call_id", started.at("call_id")}, {"wait_seconds", 20}});
  EXPECT_EQ(done.at("result"),
            Json(R"({"code":125,"error":"请先打开本机 tovix App","reason":"not-submitted",)"
                 R"("outcome":{"state":"not-started","reason":"not-submitted"}})"));
}

TEST(Tools, CancelledCallGetsNoReplyAndItsConnectionCloses) {
  App app;
  InProcessServer server(To(app));
  auto& client = server.client();
  client.Initialize();
  // Sent without waiting for a reply, since none is expected; Ok() would wait for one.
  client.Send(1, "tools/call", {{"name", "local_action"}, {"arguments", {{"action", "rotate_id"}}}});
  // The App must already hold the request, or the cancel could arrive before there is a connection
  // to close.
  ASSERT_TRUE(app.reviewing.WaitEntered(1));
  client.Notify("notifications/cancelled", {{"requestId", 1}, {"reason", "user"}});
  EXPECT_TRUE(app.review_ended.wait_for(std::chrono::seconds(20)));
  // Shows that cancelling one call leaves the session usable.
  auto pong = client.Request(2, "ping");
  EXPECT_EQ(pong.as_object().at("result"), boost::json::object());
  // Nothing else came: the cancelled call is not answered.
  server.CloseInput();
  // Once the server has stopped it can write nothing more, so an empty read afterwards proves
  // there was no late answer to call 1.
  ASSERT_TRUE(server.WaitStopped());
  EXPECT_TRUE(client.NextMessage(std::chrono::milliseconds(2000)).is_null());
}

TEST(Tools, EndOfInputCancelsCallsAndJobs) {
  App app;
  InProcessServer server(To(app));
  auto& client = server.client();
  client.Initialize();
  // One job and one direct call are left open together, because each holds its own connection to
  // the App and both must be closed at the end of input.
  client.Ok(1, "run", With(Target(), {{"command", "block"}}));
  ASSERT_TRUE(app.blocked.WaitEntered(1));
  client.Send(2, "tools/call", {{"name", "local_action"}, {"arguments", {{"action", "rotate_id"}}}});
  ASSERT_TRUE(app.reviewing.WaitEntered(1));
  server.CloseInput();
  ASSERT_TRUE(server.WaitStopped());
  // End of input counts as a normal finish for the server, even with work still open.
  EXPECT_TRUE(server.served());
  // The App saw both connections close: the job's context and the review's ended.
  EXPECT_TRUE(app.review_ended.wait_for(std::chrono::seconds(20)));
  ASSERT_TRUE(app.service.finished.WaitEntered(1));
  EXPECT_EQ(app.service.canceled.load(), 1);
}

// ---- The real program ----

TEST(RawSession, StdoutCarriesOneJsonRpcMessagePerLine) {
  // The program is given only the directory and must find the socket itself, so the App listens
  // under a name built from the effective user ID instead of the fixed test name.
  App app({}, "tovix-v1-" + std::to_string(geteuid()));
  testing::McpProcess mcp(TOVIX_BINARY, app.dir());
  auto& client = mcp.client();
  client.Initialize();
  client.Request(1, "tools/list");
  // Its answer carries a null ID and so matches no request; the client sets it aside and it is
  // read near the end.
  client.SendLine("not json");
  client.Ok(2, "device_state", {});
  auto started = client.Ok(3, "run", With(Target(), {{"command", "print"}}));
  // Waits for the print job to finish, so the blocked job is the only one open when input closes.
  client.Ok(4, "task", {{"call_id", started.at("call_id")}, {"wait_seconds", 20}});
  // A write without a path is refused in the call's own reply, with no call_id to follow.
  EXPECT_EQ(client.Fail(5, "files", With(Target(), {{"action", "write"}})),
            "请使用指定目录中的相对路径，分隔符用 /");
  client.Ok(6, "run", With(Target(), {{"command", "block"}}));
  ASSERT_TRUE(app.blocked.WaitEntered(1));
  mcp.CloseInput();  // mid-job: the program cancels it and leaves
  EXPECT_EQ(mcp.Wait(), 0);
  // Two finished jobs are the print and the block; with both done, the count of released blocks
  // can no longer change.
  ASSERT_TRUE(app.service.finished.WaitEntered(2));
  EXPECT_EQ(app.blocks_released.load(), 1);
  auto parse_error = client.NextMessage();  // the answer to "not json", kept while waiting
  EXPECT_EQ(parse_error, Json(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"));
  EXPECT_TRUE(client.NextMessage(std::chrono::milliseconds(100)).is_null());

  // Eight replies are due: initialize, the tool list, the parse error, and calls 2 to 6.
  ASSERT_GE(client.lines().size(), 8u);
  for (const std::string& line : client.lines()) {
    auto parsed = ParseJson(line);
    ASSERT_TRUE(parsed && parsed->is_object()) << line;
    const auto& message = parsed->as_object();
    EXPECT_EQ(message.at("jsonrpc"), "2.0");
    // Requires an ID on each line, null included, so a stray notification on stdout would fail
    // here.
    EXPECT_TRUE(message.contains("id"));
    // Comparing the two booleans for inequality demands exactly one of result and error, never
    // both or neither.
    EXPECT_NE(message.contains("result"), message.contains("error")) << line;
  }
}

}  // namespace
}  // namespace tovix::agentmcp
