/*
 * Turns a device State into the view models of the window: a connection bar, an access panel for
 * incoming partners and a partner panel for the outgoing connection. The three Build functions
 * only read the State and return a fresh value, so they need no lock of their own and can run in
 * any order. Small predicates at the top decide what is enabled, so the panels agree on when a
 * connection counts as busy. The Equal methods at the end compare whole snapshots member by
 * member, down to the queued approvals.
 */
#include <cstdio>

#include "base/format.h"
#include "desktop/settings.h"
#include "desktop/state.h"
#include "tovix/build_settings.h"

namespace tovix::desktop {
namespace {

bool isLAN(const State& s) { return s.mode == "lan"; }
// Direct mode needs no relay; every other mode counts as configured only once a relay is set.
bool isConfigured(const State& s) { return isLAN(s) || !s.relay.empty(); }
// A request still waiting for approval counts as busy too, so the settings tied to this lock
// before the guest is let in.
bool guestBusy(const State& s) {
  return s.incoming.phase == host::kPhaseConnected ||
         s.incoming.phase == host::kPhaseAwaitingConnection;
}
bool outgoingIdle(const State& s) { return s.outgoing.phase == controller::kPhaseIdle; }

// An empty result means "no label"; the partner panel tests for it and then leaves the mode out of
// its text.
std::string_view modeLabel(std::string_view mode) {
  if (mode == "lan") return "局域网直连";
  if (mode == "relay") return "公网中继";
  return "";
}

// Any value other than the two full-access modes, an empty one included, reads as "ask for
// approval", the most restrictive title.
std::string_view permissionTitle(std::string_view mode) {
  if (mode == host::kModeAll) return "完全访问 · 所有目录";
  if (mode == host::kModeWorkspace) return "完全访问 · 指定目录";
  return "请求批准";
}

// The result is a view into `text`, so it must not outlive the string behind it. The match is
// case-sensitive and removes the prefix once.
std::string_view withoutPrefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

std::string relayPlaceholder() {
  std::string_view host = build::kExampleRelay;
  host = withoutPrefix(withoutPrefix(host, "https://"), "wss://");
  return "https://" + std::string(host) + "（主备逗号分隔）";
}

// `enabled` stays at its default here; the caller sets it from the state.
ControlVM visibleControl(std::string text) {
  return ControlVM{.visible = true, .text = std::move(text)};
}

bool sameApprovals(const std::vector<host::Approval>& a, const std::vector<host::Approval>& b) {
  // The size check comes first because the loop indexes `b` with positions taken from `a`.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!sameApproval(a[i], b[i])) return false;
  }
  return true;
}

// Order matters in this chain: has_value() is compared before the approvals are dereferenced, so
// when `a` holds one, `b` is known to hold one as well.
bool sameIncoming(const host::Status& a, const host::Status& b) {
  return a.phase == b.phase && a.detail == b.detail && a.detail_code == b.detail_code &&
         a.address == b.address && a.relay == b.relay && a.code == b.code &&
         a.seconds == b.seconds && a.pending == b.pending && a.approval.has_value() == b.approval.has_value() &&
         (!a.approval || sameApproval(*a.approval, *b.approval)) &&
         sameApprovals(a.approvals, b.approvals) && a.device.id == b.device.id &&
         a.device.name == b.device.name;
}

// Sets text and tone only; visibility belongs to the caller. A phase not listed here falls through
// to the "closed" text.
void incomingPhase(const State& s, PhaseVM& phase) {
  const std::string& p = s.incoming.phase;
  if (p == host::kPhaseStarting) {
    phase.text = isLAN(s) ? "正在开启直连" : "正在连接中继";
    phase.tone = kToneBlue;
  } else if (p == host::kPhaseAvailable) {
    phase.text = "等待接入";
    // Still available during a cooldown, but the warning tone marks the difference.
    phase.tone = s.incoming.detail_code == protocol::kCodeCooldown ? kToneWarning : kToneBlue;
  } else if (p == host::kPhaseConnected) {
    phase.text = s.incoming.device.name.empty() ? "伙伴已接入" : s.incoming.device.name + " 已接入";
    phase.tone = kToneGreen;
  } else if (p == host::kPhaseAwaitingConnection) {
    phase.text = "有接入申请";
    phase.tone = kToneBlue;
  } else {
    phase.text = "接入已关闭";
    phase.tone = kToneMuted;
  }
}

// Fills the part of the access panel that follows the incoming side. `on` gates what is visible,
// while values such as the code, address and detail are copied even when hidden, so visibility
// must be read before showing them.
void incomingMembers(const State& s, AccessPanelVM& vm) {
  const bool on = s.allowed;
  const host::Status& in = s.incoming;
  vm.incoming_visible = vm.phase.visible = on;
  incomingPhase(s, vm.phase);

  vm.copy_connection.visible = on && in.phase != host::kPhaseConnected;
  // Enabled is decided apart from visible: the button can show while disabled, and the hint then
  // says what to wait for.
  vm.copy_connection.enabled = s.CanCopyConnectionInfo();
  vm.copy_connection.hint = vm.copy_connection.enabled ? "复制设备 ID、连接方式和当前连接码"
                                                       : "本设备进入「等待接入」后即可复制连接信息";
  vm.disconnect_guest.visible = vm.disconnect_guest.enabled = on && in.phase == host::kPhaseConnected;

  vm.pending.queue = in.approvals;
  // Falls back to the single approval when the list is empty; id 0 counts as no request.
  if (vm.pending.queue.empty() && in.approval && in.approval->id != 0) {
    vm.pending.queue.push_back(*in.approval);
  }
  // Takes the larger of the reported count and the queue, so the number is not below what the
  // queue shows: pending 0 with one queued approval gives 1.
  vm.pending.count = std::max<std::int64_t>(in.pending, static_cast<std::int64_t>(vm.pending.queue.size()));
  vm.pending.visible = vm.pending.enabled = on && vm.pending.count > 0;
  if (vm.pending.visible) vm.pending.text = Sprintf("待批准（%d）", vm.pending.count);

  const bool code = on && !in.code.empty();
  vm.pairing_code.visible = vm.pairing_code.copy_button.visible =
      vm.pairing_code.copy_button.enabled = code;
  vm.pairing_code.code = in.code;
  vm.pairing_code.seconds = in.seconds;
  if (code) {
    // Clamped so a negative remainder shows as 0:00; 125 seconds shows as 2:05.
    const std::int64_t seconds = std::max<std::int64_t>(in.seconds, 0);
    vm.pairing_code.countdown = Sprintf("%d:%02d", seconds / 60, seconds % 60);
  }

  // The address shows only in direct mode and is hidden once a guest is connected or waiting for
  // approval.
  const bool address = on && isLAN(s) && !in.address.empty() && !guestBusy(s);
  vm.direct_address.visible = vm.direct_address.copy_button.visible =
      vm.direct_address.copy_button.enabled = address;
  vm.direct_address.address = in.address;

  vm.detail.visible = on && !in.detail.empty();
  vm.detail.text = in.detail;
  vm.detail.code = in.detail_code;
}

}  // namespace

