/*
 * Turns the argument list into a Command and carries it out. Parse answers help, "service" and bad
 * arguments itself, and hands run, codex and files to ParseJob, which reads the flags and fills a
 * LocalRequest. Run then acts on the Command: it returns the ready exit code, starts the MCP
 * server or enters Call. Call sends the request as one line of JSON, Relay copies the incoming
 * frames to the two writers until a result arrives, and Finish turns that result into the exit
 * code. Failures found on this side are shaped as results too, so they leave through Finish as
 * well.
 */
#include "cli.h"

#include <optional>
#include <vector>

#include "local/pipe.h"
#include "protocol/file_request.h"
#include "protocol/frame.h"
#include "protocol/result.h"

namespace tovix::cli {
namespace {

constexpr std::string_view kUsage =
    "用法：\n"
    "  tovix mcp\n"
    "  tovix run   [--device 名称] [--dir 伙伴设备目录] [--timeout 60s] -- '命令'\n"
    "  tovix codex [--device 名称] [--dir 伙伴设备目录] [--timeout 15m] [--sandbox "
    "read-only|workspace-write] -- '任务'\n"
    "  tovix files [--device 名称] [--timeout 60s] -- list [相对路径]\n"
    "  tovix files [--device 名称] -- read|mkdir|remove 相对路径\n"
    "  tovix files [--device 名称] -- write 相对路径 '文本'\n"
    "  tovix status 任务ID\n"
    "  tovix recover 任务ID\n"
    "目录省略时使用伙伴设备的用户主目录。-- 后的命令或任务作为一个参数传入；Ctrl+C 取消。\n"
    "files 使用受控端选定的目录。路径分隔符使用 /。\n"
    "run、codex、files 可在 -- 前加 --json-result，在标准错误末尾输出结构化结果。\n";

constexpr std::string_view kUnknownCommand = "未知操作，请运行 tovix --help";
constexpr std::string_view kMcpArguments = "MCP 入口不需要额外参数";
constexpr std::string_view kBadTaskID = "请提供操作记录中的完整任务 ID（参见 --help）";
constexpr std::string_view kTimeoutRange = "超时上限为 1 小时（参见 --help）";
constexpr std::string_view kOneText = "请传入一个命令或任务（参见 --help）";
constexpr std::string_view kBadFiles = "文件操作参数无效（参见 --help）";
constexpr std::string_view kNoMcp = "此版本的 tovix 未包含 MCP 服务";

// The outcome of the write is dropped, so a closed output does not change the exit code.
void Put(protocol::Writer& w, std::string_view text) {
  (void)w.Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size()));
}

// "tovix: <message>\n" on standard error.
void ErrorLine(protocol::Writer& err, std::string_view message) {
  // Joined into one string first, so that the line goes out in a single Write.
  std::string line = "tovix: ";
  line += message;
  line += '\n';
  Put(err, line);
}

// Relies on Command starting out with the action kExit.
Command Exit(int code) {
  Command command;
  command.exit_code = code;
  return command;
}

Command UsageError(protocol::Writer& err, std::string_view message) {
  ErrorLine(err, message);
  return Exit(kExitUsage);
}

// Takes exactly 64 lowercase hexadecimal digits; uppercase digits or a shortened ID are refused.
bool IsTaskID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The flags of run, codex and files, parsed the way Go's flag package does.
struct Flags {
  std::string dir;
  std::string device;
  bool json_result = false;
  // Accepted for codex only; stays empty for run and files.
  std::string sandbox;
  // Zero would be refused by ParseJob, which therefore stores a default before the flags are read.
  std::chrono::nanoseconds timeout{};
  std::vector<std::string> positional;
};

// Both kHelp and kError make ParseJob print the usage to standard error; they differ in the exit
// code, 0 against kExitUsage.
enum class FlagOutcome { kOk, kHelp, kError };

