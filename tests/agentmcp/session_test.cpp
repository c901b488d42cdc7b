// The JSON-RPC session as an MCP client sees it: protocol faults and how each is answered,
// version negotiation, the tool list, and arguments checked against the input schemas.
#include <gtest/gtest.h>

#include "mcp_fixture.h"

namespace tovix::agentmcp {
namespace {

using testing::InProcessServer;
using testing::Json;

// A server whose App is never reached (no socket there).
ServeOptions NoApp(const local::testing::TempDir& dir) {
  ServeOptions options;
  options.dial = testing::DialTo(dir / "none");
  return options;
}

// Gives 0 when the reply has no error member, which is how a row with code 0 stands for a result.
// The reply must be an object, since as_object throws for other kinds.
std::int64_t ErrorCode(const boost::json::value& reply) {
  const auto* error = reply.as_object().if_contains("error");
  return error == nullptr ? 0 : error->as_object().at("code").as_int64();
}

// All rows run in order on one session, so the state left by one row holds for the next: the first
// two need a session that is not yet initialized, and the later ones need the initialize in
// between. After each row a ping shows that the session still answers.
TEST(Session, ProtocolFaultsAreAnsweredAndTheSessionGoesOn) {
  local::testing::TempDir dir;
  InProcessServer server(NoApp(dir));
  auto& client = server.client();

  // For a row with replied false, id and code are not looked at.
  struct Case {
    std::string name;
    std::string line;
    bool replied;
    boost::json::value id;
    std::int64_t code;  // 0: a result
  };
  // The text before the padding has 43 bytes and the closing brace adds one, so 262144 - 44 spaces
  // bring the line to exactly 262144 bytes. JSON allows blanks before the brace, so the line is
  // still a valid ping.
  const std::string padded_ping =
      R"({"jsonrpc":"2.0","id":"big","method":"ping")" + std::string(262144 - 44, ' ') + "}";
  ASSERT_EQ(padded_ping.size(), 262144u);
  // A fault is answered with the request's own id where one can be read, and with null otherwise:
  // the row without jsonrpc gets 6 back, while cut JSON, a batch or an id that is an object gets
  // null. Messages without an id and stray responses get no answer, but a notification method sent
  // with an id counts as an unknown method.
  const std::vector<Case> cases = {
      {"request before initialize", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true, 1, -32600},
      {"ping before initialize", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", true, 2, 0},
      {"initialize", R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})", true, 3, 0},
      {"initialized", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false, nullptr, 0},
      {"not JSON", "hello there", true, nullptr, -32700},
      {"cut JSON", R"({"jsonrpc":"2.0","id":4,"method":)", true, nullptr, -32700},
      {"batch", R"([{"jsonrpc":"2.0","id":5,"method":"ping"}])", true, nullptr, -32600},
      {"not an object", "42", true, nullptr, -32600},
      {"no jsonrpc member", R"({"id":6,"method":"ping"})", true, 6, -32600},
      {"id of the wrong type", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", true, nullptr, -32600},
      {"unknown method", R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", true, 7, -32601},
      {"notification with an id", R"({"jsonrpc":"2.0","id":8,"method":"notifications/initialized"})", true, 8, -32601},
      {"cancellation of an unknown id", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", false, nullptr, 0},
      {"a response from the client", R"({"jsonrpc":"2.0","id":9,"result":{}})", false, nullptr, 0},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/whatever"})", false, nullptr, 0},
      {"second initialize", R"({"jsonrpc":"2.0","id":10,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", true, 10, -32600},
      {"unknown tool", R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"format_disk","arguments":{}}})", true, 11, -32602},
      {"tool without name", R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{}})", true, 12, -32602},
      {"arguments not an object", R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"task","arguments":[1]}})", true, 13, -32602},
      {"line over the limit", std::string(262145, 'x'), true, nullptr, -32600},
      {"line at the limit", padded_ping, true, "big", 0},
      {"string id", R"({"jsonrpc":"2.0","id":"s-1","method":"ping"})", true, "s-1", 0},
  };
  // The probe ids start at 1001, well above the numeric ids in the table, so the reply to a ping
  // cannot be taken for the reply to a row.
  std::int64_t probe = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.SendLine(c.line);
    // The ping makes silence testable without waiting for a timeout: if the row gets no answer,
    // the next message is already the ping's reply, and an unwanted answer would show up in its
    // place.
    client.Send(++probe, "ping");
    boost::json::value first = client.NextMessage();
    ASSERT_TRUE(first.is_object());
    if (c.replied) {
      EXPECT_EQ(first.as_object().at("id"), c.id);
      EXPECT_EQ(ErrorCode(first), c.code) << boost::json::serialize(first);
      // The row's answer must come before the ping's, so this also checks that these replies keep
      // the order of the requests.
      first = client.NextMessage();
    }
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first.as_object().at("id"), probe) << boost::json::serialize(first);
    EXPECT_EQ(first.as_object().at("result"), boost::json::object());
  }
  // These are the raw lines received during the loop, error replies with a null id included.
  for (const std::string& line : client.lines()) {
    EXPECT_EQ(Json(line).as_object().at("jsonrpc"), "2.0");
  }
}

