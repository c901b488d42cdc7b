// The console client's argument parsing, case by case: what it sends, what it prints and
// how it exits before anything is sent.
#include <gtest/gtest.h>

#include "cli.h"

namespace tovix::cli {
namespace {

// Takes everything in one write and never fails, so the tests see exactly what was printed, in
// order.
class Buffer : public protocol::Writer {
 public:
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  std::string text;
};

// A valid ID is 64 lowercase hexadecimal digits. The bad ones below differ from it in one point
// each: 63 digits, a capital E, or a g.
const std::string kID(64, 'e');
const std::string kUsage(UsageText());

// `request` and `json_result` have defaults, so rows that end without a call can leave them out.
struct Case {
  std::vector<std::string> args;
  int exit_code;      // -1: a call is made
  std::string out;    // standard output before any call
  std::string err;    // standard error before any call
  std::string request{};  // the request's JSON when a call is made
  bool json_result = false;
};

std::string Err(std::string_view message) { return "tovix: " + std::string(message) + "\n"; }

TEST(CliParse, Cases) {
  // Also expected when the ID is missing or when two are given.
  const std::string bad_id = Err("请提供操作记录中的完整任务 ID（参见 --help）");
  // For values that parse but lie outside the range: zero, negative or above one hour. The limit
  // applies to the exact value, so 1h plus one nanosecond is refused. Within the range, the
  // request carries whole seconds rounded up: 1500ms becomes 2 and 1ns becomes 1. A value that
  // does not parse, such as "60" without a unit, gets the option error with the usage text
  // instead.
  const std::string range = Err("超时上限为 1 小时（参见 --help）");
  // The command must be one argument, so "a" "b" is refused rather than joined. After "--" nothing
  // is read as an option, which is how "--dir" can itself be the command.
  const std::string one = Err("请传入一个命令或任务（参见 --help）");
  // list takes at most one path and uses "." without one, read takes exactly one, and write needs
  // a path and a content.
  const std::string bad_files = Err("文件操作参数无效（参见 --help）");
  const std::vector<Case> cases = {
      {{}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"help"}, 0, kUsage, ""},
      {{"serve"}, 2, "", Err("未知操作，请运行 tovix --help")},
      {{"service"}, 125, "{\"startupError\":\"请先启动 tovix-windows\"}\n", Err("请先启动 tovix-windows")},
      {{"mcp", "--x"}, 2, "", Err("MCP 入口不需要额外参数")},
      {{"status"}, 2, "", bad_id},
      {{"status", kID.substr(1)}, 2, "", bad_id},
      {{"status", std::string(63, 'e') + "E"}, 2, "", bad_id},
      {{"status", std::string(63, 'e') + "g"}, 2, "", bad_id},
      {{"status", kID, kID}, 2, "", bad_id},
      {{"status", kID}, -1, "", "", R"({"kind":"","text":"","timeout":0,"lookup":")" + kID + "\"}"},
      {{"recover", kID}, -1, "", "", R"({"kind":"","text":"","timeout":0,"recover":")" + kID + "\"}"},
      // run: the command after "--" as one argument, 60 s by default.
      {{"run", "--", "Get-Date; echo 'a b'"}, -1, "", "",
       R"({"kind":"run","text":"Get-Date; echo 'a b'","timeout":60})"},
      {{"run", "uname"}, -1, "", "", R"({"kind":"run","text":"uname","timeout":60})"},
      {{"run", "--", "--dir"}, -1, "", "", R"({"kind":"run","text":"--dir","timeout":60})"},
      {{"run", "--timeout", "90s", "--", "x"}, -1, "", "", R"({"kind":"run","text":"x","timeout":90})"},
      {{"run", "-timeout=1500ms", "x"}, -1, "", "", R"({"kind":"run","text":"x","timeout":2})"},
      {{"run", "--timeout=1h", "x"}, -1, "", "", R"({"kind":"run","text":"x","timeout":3600})"},
      {{"run", "--timeout", "1.5m", "x"}, -1, "", "", R"({"kind":"run","text":"x","timeout":90})"},
      {{"run", "--timeout", "1ns", "x"}, -1, "", "", R"({"kind":"run","text":"x","timeout":1})"},
      {{"run", "--timeout", "0", "x"}, 2, "", range},
      {{"run", "--timeout", "2h", "x"}, 2, "", range},
      {{"run", "--timeout", "1h0m0.000000001s", "x"}, 2, "", range},
      {{"run", "--timeout", "-5s", "x"}, 2, "", range},
      {{"run", "--timeout", "60", "x"}, 2, "", Err("选项 -timeout 的值 \"60\" 无效") + kUsage},
      {{"run", "--timeout", "9999999999999h", "x"}, 2, "",
       Err("选项 -timeout 的值 \"9999999999999h\" 无效") + kUsage},
      {{"run", "--device", "工作站", "--dir", "/srv", "--json-result", "--", "ls"}, -1, "", "",
       R"({"kind":"run","device":"工作站","dir":"/srv","text":"ls","timeout":60})", true},
      {{"run", "--json-result=false", "ls"}, -1, "", "", R"({"kind":"run","text":"ls","timeout":60})"},
      {{"run", "--json-result=maybe", "ls"}, 2, "", Err("选项 -json-result 的值 \"maybe\" 无效") + kUsage},
      {{"run"}, 2, "", one},
      {{"run", "--", "a", "b"}, 2, "", one},
      {{"run", "--sandbox", "read-only", "--", "x"}, 2, "", Err("未定义的选项：-sandbox") + kUsage},
      {{"run", "--dir"}, 2, "", Err("选项 -dir 需要一个值") + kUsage},
      {{"run", "---dir", "x"}, 2, "", Err("选项格式无效：---dir") + kUsage},
      {{"run", "--help", "--", "x"}, 0, "", kUsage},
      {{"run", "--dir", "/x", "-h"}, 0, "", kUsage},
      {{"run", "--", "   "}, 2, "", Err("命令或提示词必须为非空文本，且不超过 32768 字节")},
      // codex: 15 minutes and read-only by default.
      {{"codex", "--", "fix it"}, -1, "", "",
       R"({"kind":"codex","text":"fix it","timeout":900,"sandbox":"read-only"})"},
      {{"codex", "--sandbox=workspace-write", "--timeout", "1h", "t"}, -1, "", "",
       R"({"kind":"codex","text":"t","timeout":3600,"sandbox":"workspace-write"})"},
      {{"codex", "--sandbox", "full", "t"}, 2, "", Err("Codex 沙箱只支持 read-only 或 workspace-write")},
      // files: the shapes of the file request.
      {{"files", "--", "list"}, -1, "", "",
       R"({"kind":"files","text":"{\"action\":\"list\",\"path\":\".\"}","timeout":60})"},
      {{"files", "list", "docs/a"}, -1, "", "",
       R"({"kind":"files","text":"{\"action\":\"list\",\"path\":\"docs/a\"}","timeout":60})"},
      {{"files", "--", "write", "a.txt", "<hi>"}, -1, "", "",
       R"({"kind":"files","text":"{\"action\":\"write\",\"path\":\"a.txt\",\"content\":\"\\u003chi\\u003e\"}","timeout":60})"},
      {{"files", "--", "remove", "old"}, -1, "", "",
       R"({"kind":"files","text":"{\"action\":\"remove\",\"path\":\"old\"}","timeout":60})"},
      {{"files", "--", "write", "a.txt"}, 2, "", bad_files},
      {{"files", "--", "list", "a", "b"}, 2, "", bad_files},
      {{"files", "--", "read"}, 2, "", bad_files},
      {{"files", "--", "read", "a", "b"}, 2, "", bad_files},
      {{"files"}, 2, "", bad_files},
      {{"files", "--", "write", "a", "b", "c"}, 2, "", bad_files},
      {{"files", "--dir", "/x", "--", "list"}, 2, "",
       Err("文件操作使用伙伴指定的目录，不接受 --dir 或 --sandbox")},
      {{"files", "--", "remove", "../up"}, 2, "", ""},  // refused by the job's own check
  };
  for (const Case& c : cases) {
    std::string joined;
    // The brackets show where each argument begins and ends, so [a][b] can be told from [a b] in a
    // failure message.
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Buffer out;
    Buffer err;
    const Command command = Parse(c.args, out, err);
    if (c.exit_code >= 0) {
      EXPECT_EQ(command.action, Command::Action::kExit);
      EXPECT_EQ(command.exit_code, c.exit_code);
      EXPECT_EQ(out.text, c.out);
      // An empty `err` has two meanings. With exit code 0, stderr must be empty; with another code
      // the wording is left open and only the prefix is checked, as for the "../up" row.
      if (!c.err.empty() || c.exit_code == 0) {
        EXPECT_EQ(err.text, c.err);
      } else {
        EXPECT_TRUE(err.text.starts_with("tovix: ")) << err.text;
      }
      continue;
    }
    EXPECT_EQ(command.action, Command::Action::kCall);
    // The whole text is compared, so the order of the fields and the absence of unused ones, such
    // as "dir", are part of the check.
    EXPECT_EQ(EncodeJson(command.request), c.request);
    EXPECT_EQ(command.json_result, c.json_result);
    // A call must start with both outputs clean, because what follows on them belongs to the job.
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(err.text, "");
  }
}