// Only these exact spellings count: "yes" or "tRUE" gives nothing, which SetFlag reports as a bad
// value.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// Sets flag `name` of `command`; an error message, or nothing.
std::optional<std::string> SetFlag(std::string_view command, Flags& flags, std::string_view name,
                                   std::optional<std::string_view> value,
                                   std::span<const std::string> rest, std::size_t& i) {
  // This flag never takes the next argument as its value. "--json-result=false" switches it off,
  // while in "--json-result false" the word "false" becomes the first positional argument.
  if (name == "json-result") {
    if (!value) {
      flags.json_result = true;
      return std::nullopt;
    }
    auto parsed = ParseBool(*value);
    if (!parsed) return Sprintf("选项 -%s 的值 %q 无效", name, *value);
    flags.json_result = *parsed;
    return std::nullopt;
  }
  // Stays null for timeout, which needs parsing, and for names that are unknown here. "--sandbox"
  // given to run or files therefore ends as an undefined flag.
  std::string* text = nullptr;
  if (name == "dir") text = &flags.dir;
  if (name == "device") text = &flags.device;
  if (name == "sandbox" && command == "codex") text = &flags.sandbox;
  if (text == nullptr && name != "timeout") return Sprintf("未定义的选项：-%s", name);
  // The value is the next argument, and advancing the caller's index keeps ParseFlags from reading
  // it again as a flag. It is taken even when it starts with a dash: "--dir --json-result" sets
  // the directory to "--json-result". With "--dir=" the value is present but empty, so nothing
  // further is consumed.
  if (!value) {
    if (i + 1 >= rest.size()) return Sprintf("选项 -%s 需要一个值", name);
    value = rest[++i];
  }
  if (text != nullptr) {
    *text = std::string(*value);
    return std::nullopt;
  }
  auto duration = ParseDuration(*value);
  if (!duration) return Sprintf("选项 -%s 的值 %q 无效", name, *value);
  flags.timeout = *duration;
  return std::nullopt;
}

// Reads flags up to the first argument that is not one; a lone "-" counts as such an argument.
// Flags placed after it stay positional. A flag given twice keeps its last value.
FlagOutcome ParseFlags(std::string_view command, std::span<const std::string> rest, Flags& flags,
                       protocol::Writer& err) {
  std::size_t i = 0;
  for (; i < rest.size(); ++i) {
    std::string_view arg = rest[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    // Refuses forms such as "---dir" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      ErrorLine(err, Sprintf("选项格式无效：%s", arg));
      return FlagOutcome::kError;
    }
    std::optional<std::string_view> value;
    // Splits at the first equals sign only, so "--dir=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Checked before SetFlag, which does not know these names. A bad flag further left is reported
    // first.
    if (name == "help" || name == "h") return FlagOutcome::kHelp;
    if (auto failed = SetFlag(command, flags, name, value, rest, i)) {
      ErrorLine(err, *failed);
      return FlagOutcome::kError;
    }
  }
  // Here i is just past "--", at the first positional argument, or at the end, which leaves the
  // list empty.
  flags.positional.assign(rest.begin() + static_cast<std::ptrdiff_t>(i), rest.end());
  return FlagOutcome::kOk;
}

// The file request of "files" from its positional arguments, or nothing for a bad shape.
std::optional<protocol::FileRequest> FileShape(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 3) return std::nullopt;
  protocol::FileRequest request{.action = args[0]};
  if (args[0] == protocol::kActionList) {
    if (args.size() > 2) return std::nullopt;
    // "list" without a path means the top directory.
    request.path = args.size() == 2 ? args[1] : ".";
  } else if (args[0] == protocol::kActionWrite) {
    if (args.size() != 3) return std::nullopt;
    request.path = args[1];
    request.content = args[2];
  } else {
    // Any other action takes exactly one path; its name is not checked here.
    if (args.size() != 2) return std::nullopt;
    request.path = args[1];
  }
  return request;
}