// A listed version is echoed back, while an unknown one, whether later (2026-07-28) or malformed
// (1.0), is answered with 2025-11-25 instead of an error.
TEST(Session, NegotiatesTheProtocolVersion) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"1.0", "2025-11-25"},
  };
  local::testing::TempDir dir;
  for (const auto& [asked, answered] : cases) {
    // Each version needs its own server, because a session refuses a second initialize.
    InProcessServer server(NoApp(dir));
    auto reply = server.client().Request(1, "initialize",
                                         {{"protocolVersion", asked}, {"capabilities", boost::json::object()}});
    const auto& result = reply.as_object().at("result").as_object();
    EXPECT_EQ(result.at("protocolVersion"), answered.c_str());
    EXPECT_EQ(result.at("serverInfo"), Json(R"({"name":"tovix","version":"1.0.1"})"));
    EXPECT_EQ(result.at("instructions"), kInstructions.data());
    EXPECT_TRUE(result.at("capabilities").as_object().contains("tools"));
  }
  // Leaving the version out is an error, unlike asking for an unknown one.
  InProcessServer server(NoApp(dir));
  EXPECT_EQ(ErrorCode(server.client().Request(1, "initialize", boost::json::object())), -32602);
}

TEST(Session, ListsTheThirteenToolsWithSchemasFromTheirRecords) {
  local::testing::TempDir dir;
  InProcessServer server(NoApp(dir));
  server.client().Initialize();
  auto reply = server.client().Request(1, "tools/list");
  const auto& tools = reply.as_object().at("result").as_object().at("tools").as_array();
  // The order matters, since tools are compared by position and picked by index below: 0 is
  // device_state, 4 is local_action and 5 is run. The flag is the expected value of both the
  // read-only and the idempotent hint.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"device_state", true}, {"recent_devices", true}, {"connect", false},
      {"disconnect", false},  {"local_action", false},  {"run", false},
      {"codex", false},       {"files", false},         {"task", true},
      {"cancel_task", false}, {"activity", true},       {"remote_result", true},
      {"recover_result", false}};
  // This stops the test on a different count, so that expected[i] stays in range in the loop.
  ASSERT_EQ(tools.size(), expected.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& tool = tools[i].as_object();
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(tool.at("name"), expected[i].first.c_str());
    EXPECT_EQ(tool.at("annotations"),
              boost::json::value({{"readOnlyHint", expected[i].second},
                                  {"idempotentHint", expected[i].second}}));
    EXPECT_EQ(tool.at("inputSchema").as_object().at("type"), "object");
    EXPECT_FALSE(tool.contains("outputSchema"));
  }
  EXPECT_EQ(tools[5].as_object().at("description"),
            "Submit a shell command to the specifically identified partner/session, subject to its "
            "approval policy. Returns a call_id; use task for progress, output, and exit status.");
  // Both sides are compared as parsed JSON, so the order of object members does not matter, but
  // the order within "required" does. The range of timeout_seconds stands only in its description,
  // so the schema itself lets 3601 through and the tool has to refuse it.
  EXPECT_EQ(tools[5].as_object().at("inputSchema"), Json(R"({"type":"object","properties":{
      "device_id":{"type":"string","description":"Full partner device ID from connect or device_state"},
      "session_id":{"type":"integer","minimum":0,"description":"Current outgoing session ID from connect or device_state"},
      "timeout_seconds":{"type":"integer","description":"Remote execution timeout in seconds, from 1 to 3600; approval time is separate"},
      "command":{"type":"string","description":"Single user-requested PowerShell or zsh command, according to the partner platform"},
      "directory":{"type":"string","description":"Absolute working directory on the partner; omit for the partner user's home"}},
      "required":["device_id","session_id","command"],"additionalProperties":false})"));
  // Only action is required here; that set_access also needs allowed is said in the description,
  // not in the schema.
  const auto& change = tools[4].as_object().at("inputSchema").as_object();
  EXPECT_EQ(change.at("required"), Json(R"(["action"])"));
  EXPECT_EQ(change.at("properties").as_object().at("allowed"),
            Json(R"({"type":"boolean","description":"Required for set_access"})"));
  // A tool without required arguments leaves the member out rather than sending an empty array.
  EXPECT_FALSE(tools[0].as_object().at("inputSchema").as_object().contains("required"));
}