std::pair<std::string, std::string> relayDisplaySummary(std::string_view relay,
                                                        std::string_view active) {
  if (trimSpace(relay).empty()) return {"未配置", ""};
  std::vector<std::string> parts;
  std::size_t start = 0;
  // `<=` lets the loop look at the piece after a trailing comma; empty pieces are dropped. "a,"
  // gives one part, and start ends at 3, past the size of 2.
  while (start <= relay.size()) {
    std::size_t comma = relay.find(',', start);
    if (comma == std::string_view::npos) comma = relay.size();
    std::string part = trimSpace(relay.substr(start, comma - start));
    if (!part.empty()) parts.emplace_back(withoutPrefix(part, "wss://"));
    start = comma + 1;
  }
  // Reached for input made of commas and spaces only, which passes the first check but names no
  // relay.
  if (parts.empty()) return {"未配置", ""};
  const std::string tooltip(relay);
  if (parts.size() == 1) return {parts.front(), tooltip};
  const int others = static_cast<int>(parts.size()) - 1;
  const std::string_view current = withoutPrefix(active, "wss://");
  if (!active.empty() && current != parts.front()) {
    return {Sprintf("%s（备用）", current), tooltip};
  }
  return {Sprintf("%s（+%d 备用）", parts.front(), others), tooltip};
}