Command ParseJob(std::string_view kind, std::span<const std::string> rest, protocol::Writer& err) {
  Flags flags;
  // The defaults have to be in place before ParseFlags, which overwrites only what the user gave.
  flags.timeout = kind == protocol::kKindCodex ? std::chrono::minutes(15) : std::chrono::seconds(60);
  if (kind == protocol::kKindCodex) flags.sandbox = std::string(protocol::kSandboxReadOnly);
  switch (ParseFlags(kind, rest, flags, err)) {
    case FlagOutcome::kHelp:
      Put(err, kUsage);
      return Exit(0);
    case FlagOutcome::kError:
      Put(err, kUsage);
      return Exit(kExitUsage);
    case FlagOutcome::kOk:
      break;
  }
  // ParseDuration accepts "0" and "-5s", so they are turned away here. Exactly one hour still
  // passes.
  if (flags.timeout <= std::chrono::nanoseconds(0) || flags.timeout > std::chrono::hours(1)) {
    return UsageError(err, kTimeoutRange);
  }
  Command command;
  command.action = Command::Action::kCall;
  command.json_result = flags.json_result;
  protocol::LocalRequest& job = command.request;
  job.kind = std::string(kind);
  job.device = flags.device;
  job.dir = flags.dir;
  job.sandbox = flags.sandbox;
  // Rounds up to whole seconds: 1500ms is 1500000000 ns, the sum 2499999999 divides to 2. Even 1ns
  // becomes 1, so a positive limit never turns into zero.
  job.timeout = (flags.timeout.count() + 999999999) / 1000000000;
  if (kind == protocol::kKindFiles) {
    auto request = FileShape(flags.positional);
    if (!request) return UsageError(err, kBadFiles);
    // For files the text field carries the whole file request as JSON; for run and codex it is the
    // argument itself.
    job.text = EncodeJson(*request);
  } else {
    // An unquoted command such as "-- echo hi" arrives as two arguments and is refused, not
    // joined.
    if (flags.positional.size() != 1) return UsageError(err, kOneText);
    job.text = flags.positional[0];
  }
  // Comes last because it judges the finished request.
  if (auto valid = job.Validate(); !valid) return UsageError(err, valid.error().text());
  return command;
}

// {"tovixResult": result}, the structured result at the end of standard error.
struct ResultLine {
  protocol::Result result;
};
void WriteJson(JsonObjectWriter& out, const ResultLine& value) {
  out.Field("tovixResult", value.result);
}
void ReadJson(JsonObjectReader& in, ResultLine& value) { in.Field("tovixResult", value.result); }

// Takes the result by value because the JSON form fills in its outcome before encoding.
int Finish(protocol::Writer& err, bool json_result, const protocol::LocalRequest& request,
           protocol::Result result) {
  if (json_result) {
    result.outcome = result.Describe(request.kind != protocol::kKindFiles);
    // The leading line feed puts the JSON on a line of its own even when the relayed error output
    // did not end with one.
    Put(err, "\n" + EncodeJson(ResultLine{result}) + "\n");
  } else if (!result.error.empty()) {
    ErrorLine(err, result.error);
  }
  // A POSIX parent sees only the low 8 bits of an exit status, so 256 would look like success.
  // Larger codes become 1, and the real number is printed only without JSON, where nothing may
  // follow the structured line.
  if (result.code <= 255) return static_cast<int>(result.code);
  if (!json_result) Put(err, Sprintf("远端退出码： %d\n", result.code));
  return 1;
}

// Builds a result for a failure noticed on this side. Relay replaces the code afterwards for a
// cancelled call.
protocol::Result Failure(std::string text, std::string_view reason) {
  protocol::Result result;
  result.code = protocol::kResultCodeSystemFailure;
  result.error = std::move(text);
  result.reason = std::string(reason);
  return result;
}

// Relays frames until the result; the result to finish with.
protocol::Result Relay(const Context& ctx, local::Conn& conn, protocol::Writer& out,
                       protocol::Writer& err, const protocol::LocalRequest& request) {
  for (;;) {
    auto frame = protocol::ReadFrame(conn);
    if (!frame) {
      // Cancelling closes the connection and so shows up here as a failed read; the context has to
      // be asked first to tell the two apart.
      if (ctx.is_done()) {
        protocol::Result canceled = Failure(std::string(kCanceledText), protocol::kReasonResultUnknown);
        canceled.code = protocol::kResultCodeCanceled;
        return canceled;
      }
      // A lookup or recovery refers to an earlier task, so its message suggests simply trying
      // again. For a new task the other message warns that it may already have run.
      if (!request.lookup.empty() || !request.recover.empty()) {
        return Failure("查询或同步中断，请重新连接后再试", protocol::kReasonResultUnknown);
      }
      return Failure("会话中断，任务可能已执行。请核对操作记录后再决定是否重试",
                     protocol::kReasonResultUnknown);
    }
    if (frame->kind == protocol::kFrameResult) {
      std::string_view json(reinterpret_cast<const char*>(frame->data.data()), frame->data.size());
      auto result = DecodeJson<protocol::Result>(json);
      // The task has ended by now but its result cannot be read, hence the reason "result
      // unknown".
      if (!result) return Failure(result.error().text(), protocol::kReasonResultUnknown);
      return *result;
    }
    // Every kind other than result and stdout goes to standard error.
    protocol::Writer& target = frame->kind == protocol::kFrameStdout ? out : err;
    // A failed write ends the relay at once; Call then closes the connection.
    if (auto written = protocol::WriteOnce(target, frame->data); !written) {
      return Failure(written.error().text(), protocol::kReasonResultUnknown);
    }
  }
}

}  // namespace

