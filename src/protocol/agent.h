// The control actions an agent sends to the App over the local control socket (the
// "control" member of a request line) and the App's answer to a reviewed change. Each
// input record lists its members, keys and descriptions once in a Fields template (the
// MCP server walks it to publish and check its tool schemas); the JSON mapping is below it.
//
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "protocol/local.h"

namespace tovix::protocol {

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

// The answer to "review": the device ID after the change and, for "share_connection", the
// text a partner needs to connect.
struct AgentChangeResult {
  std::string device_id{};
  std::string connection_info{};
  friend bool operator==(const AgentChangeResult&, const AgentChangeResult&) = default;
};
void WriteJson(JsonObjectWriter& out, const AgentChangeResult& value);
void ReadJson(JsonObjectReader& in, AgentChangeResult& value);

}  // namespace tovix::protocol