// These faults come back as tool results with isError set, which Fail insists on, and not as
// JSON-RPC errors. Arguments that are not an object at all are the other case, answered with
// -32602 in the first test.
TEST(Session, ArgumentsThatBreakTheSchemaAreToolErrors) {
  local::testing::TempDir dir;
  InProcessServer server(NoApp(dir));
  auto& client = server.client();
  client.Initialize();
  const std::string id = testing::DeviceID();
  struct Case {
    std::string tool;
    std::string args;
    std::string error;
  };
  // The first seven rows break the input schema; the other six pass it and are refused by checks
  // on the values. So 1.5 is no integer, but 3.0 counts as one and the call gets as far as the
  // unknown call_id; session 0 meets the minimum of 0 and fails as no session. A request id is
  // refused for capital letters at the right length of 64, and for being one character short.
  const std::vector<Case> cases = {
      {"run", R"({"device_id":"ID","session_id":"7","command":"x"})", R"(参数不符合输入格式："session_id" 须为 非负整数)"},
      {"run", R"({"device_id":"ID","session_id":-7,"command":"x"})", R"(参数不符合输入格式："session_id" 须为 非负整数)"},
      {"run", R"({"device_id":"ID","session_id":7})", R"(参数不符合输入格式：缺少必填参数 "command")"},
      {"run", R"({"device_id":"ID","session_id":7,"command":"x","cwd":"/"})", R"(参数不符合输入格式：未知参数 "cwd")"},
      {"task", R"({"call_id":"A","wait_seconds":1.5})", R"(参数不符合输入格式："wait_seconds" 须为 整数)"},
      {"local_action", R"({"action":"set_access","allowed":"yes"})", R"(参数不符合输入格式："allowed" 须为 布尔值)"},
      {"device_state", R"({"verbose":true})", R"(参数不符合输入格式：未知参数 "verbose")"},
      {"task", R"({"call_id":"NOPE","wait_seconds":3.0})", std::string(kUnknownCallText)},
      {"run", R"({"device_id":"ID","session_id":0,"command":"x"})", std::string(kNoSessionText)},
      {"run", R"({"device_id":"ID","session_id":7,"command":"x","timeout_seconds":3601})", "超时须在 1 到 3600 秒之间"},
      {"files", R"({"device_id":"ID","session_id":7,"action":"read","path":"../x"})", "请使用指定目录中的相对路径，分隔符用 /"},
      {"remote_result", R"({"request_id":")" + std::string(64, 'A') + "\"}", std::string(kBadRequestIDText)},
      {"recover_result", R"({"request_id":")" + std::string(63, 'a') + "\"}", std::string(kBadRequestIDText)},
  };
  std::int64_t n = 0;
  // The row is copied because its placeholder is replaced. The four characters of "ID", quotes
  // included, give way to the quoted device ID; rows without it stay as they are.
  for (Case c : cases) {
    if (auto at = c.args.find("\"ID\""); at != std::string::npos) c.args.replace(at, 4, "\"" + id + "\"");
    SCOPED_TRACE(c.tool + " " + c.args);
    EXPECT_EQ(client.Fail(++n, c.tool, Json(c.args).as_object()), c.error);
  }
}

}  // namespace
}  // namespace tovix::agentmcp