std::string_view UsageText() { return kUsage; }

Command Parse(std::span<const std::string> args, protocol::Writer& out, protocol::Writer& err) {
  // Help asked for as the first argument goes to standard output; help among the flags of a job
  // goes to standard error.
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    Put(out, kUsage);
    return Exit(0);
  }
  const std::string& name = args[0];
  const std::span<const std::string> rest = args.subspan(1);
  // Always fails: the same text goes to standard output as a JSON object and to standard error as
  // a readable line.
  if (name == "service") {
    protocol::Writer& json_out = out;
    std::string json = "{\"startupError\":";
    AppendJsonString(json, ServiceStartupError());
    json += "}\n";
    Put(json_out, json);
    ErrorLine(err, ServiceStartupError());
    return Exit(kExitLocalFailure);
  }
  if (name == "mcp") {
    if (!rest.empty()) return UsageError(err, kMcpArguments);
    Command command;
    command.action = Command::Action::kMcp;
    return command;
  }
  if (name == "status" || name == "recover") {
    // The count is tested first, so rest[0] exists when it is read. Flags are not parsed for these
    // two commands; an extra "--json-result" is an error.
    if (rest.size() != 1 || !IsTaskID(rest[0])) return UsageError(err, kBadTaskID);
    Command command;
    // Only one of lookup and recover is set, and kind and text keep their defaults.
    command.action = Command::Action::kCall;
    (name == "status" ? command.request.lookup : command.request.recover) = rest[0];
    return command;
  }
  if (name == protocol::kKindRun || name == protocol::kKindCodex || name == protocol::kKindFiles) {
    return ParseJob(name, rest, err);
  }
  return UsageError(err, kUnknownCommand);
}

int Run(const Context& ctx, std::span<const std::string> args, protocol::Writer& out,
        protocol::Writer& err, const Options& options) {
  const Command command = Parse(args, out, err);
  switch (command.action) {
    case Command::Action::kExit:
      return command.exit_code;
    case Command::Action::kMcp: {
      if (!options.mcp) {
        ErrorLine(err, kNoMcp);
        return kExitLocalFailure;
      }
      auto served = options.mcp(ctx);
      // An end caused by cancellation counts as normal. The context is asked as well, since
      // cancelling may surface as some other error.
      if (served || IsCanceled(served.error()) || ctx.is_done()) return 0;
      ErrorLine(err, served.error().text());
      return kExitLocalFailure;
    }
    case Command::Action::kCall:
      return Call(ctx, out, err, command.json_result, command.request, options);
  }
  return kExitLocalFailure;
}

int Call(const Context& ctx, protocol::Writer& out, protocol::Writer& err, bool json_result,
         const protocol::LocalRequest& request, const Options& options) {
  // Nothing has been sent if this fails, so the reason is "not submitted", unlike the failures
  // further down.
  auto dialed = options.dial ? options.dial(ctx) : local::DialLocal(ctx);
  if (!dialed) {
    return Finish(err, json_result, request,
                  Failure(std::string(kNotConnectedText), protocol::kReasonNotSubmitted));
  }
  local::Conn& conn = **dialed;
  // Closing the connection is what wakes a Relay blocked in a read. The hook refers to conn, and
  // being declared after dialed it is destroyed before it on the early return.
  auto close_on_cancel = ctx.on_done([&conn] { conn.Close(); });
  const std::string line = EncodeJson(request) + "\n";
  auto written = conn.Write(crypto::AsBytes(line));
  // Part of the line may have reached the App, so the result is unknown and not "not submitted".
  if (!written) {
    return Finish(err, json_result, request,
                  Failure(Errorf("未能确认本机服务是否收到请求：%w", written.error()).text(),
                          protocol::kReasonResultUnknown));
  }
  protocol::Result result = Relay(ctx, conn, out, err, request);
  // Drop the hook before the connection is closed here and goes away with dialed.
  close_on_cancel.reset();
  conn.Close();
  return Finish(err, json_result, request, std::move(result));
}

}  // namespace tovix::cli