TEST(CliParse, McpRunsTheServerAndReportsItsFailure) {
  Buffer out;
  Buffer err;
  const std::vector<std::string> args = {"mcp"};
  EXPECT_EQ(Parse(args, out, err).action, Command::Action::kMcp);
  // Parse only reports kMcp; Run is what calls this function. Success and cancellation both exit
  // with 0, so stopping the server is not an error, while any other failure gives 125.
  Options ok{.mcp = [](const Context&) -> Result<void> { return Ok(); }};
  EXPECT_EQ(cli::Run(Background(), args, out, err, ok), 0);
  Options failing{.mcp = [](const Context&) -> Result<void> { return Error("标准输入已关闭"); }};
  EXPECT_EQ(cli::Run(Background(), args, out, err, failing), 125);
  // `err` gathers text across the calls, so this comparison also shows that Parse and the
  // successful run printed nothing.
  EXPECT_EQ(err.text, "tovix: 标准输入已关闭\n");
  Options canceled{.mcp = [](const Context&) -> Result<void> { return CanceledError(); }};
  EXPECT_EQ(cli::Run(Background(), args, out, err, canceled), 0);
}

TEST(CliParse, Durations) {
  using std::chrono::nanoseconds;
  // Values are nanoseconds in 64 bits: 1h2m3.5s is 3723.5 s, or 3723500000000. 2562047h still fits
  // below the maximum of 9223372036854775807, and one hour more would overflow, so it is refused.
  // Only "0" may stand without a unit. The two microsecond spellings look alike but use different
  // characters, the micro sign and the Greek mu.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0", 0}, {"1s", 1000000000}, {"+1.5s", 1500000000}, {"-2m", -120000000000},
      {"1h2m3.5s", 3723500000000}, {"1500ms", 1500000000}, {"3us", 3000}, {"3µs", 3000},
      {"3μs", 3000}, {".5s", 500000000}, {"5.s", 5000000000}, {"2562047h", 9223369200000000000},
      {"2562048h", std::nullopt}, {"", std::nullopt}, {"s", std::nullopt}, {"1", std::nullopt},
      {"1x", std::nullopt}, {".s", std::nullopt}, {"1s2", std::nullopt}, {"--1s", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = ParseDuration(text);
    // Checked with ASSERT because a mismatch would let the code below read the value of an empty
    // result.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(got->count(), *want);
    }
  }
}

}  // namespace
}  // namespace tovix::cli
