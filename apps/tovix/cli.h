// The console program's commands: parsing the arguments into one request for the App, and
// one exchange over the local control socket that relays the App's frames to standard
// output and standard error and turns the result into the exit code.
//
// Threads: everything runs on the caller's thread. Cancelling the context (the program
// does it on SIGINT and SIGTERM) closes the socket, which the App takes as cancellation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "local/conn.h"
#include "protocol/local.h"
#include "protocol/stream.h"

namespace tovix::cli {

inline constexpr int kExitUsage = 2;
inline constexpr int kExitLocalFailure = 125;

inline constexpr std::string_view kNotConnectedText =
    "未连接本机 tovix 服务，请打开 App 并连接伙伴设备";
inline constexpr std::string_view kCanceledText = "已取消调用，请在操作记录核对远端结果";

// The usage text, each line ended by a line feed.
std::string_view UsageText();
// The startup error of the "service" entry on this platform.
std::string_view ServiceStartupError();

// Ways to reach the App and the MCP server; tests and the program set them.
struct Options {
  // Connects to the App (absent: DialLocal).
  std::function<Result<std::unique_ptr<local::Conn>>(const Context&)> dial{};
  // Runs the MCP server over standard input and output until it ends (absent: this build
  // has none, which is a failure of "mcp").
  std::function<Result<void>(const Context&)> mcp{};
};

// What the arguments ask for.
struct Command {
  enum class Action { kExit, kMcp, kCall };
  Action action = Action::kExit;
  int exit_code = 0;  // kExit
  protocol::LocalRequest request{};
  bool json_result = false;
};

// Parses the arguments after the program name. Usage, help and argument errors are
// written here and give kExit with the exit code.
Command Parse(std::span<const std::string> args, protocol::Writer& out, protocol::Writer& err);

// Parses and runs the arguments; returns the exit code.
int Run(const Context& ctx, std::span<const std::string> args, protocol::Writer& out,
        protocol::Writer& err, const Options& options = {});

// One exchange with the App; returns the exit code.
int Call(const Context& ctx, protocol::Writer& out, protocol::Writer& err, bool json_result,
         const protocol::LocalRequest& request, const Options& options = {});

// A duration as Go writes them: decimal numbers with optional fractions and a unit each
// ("60s", "1.5h", "2h45m", "1500ms"; units ns, us, µs, ms, s, m, h), optionally signed;
// "0" alone needs no unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tovix::cli
