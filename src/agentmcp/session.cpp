/*
 * Parses JSON-RPC lines, dispatches them by message type and method, and answers through the write
 * callback. Requests other than initialize and ping are refused until initialize has succeeded. A
 * tool call enters calls_, runs on its own thread, then moves itself to finished_, where the next
 * line or Shutdown joins it. Where both mutexes are held, mu_ is taken before write_mu_; keep that
 * order.
 */
#include "agentmcp/session.h"

#include <boost/json/array.hpp>

#include "base/json.h"

namespace tovix::agentmcp {

// Shared by the session's containers and the worker thread. calls_ or finished_ must keep a
// reference until the thread is joined: if the worker dropped the last one, ~jthread would try to
// join its own thread.
struct Session::Call {
  boost::json::value id;
  CancelFunc cancel;
  bool canceled = false;  // guarded by Session::mu_: no reply is sent
  std::jthread thread;    // set under Session::mu_ before the call can finish
};

namespace {

// The value goes out twice, as escaped text and as raw JSON: {"a":1} yields "text":"{\"a\":1}" and
// "structuredContent":{"a":1}. The raw copy is not checked, so json must already be valid.
std::string ToolResult(std::string_view json) {
  std::string out = "{\"content\":[{\"type\":\"text\",\"text\":";
  AppendJsonString(out, json);
  out += "}],\"structuredContent\":";
  out += json;
  out += '}';
  return out;
}

// A failing tool still yields a JSON-RPC result, marked by isError; protocol errors such as an
// unknown tool name go through EncodeError instead.
std::string ToolError(std::string_view message) {
  std::string out = "{\"content\":[{\"type\":\"text\",\"text\":";
  AppendJsonString(out, message);
  out += "}],\"isError\":true}";
  return out;
}

std::string ToolsList(const std::vector<Tool>& tools) {
  boost::json::array list;
  for (const Tool& tool : tools) {
    boost::json::object entry;
    entry["name"] = tool.name;
    entry["description"] = tool.description;
    entry["inputSchema"] = tool.input_schema;
    entry["annotations"] = {{"readOnlyHint", tool.read_only}, {"idempotentHint", tool.read_only}};
    list.push_back(std::move(entry));
  }
  boost::json::object result;
  result["tools"] = std::move(list);
  std::string out;
  AppendJsonValue(out, result);
  return out;
}

}  // namespace

Session::Session(const Context& ctx, ServerInfo info, std::vector<Tool> tools,
                 std::function<bool(std::string_view)> write)
    : ctx_(ctx), info_(std::move(info)), tools_(std::move(tools)), write_(std::move(write)) {
  tools_list_ = ToolsList(tools_);
}

Session::~Session() { Shutdown(); }

void Session::send(const std::string& line) {
  std::lock_guard<std::mutex> lock(write_mu_);
  (void)write_(line);
}

void Session::HandleOversized() {
  // The skipped line was never parsed, so its id is unknown and the error carries null.
  send(EncodeError(nullptr, kInvalidRequest, "Invalid request: line longer than 262144 bytes"));
}

void Session::HandleLine(std::string_view line) {
  // Joins the threads of calls that finished since the last line, so they do not pile up in a long
  // session.
  reap();
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank line
  Message message = ParseMessage(line);
  switch (message.type) {
    case Message::Type::kInvalid:
      send(EncodeError(message.id, message.error_code, message.error_message));
      return;
    case Message::Type::kResponse:
      return;  // this server sends no requests
    case Message::Type::kNotification:
      handleNotification(message);
      return;
    case Message::Type::kRequest:
      handleRequest(message);
      return;
  }
}

void Session::handleNotification(const Message& message) {
  if (message.method != "notifications/cancelled") return;  // initialized and others: nothing to do
  const boost::json::object* params = message.params.if_object();
  const boost::json::value* id = params == nullptr ? nullptr : params->if_contains("requestId");
  if (id == nullptr) return;
  // mu_ decides the race with a finishing worker: if the flag is set first, the reply is
  // suppressed; if the worker was first, the id has left calls_ and the reply goes out.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(IdKey(*id));
  if (it == calls_.end()) return;  // finished already, or never known
  it->second->canceled = true;
  it->second->cancel();
}

void Session::handleRequest(const Message& message) {
  if (message.method == "initialize") return initialize(message);
  if (message.method == "ping") return send(EncodeResultText(message.id, "{}"));
  {
    // The lock must end with this block, because callTool takes mu_ again and std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(mu_);
    if (!initialized_) {
      return send(EncodeError(message.id, kInvalidRequest,
                              "Invalid request: the session is not initialized"));
    }
  }
  if (message.method == "tools/list") return send(EncodeResultText(message.id, tools_list_));
  if (message.method == "tools/call") return callTool(message);
  send(EncodeError(message.id, kMethodNotFound, "Method not found: " + message.method));
}

void Session::initialize(const Message& message) {
  const boost::json::object* params = message.params.if_object();
  const boost::json::value* asked = params == nullptr ? nullptr : params->if_contains("protocolVersion");
  if (asked == nullptr || !asked->is_string()) {
    return send(EncodeError(message.id, kInvalidParams, "Invalid params: protocolVersion is required"));
  }
  // Starts from the newest version and switches to the client's only on an exact match:
  // "2025-03-26" is answered with itself, "2024-01-01" with "2025-11-25".
  std::string_view version = std::end(kProtocolVersions)[-1];
  for (std::string_view known : kProtocolVersions) {
    if (asked->get_string() == known) version = known;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (initialized_) {
      return send(EncodeError(message.id, kInvalidRequest, "Invalid request: already initialized"));
    }
    initialized_ = true;
  }
  boost::json::object result;
  result["protocolVersion"] = version;
  result["capabilities"] = {{"tools", {{"listChanged", false}}}};
  result["serverInfo"] = {{"name", info_.name}, {"version", info_.version}};
  result["instructions"] = info_.instructions;
  send(EncodeResult(message.id, result));
}

void Session::callTool(const Message& message) {
  const boost::json::object* params = message.params.if_object();
  const boost::json::value* name = params == nullptr ? nullptr : params->if_contains("name");
  if (name == nullptr || !name->is_string()) {
    return send(EncodeError(message.id, kInvalidParams, "Invalid params: tool name is required"));
  }
  const Tool* tool = nullptr;
  for (const Tool& t : tools_) {
    if (t.name == name->get_string()) tool = &t;
  }
  if (tool == nullptr) {
    return send(EncodeError(message.id, kInvalidParams,
                            "Invalid params: unknown tool " + std::string(name->get_string())));
  }
  boost::json::object args;
  if (const boost::json::value* given = params->if_contains("arguments");
      given != nullptr && !given->is_null()) {
    if (!given->is_object()) {
      return send(EncodeError(message.id, kInvalidParams, "Invalid params: arguments must be an object"));
    }
    args = given->get_object();
  }
  std::lock_guard<std::mutex> lock(mu_);
  const std::string key = IdKey(message.id);
  if (calls_.contains(key)) {
    return send(EncodeError(message.id, kInvalidRequest, "Invalid request: id already in use"));
  }
  auto call = std::make_shared<Call>();
  call->id = message.id;
  auto [ctx, cancel] = WithCancel(ctx_);
  call->cancel = cancel;
  calls_[key] = call;
  // mu_ is held from the id check until the thread is stored. The worker may run the tool at once,
  // but it needs mu_ to reach finished_, so reap finds thread already set.
  call->thread = std::jthread([this, call, tool, ctx = ctx, args = std::move(args)]() mutable {
    Result<std::string> value = tool->call(ctx, args);
    call->cancel();  // releases the call's context
    std::string reply = EncodeResultText(call->id, value ? ToolResult(*value) : ToolError(value.error().text()));
    bool canceled = false;
    {
      std::lock_guard<std::mutex> finishing(mu_);
      canceled = call->canceled;
      calls_.erase(IdKey(call->id));
      finished_.push_back(call);
    }
    if (!canceled) send(reply);
  });
}

void Session::reap() {
  std::vector<std::shared_ptr<Call>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done.swap(finished_);
  }
  for (auto& call : done) {
    if (call->thread.joinable()) call->thread.join();
  }
}

void Session::Shutdown() {
  std::vector<std::shared_ptr<Call>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [key, call] : calls_) {
      // canceled stays false here, so unlike a call cancelled by the client, this one still sends
      // its reply.
      call->cancel();
      all.push_back(call);
    }
    for (auto& call : finished_) all.push_back(call);
    finished_.clear();
  }
  // Joined without mu_, which the workers need in order to finish. They leave their calls in
  // finished_, which the last reap empties, so a second Shutdown from the destructor finds nothing
  // to do.
  for (auto& call : all) {
    if (call->thread.joinable()) call->thread.join();
  }
  reap();
}

}  // namespace tovix::agentmcp
