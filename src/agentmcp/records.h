// The arguments of the MCP tools, the control actions the server sends to the App, and
// the answers it builds. Each input record's members, keys and descriptions are listed once
// (Fields, see schema.h); the control records also encode as the App reads them.
//
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agentmcp/schema.h"
#include "base/json.h"
#include "protocol/job_status.h"
#include "protocol/local.h"

namespace tovix::agentmcp {

struct Empty {};
template <typename V>
void Fields(V&, const Empty*) {}

// The session a job is meant for and its remote timeout (run, codex, files).
struct RequestTarget {
  std::string device_id{};
  std::uint64_t session_id = 0;
  std::int64_t timeout_seconds = 0;
};

inline constexpr std::string_view kDeviceIDDescription =
    "Full partner device ID from connect or device_state";
inline constexpr std::string_view kSessionIDDescription =
    "Current outgoing session ID from connect or device_state";

template <typename V, typename T>
void TargetFields(V& v) {
  v.Field("device_id", &T::device_id, kDeviceIDDescription);
  v.Field("session_id", &T::session_id, kSessionIDDescription);
}

template <typename V, typename T>
void RequestTargetFields(V& v) {
  TargetFields<V, T>(v);
  v.Optional("timeout_seconds", &T::timeout_seconds,
             "Remote execution timeout in seconds, from 1 to 3600; approval time is separate");
}

struct ShellInput : RequestTarget {
  std::string command{};
  std::string directory{};
};
template <typename V>
void Fields(V& v, const ShellInput*) {
  RequestTargetFields<V, ShellInput>(v);
  v.Field("command", &ShellInput::command,
          "Single user-requested PowerShell or zsh command, according to the partner platform");
  v.Optional("directory", &ShellInput::directory,
             "Absolute working directory on the partner; omit for the partner user's home");
}

struct CodexInput : RequestTarget {
  std::string prompt{};
  std::string directory{};
  std::string sandbox{};
};
template <typename V>
void Fields(V& v, const CodexInput*) {
  RequestTargetFields<V, CodexInput>(v);
  v.Field("prompt", &CodexInput::prompt, "User's task for Codex on the partner");
  v.Optional("directory", &CodexInput::directory, "Absolute working directory on the partner");
  v.Optional("sandbox", &CodexInput::sandbox,
             "read-only (default) or workspace-write; only request write access when needed");
}

struct FilesInput : RequestTarget {
  std::string action{};
  std::string path{};
  std::string content{};
};
template <typename V>
void Fields(V& v, const FilesInput*) {
  RequestTargetFields<V, FilesInput>(v);
  v.Field("action", &FilesInput::action,
          "list, read, write, mkdir, or remove within the partner's selected directory");
  v.Optional("path", &FilesInput::path, "Relative path using /; list may omit the path for the root");
  v.Optional("content", &FilesInput::content, "Text content for write");
}

struct CallID {
  std::string call_id{};
};
template <typename V>
void Fields(V& v, const CallID*) {
  v.Field("call_id", &CallID::call_id, "Call ID returned by run, codex, or files");
}

struct TaskInput : CallID {
  std::int64_t wait_seconds = 0;
};
template <typename V>
void Fields(V& v, const TaskInput*) {
  v.Field("call_id", &TaskInput::call_id, "Call ID returned by run, codex, or files");
  v.Optional("wait_seconds", &TaskInput::wait_seconds,
             "Wait up to 20 seconds for completion before returning the latest state");
}

struct TaskID {
  std::string request_id{};
};
template <typename V>
void Fields(V& v, const TaskID*) {
  v.Field("request_id", &TaskID::request_id, "Archive requestId returned by a task or operation record");
}

// The disconnect tool's input: the outgoing session to end.
template <typename V>
void Fields(V& v, const protocol::SessionTarget*) {
  TargetFields<V, protocol::SessionTarget>(v);
}

// ---- Control actions (the App's AgentRequest) ----

struct AgentConnect {
  std::string device_id{};
  std::string mode{};
  std::string direct_address{};
  std::string relay_url{};
  std::string code{};
  friend bool operator==(const AgentConnect&, const AgentConnect&) = default;
};
template <typename V>
void Fields(V& v, const AgentConnect*) {
  v.Field("device_id", &AgentConnect::device_id,
          "Full partner ID supplied by the user or selected with recent_devices");
  v.Optional("mode", &AgentConnect::mode,
             "lan or relay; inferred from an explicit address, otherwise uses the App's connection mode");
  v.Optional("direct_address", &AgentConnect::direct_address, "LAN IPv4:port; omit for local discovery");
  v.Optional("relay_url", &AgentConnect::relay_url,
             "HTTPS relay for this connection; omit to use the App's saved relay");
  v.Optional("code", &AgentConnect::code,
             "Eight digits including leading zeros; omit to request human approval on the partner");
}
void WriteJson(JsonObjectWriter& out, const AgentConnect& value);
void ReadJson(JsonObjectReader& in, AgentConnect& value);

struct AgentActivity {
  std::string view{};
  std::string record_id{};
  std::int64_t list_page = 0;
  std::int64_t output_page = 0;
  bool stderr_stream = false;  // "stderr"
  friend bool operator==(const AgentActivity&, const AgentActivity&) = default;
};
template <typename V>
void Fields(V& v, const AgentActivity*) {
  v.Field("view", &AgentActivity::view,
          "live for running tasks; history for completed and interrupted tasks");
  v.Optional("record_id", &AgentActivity::record_id,
             "Exact record ID string from task or the activity list; omit to list without reading output");
  v.Optional("list_page", &AgentActivity::list_page, "Zero-based page for history records");
  v.Optional("output_page", &AgentActivity::output_page, "Zero-based output page for a history record");
  v.Optional("stderr", &AgentActivity::stderr_stream, "Select stderr rather than stdout in history");
}
void WriteJson(JsonObjectWriter& out, const AgentActivity& value);
void ReadJson(JsonObjectReader& in, AgentActivity& value);

struct AgentChange {
  std::string action{};
  std::optional<bool> allowed{};  // absent is distinct from false
  std::string permission{};
  std::string directory{};
  std::string mode{};
  std::string relay_url{};
  friend bool operator==(const AgentChange&, const AgentChange&) = default;
};
template <typename V>
void Fields(V& v, const AgentChange*) {
  v.Field("action", &AgentChange::action,
          "set_access, set_permission, set_mode, set_relay, rotate_id, disconnect_incoming, or "
          "share_connection");
  v.Optional("allowed", &AgentChange::allowed, "Required for set_access");
  v.Optional("permission", &AgentChange::permission, "For set_permission: approval, all, or workspace");
  v.Optional("directory", &AgentChange::directory, "Absolute directory for workspace permission");
  v.Optional("mode", &AgentChange::mode, "For set_mode: lan or relay");
  v.Optional("relay_url", &AgentChange::relay_url, "HTTPS address for set_relay");
}
void WriteJson(JsonObjectWriter& out, const AgentChange& value);
void ReadJson(JsonObjectReader& in, AgentChange& value);

inline constexpr std::string_view kActionState = "state";
inline constexpr std::string_view kActionRecent = "recent";
inline constexpr std::string_view kActionConnect = "connect";
inline constexpr std::string_view kActionDisconnect = "disconnect";
inline constexpr std::string_view kActionActivity = "activity";
inline constexpr std::string_view kActionReview = "review";

// The "control" member of a request on the local socket.
struct AgentRequest {
  std::string action{};
  std::optional<AgentConnect> connect{};
  std::optional<protocol::SessionTarget> target{};
  std::optional<AgentActivity> activity{};
  std::optional<AgentChange> change{};
  friend bool operator==(const AgentRequest&, const AgentRequest&) = default;
};
void WriteJson(JsonObjectWriter& out, const AgentRequest& value);
void ReadJson(JsonObjectReader& in, AgentRequest& value);

// The answer of remote_result and recover_result.
struct LookupAnswer {
  protocol::JobStatus status{};
  std::string error{};
};
void WriteJson(JsonObjectWriter& out, const LookupAnswer& value);
void ReadJson(JsonObjectReader& in, LookupAnswer& value);

}  // namespace tovix::agentmcp