// Accepts exactly eight ASCII digits; spaces or separators inside the code make it invalid.
bool validPairingCode(std::string_view code) {
  if (code.size() != 8) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The code field picks the action: empty asks for access, anything else connects with the code.
// With a partner ID set, "1234567" shows "连接" but stays disabled, as it has seven digits.
ControlVM PartnerConnectButtonState(bool configured, bool connecting, std::string_view partner_id,
                                    std::string_view code) {
  ControlVM button{.visible = true};
  // Checked first so that canceling works whatever the input fields hold.
  if (connecting) {
    button.enabled = true;
    button.text = "取消连接";
    return button;
  }
  button.text = code.empty() ? "申请接入" : "连接";
  button.enabled = configured && !trimSpace(partner_id).empty() &&
                   (code.empty() || validPairingCode(code));
  return button;
}

ConnectionBarVM BuildConnectionBarVM(const State& s) {
  ConnectionBarVM vm;
  vm.live_button = ControlVM{.visible = true, .enabled = true};
  vm.relay_placeholder = relayPlaceholder();
  vm.live_button.checked = s.activity.active > 0;
  vm.live_button.text = s.activity.active > 0 ? Sprintf("实时（%d）", s.activity.active) : "实时";
  // Mode and relay can change only while neither direction is in use.
  vm.mode_enabled = vm.relay_apply_enabled = outgoingIdle(s) && !guestBusy(s);
  vm.relay_bar_visible = s.mode == "relay";
  std::tie(vm.relay_summary, vm.relay_tooltip) = relayDisplaySummary(s.relay, s.incoming.relay);
  return vm;
}

// Sets the fixed texts first, then what depends on the state; incomingMembers fills the incoming
// part between the two.
AccessPanelVM BuildAccessPanelVM(const State& s) {
  AccessPanelVM vm;
  vm.allow_toggle = visibleControl("允许接入");
  vm.copy_connection.text = "复制连接信息";
  vm.disconnect_guest.text = "断开接入";
  vm.pending.button_text = "查看请求…";
  vm.pairing_code.copy_button.text = "复制码";
  vm.direct_address.copy_button.text = "复制直连地址";
  vm.copy_id = visibleControl("复制 ID");
  vm.rotate_id = visibleControl("更换 ID…");
  vm.permission.edit_button = visibleControl("权限设置…");
  vm.local_review.text = "查看 Agent 请求…";

  const bool configured = isConfigured(s);
  vm.allow_toggle.enabled = configured;
  vm.allow_toggle.checked = s.allowed;
  if (!configured) vm.allow_toggle.hint = "请先设置公网中继";
  incomingMembers(s, vm);

  vm.device_id = s.id;
  vm.copy_id.enabled = !s.id.empty();
  // Stricter than the mode switch: access must also be turned off before the ID can change.
  vm.rotate_id.enabled = !s.allowed && outgoingIdle(s) && !guestBusy(s);
  vm.rotate_id.hint = vm.rotate_id.enabled ? "生成新的设备 ID" : "请先断开连接并关闭「允许接入」";
  vm.permission.mode_title = permissionTitle(s.permission.mode);
  vm.permission.directory = s.permission.directory;
  vm.permission.directory_visible = !s.permission.directory.empty();
  // Permissions are locked while access is allowed, so they are edited before a partner can come
  // in.
  vm.permission.edit_button.enabled = !s.allowed;
  vm.permission.edit_button.hint = s.allowed ? "关闭「允许接入」后可以修改" : "设置伙伴设备的操作权限";
  vm.local_review.visible = vm.local_review.enabled = s.local_review.has_value();
  return vm;
}

// `connected` and `connecting` come from one phase, so at most one holds, and the disconnect and
// cancel buttons never show together.
PartnerPanelVM BuildPartnerPanelVM(const State& s) {
  PartnerPanelVM vm;
  vm.status_badge.tone = kToneGreen;
  vm.disconnect_button.text = "断开连接";
  vm.cancel_button.text = "取消连接";
  vm.copy_instructions.text = "复制操作说明";
  const controller::Status& out = s.outgoing;
  const bool connected = out.phase == controller::kPhaseConnected;
  const bool connecting = out.phase == controller::kPhaseConnecting;
  vm.connected = connected;
  vm.connecting = connecting;
  vm.configured = isConfigured(s);

  vm.status_badge.visible = connected;
  const std::string_view label = modeLabel(out.mode);
  vm.status_badge.text = label.empty() ? "已连接" : "已连接 · " + std::string(label);
  vm.peer_name = out.name;
  // Permission and version stay blank unless connected, even if the status still carries values.
  if (connected && !out.permission.empty()) vm.peer_permission = permissionTitle(out.permission);
  if (connected && !out.peer_version.empty()) vm.peer_version_text = "版本 " + out.peer_version;

  vm.waiting_approval.visible = vm.waiting_approval.enabled = connected && s.activity.waiting > 0;
  if (vm.waiting_approval.visible) {
    vm.waiting_approval.text = Sprintf("等待伙伴批准（%d）", s.activity.waiting);
  }
  vm.direct_address_visible = isLAN(s);
  vm.inputs_enabled = !connecting;
  // The own device does not count: a recent list holding only this ID leaves the control disabled.
  bool other = false;
  if (s.recent) {
    for (const RecentDevice& item : s.recent->items) other = other || item.id != s.id;
  }
  vm.recent_enabled = outgoingIdle(s) && other;

  vm.detail.text = out.message;
  // The status message wins; the generic "connecting" text only fills the gap when there is none.
  if (vm.detail.text.empty() && connecting && !label.empty()) {
    vm.detail.text = "正在连接 · " + std::string(label);
  }
  vm.detail.visible = !connected && !vm.detail.text.empty();
  vm.detail.code = out.error_code;
  vm.detail_tone = out.error_code == protocol::kCodeUpgradeRequired ||
                           out.error_code == protocol::kCodeRateLimited
                       ? kToneWarning
                       : kToneMuted;
  vm.disconnect_button.visible = vm.disconnect_button.enabled = connected;
  vm.cancel_button.visible = vm.cancel_button.enabled = connecting;
  vm.copy_instructions.visible = vm.copy_instructions.enabled = connected;
  return vm;
}

// `expires_at` takes part, so the same request with a new expiry counts as changed.
bool sameApproval(const host::Approval& a, const host::Approval& b) {
  return a.id == b.id && a.kind == b.kind && a.text == b.text && a.dir == b.dir &&
         a.sandbox == b.sandbox && a.expires_at == b.expires_at && a.device.id == b.device.id &&
         a.device.name == b.device.name;
}

bool PendingApprovalVM::Equal(const PendingApprovalVM& o) const {
  return visible == o.visible && count == o.count && text == o.text &&
         button_text == o.button_text && enabled == o.enabled && sameApprovals(queue, o.queue);
}

bool AccessPanelVM::Equal(const AccessPanelVM& o) const {
  return allow_toggle == o.allow_toggle && incoming_visible == o.incoming_visible &&
         phase == o.phase && copy_connection == o.copy_connection &&
         disconnect_guest == o.disconnect_guest && pending.Equal(o.pending) &&
         pairing_code == o.pairing_code && direct_address == o.direct_address &&
         detail == o.detail && device_id == o.device_id && copy_id == o.copy_id &&
         rotate_id == o.rotate_id && permission == o.permission && local_review == o.local_review;
}

// A field added to State must be added here too, or a change in it alone compares as equal. The
// approval lists go through the helpers above instead of ==.
bool State::Equal(const State& o) const {
  return id == o.id && name == o.name && version == o.version && mode == o.mode &&
         relay == o.relay && allowed == o.allowed && sameIncoming(incoming, o.incoming) &&
         outgoing == o.outgoing && activity.active == o.activity.active &&
         activity.waiting == o.activity.waiting && activity.error == o.activity.error &&
         permission == o.permission && connection_bar == o.connection_bar &&
         access_panel.Equal(o.access_panel) && partner_panel == o.partner_panel &&
         update == o.update && recent == o.recent && local_review == o.local_review &&
         message == o.message;
}

}  // namespace tovix::desktop
