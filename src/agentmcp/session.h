// One MCP session over JSON-RPC: initialisation and version negotiation, ping, the tool
// list, tool calls and their cancellation. The transport (serve.h) hands it lines; it
// writes its replies through a line sink.
//
// Threads: HandleLine and HandleOversized run on the transport's reading thread. Every
// tool call runs on a std::jthread of its own with a context derived from the session's;
// notifications/cancelled and Shutdown cancel those contexts. Replies are written under
// the session's write mutex, one whole line at a time, from any of these threads. A second
// mutex guards the calls in flight; neither is held while a tool runs.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agentmcp/jsonrpc.h"
#include "agentmcp/schema.h"
#include "base/context.h"
#include "base/result.h"

namespace tovix::agentmcp {

// The protocol versions this server speaks, oldest first; the last is the newest.
inline constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                         "2025-11-25"};

struct Tool {
  std::string name{};
  std::string description{};
  bool read_only = false;
  boost::json::object input_schema{};
  // Gets the raw arguments object; returns the value as compact JSON of an object, or the
  // error shown to the agent as a tool error.
  std::function<Result<std::string>(const Context&, const boost::json::object&)> call{};
};

// A tool whose input is record `Input`: its schema comes from the record, and the
// arguments are checked and decoded against it before `handler` runs.
template <typename Input, typename Handler>
Tool MakeTool(std::string name, std::string description, bool read_only, Handler handler) {
  Tool tool{.name = std::move(name),
            .description = std::move(description),
            .read_only = read_only,
            .input_schema = SchemaOf<Input>()};
  tool.call = [handler = std::move(handler)](const Context& ctx,
                                             const boost::json::object& args) -> Result<std::string> {
    Result<Input> input = DecodeArguments<Input>(args);
    if (!input) return std::move(input).error();
    return handler(ctx, *input);
  };
  return tool;
}

struct ServerInfo {
  std::string name{};
  std::string version{};
  std::string instructions{};
};

class Session {
 public:
  // `write` sends one line (without line feed); false when the output is gone.
  Session(const Context& ctx, ServerInfo info, std::vector<Tool> tools,
          std::function<bool(std::string_view)> write);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void HandleLine(std::string_view line);
  // A line longer than kMaxLine arrived (and was skipped).
  void HandleOversized();
  // Cancels every call in flight and waits for their threads.
  void Shutdown();

 private:
  struct Call;

  void handleRequest(const Message& message);
  void handleNotification(const Message& message);
  void initialize(const Message& message);
  void callTool(const Message& message);
  void reap();
  void send(const std::string& line);

  const Context ctx_;
  const ServerInfo info_;
  const std::vector<Tool> tools_;
  const std::function<bool(std::string_view)> write_;
  std::string tools_list_;  // the tools/list result, encoded once

  std::mutex write_mu_;
  std::mutex mu_;
  bool initialized_ = false;                         // guarded by mu_
  std::map<std::string, std::shared_ptr<Call>> calls_;  // in flight, by IdKey; guarded by mu_
  std::vector<std::shared_ptr<Call>> finished_;     // answered, thread not joined; guarded by mu_
};

}  // namespace tovix::agentmcp
