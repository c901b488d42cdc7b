// The snapshot of the whole App that the window draws and agents read (`State`), and the
// view models of the window's three regions computed from it by pure functions: every
// text, tone, visibility and enabled flag lives here, so the window only copies them and
// agents see what the user sees. No locks, no I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activity/log.h"
#include "base/json.h"
#include "base/result.h"
#include "controller/manager.h"
#include "desktop/recent.h"
#include "desktop/updates.h"
#include "host/host.h"
#include "host/permission.h"

namespace tovix::desktop {

inline constexpr std::string_view kToneBlue = "blue";
inline constexpr std::string_view kToneGreen = "green";
inline constexpr std::string_view kToneMuted = "muted";
inline constexpr std::string_view kToneWarning = "warning";

// A button or toggle.
struct ControlVM {
  bool visible = false;
  bool enabled = false;
  bool checked = false;
  std::string text{};
  std::string hint{};
  friend bool operator==(const ControlVM&, const ControlVM&) = default;
};
// A status badge.
struct PhaseVM {
  bool visible = false;
  std::string text{};
  std::string tone{};
  friend bool operator==(const PhaseVM&, const PhaseVM&) = default;
};
// An explanatory line.
struct DetailVM {
  bool visible = false;
  std::string text{};
  std::string code{};
  friend bool operator==(const DetailVM&, const DetailVM&) = default;
};
struct PendingApprovalVM {
  bool visible = false;
  std::int64_t count = 0;
  std::string text{};
  std::string button_text{};
  bool enabled = false;
  std::vector<host::Approval> queue{};
  // Every member, the queue element by element with every field of each approval.
  bool Equal(const PendingApprovalVM& other) const;
};
struct PairingCodeVM {
  bool visible = false;
  std::string code{};
  std::int64_t seconds = 0;
  std::string countdown{};
  ControlVM copy_button;
  friend bool operator==(const PairingCodeVM&, const PairingCodeVM&) = default;
};
struct DirectAddressVM {
  bool visible = false;
  std::string address{};
  ControlVM copy_button;
  friend bool operator==(const DirectAddressVM&, const DirectAddressVM&) = default;
};
struct PermissionVM {
  std::string mode_title{};
  std::string directory{};
  bool directory_visible = false;
  ControlVM edit_button;
  friend bool operator==(const PermissionVM&, const PermissionVM&) = default;
};

struct ConnectionBarVM {
  ControlVM live_button;
  bool mode_enabled = false;
  bool relay_bar_visible = false;
  std::string relay_summary{};
  std::string relay_tooltip{};
  std::string relay_placeholder{};
  bool relay_apply_enabled = false;
  friend bool operator==(const ConnectionBarVM&, const ConnectionBarVM&) = default;
};

struct AccessPanelVM {
  ControlVM allow_toggle;
  bool incoming_visible = false;
  PhaseVM phase;
  ControlVM copy_connection;
  ControlVM disconnect_guest;
  PendingApprovalVM pending;
  PairingCodeVM pairing_code;
  DirectAddressVM direct_address;
  DetailVM detail;
  std::string device_id{};
  ControlVM copy_id;
  ControlVM rotate_id;
  PermissionVM permission;
  ControlVM local_review;

  // Every member, the approval queue element by element.
  bool Equal(const AccessPanelVM& other) const;
};

struct PartnerPanelVM {
  bool connected = false;
  bool connecting = false;
  bool configured = false;
  PhaseVM status_badge;
  std::string peer_name{};
  std::string peer_permission{};
  std::string peer_version_text{};
  ControlVM waiting_approval;
  bool direct_address_visible = false;
  bool inputs_enabled = false;
  bool recent_enabled = false;
  DetailVM detail;
  std::string detail_tone{};
  ControlVM disconnect_button;
  ControlVM cancel_button;
  ControlVM copy_instructions;
  friend bool operator==(const PartnerPanelVM&, const PartnerPanelVM&) = default;
};

// The view of the agent change that waits for the local user.
struct LocalReview {
  std::uint64_t id = 0;
  std::string title{};
  std::string detail{};
  std::int64_t expires_at = 0;  // Unix milliseconds
  friend bool operator==(const LocalReview&, const LocalReview&) = default;
};

struct State {
  std::string id{};
  std::string name{};
  std::string version{};
  std::string mode{};
  std::string relay{};
  bool allowed = false;
  host::Status incoming;
  controller::Status outgoing;
  activity::Status activity;
  host::Permission permission;
  ConnectionBarVM connection_bar;
  AccessPanelVM access_panel;
  PartnerPanelVM partner_panel;
  UpdateStatus update;
  std::shared_ptr<const RecentDevices> recent;  // shared, never modified
  std::optional<LocalReview> local_review;
  std::string message{};

