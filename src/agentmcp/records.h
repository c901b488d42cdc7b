// The arguments of the MCP tools and the answers the server builds. Each input record's
// members, keys and descriptions are listed once (Fields, see schema.h); the control
// actions sent to the App are shared with it (protocol/agent.h).
//
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agentmcp/schema.h"
#include "base/json.h"
#include "protocol/agent.h"
#include "protocol/job_status.h"
#include "protocol/local.h"

namespace tovix::agentmcp {

using protocol::AgentActivity;
using protocol::AgentChange;
using protocol::AgentChangeResult;
using protocol::AgentConnect;
using protocol::AgentRequest;
using protocol::kActionActivity;
using protocol::kActionConnect;
using protocol::kActionDisconnect;
using protocol::kActionRecent;
using protocol::kActionReview;
using protocol::kActionState;

// For tools without arguments: the schema gets no properties and no required list, and the decoder
// refuses any argument as unknown.
struct Empty {};
template <typename V>
void Fields(V&, const Empty*) {}

// The session a job is meant for and its remote timeout (run, codex, files).
struct RequestTarget {
  std::string device_id{};
  std::uint64_t session_id = 0;
  // Stays 0 when the argument is omitted, so an omitted timeout and an explicit 0 look the same
  // after decoding. The range in its description is text for the agent; the decoder itself takes
  // any 64-bit integer.
  std::int64_t timeout_seconds = 0;
};

inline constexpr std::string_view kDeviceIDDescription =
    "Full partner device ID from connect or device_state";
inline constexpr std::string_view kSessionIDDescription =
    "Current outgoing session ID from connect or device_state";

// T cannot be deduced from the visitor, so callers name it. It needs only members called device_id
// and session_id, not RequestTarget as a base, which lets protocol::SessionTarget share these two
// entries. For ShellInput the pointer &T::device_id has the type of a RequestTarget member, and
// the visitors accept it because they allow members of a base of their record.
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
// The target entries come first, so the required list reads device_id, session_id, command. An
// omitted directory arrives as an empty string.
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
  // Empty when omitted; the decoder checks that it is a string but not which mode it names.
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
// Which of path and content is needed depends on the action, which a flat member list cannot
// express. Both are therefore optional, and a missing one decodes to the same empty string as an
// explicit "".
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
  // 0 when omitted, the same as asking for no wait.
  std::int64_t wait_seconds = 0;
};
// Repeats the call_id entry of CallID. This overload must stay even though TaskInput derives from
// CallID: without it the base overload would match through pointer conversion, still compile, and
// drop wait_seconds from the schema, so the decoder would refuse it as unknown.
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

// The answer of remote_result and recover_result.
struct LookupAnswer {
  protocol::JobStatus status{};
  // Left out of the written JSON when empty.
  std::string error{};
};
void WriteJson(JsonObjectWriter& out, const LookupAnswer& value);
void ReadJson(JsonObjectReader& in, LookupAnswer& value);

}  // namespace tovix::agentmcp