  // Every member in order; the recent list by identity (the same published object).
  bool Equal(const State& other) const;
  // Access on, waiting for a partner, and something to connect to.
  bool CanCopyConnectionInfo() const;
  // The text a partner needs to connect to this device.
  Result<std::string> ConnectionInfo() const;
};

// Every field of two approvals (the applicant's ID and name included).
bool sameApproval(const host::Approval& a, const host::Approval& b);

// The builders; pure.
ConnectionBarVM BuildConnectionBarVM(const State& state);
AccessPanelVM BuildAccessPanelVM(const State& state);
PartnerPanelVM BuildPartnerPanelVM(const State& state);

// (summary, tool tip) of a relay setting while the host uses `active` (may be empty).
std::pair<std::string, std::string> relayDisplaySummary(std::string_view relay,
                                                        std::string_view active);
// The partner panel's main button for the ID and code typed so far.
ControlVM PartnerConnectButtonState(bool configured, bool connecting, std::string_view partner_id,
                                    std::string_view code);
// Exactly 8 ASCII digits.
bool validPairingCode(std::string_view code);

// The MCP server entry for `tovix mcp` at `command_path`: the JSON form for agent hosts, or
// the TOML form for the Codex CLI.
std::string MCPConfig(std::string_view command_path, bool json_form);

// JSON forms with the keys the window and agents read ("connectionBar", "buttonText", ...).
void WriteJson(JsonObjectWriter& out, const ControlVM& value);
void ReadJson(JsonObjectReader& in, ControlVM& value);
void WriteJson(JsonObjectWriter& out, const PhaseVM& value);
void ReadJson(JsonObjectReader& in, PhaseVM& value);
void WriteJson(JsonObjectWriter& out, const DetailVM& value);
void ReadJson(JsonObjectReader& in, DetailVM& value);
void WriteJson(JsonObjectWriter& out, const PendingApprovalVM& value);
void ReadJson(JsonObjectReader& in, PendingApprovalVM& value);
void WriteJson(JsonObjectWriter& out, const PairingCodeVM& value);
void ReadJson(JsonObjectReader& in, PairingCodeVM& value);
void WriteJson(JsonObjectWriter& out, const DirectAddressVM& value);
void ReadJson(JsonObjectReader& in, DirectAddressVM& value);
void WriteJson(JsonObjectWriter& out, const PermissionVM& value);
void ReadJson(JsonObjectReader& in, PermissionVM& value);
void WriteJson(JsonObjectWriter& out, const ConnectionBarVM& value);
void ReadJson(JsonObjectReader& in, ConnectionBarVM& value);
void WriteJson(JsonObjectWriter& out, const AccessPanelVM& value);
void ReadJson(JsonObjectReader& in, AccessPanelVM& value);
void WriteJson(JsonObjectWriter& out, const PartnerPanelVM& value);
void ReadJson(JsonObjectReader& in, PartnerPanelVM& value);
void WriteJson(JsonObjectWriter& out, const LocalReview& value);
void ReadJson(JsonObjectReader& in, LocalReview& value);
void WriteJson(JsonObjectWriter& out, const State& value);
void ReadJson(JsonObjectReader& in, State& value);

// The device state as the agents receive it: compact JSON.
std::string EncodeState(const State& state);
// The incoming status as the state carries it.
void WriteIncomingJson(JsonObjectWriter& out, const host::Status& value);

}  // namespace tovix::desktop
