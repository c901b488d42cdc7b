// JSON forms of the state and its view models. Each record lists its members once, in
// order, and that list drives both the writer and the reader.
#include "desktop/state.h"

namespace tovix::desktop {
namespace {

// Has the same method names as ReadVisitor, so one visit template can run with either. The choice
// between req and omit matters only here: req writes the key whatever the value, omit leaves it
// out when the value is empty.
struct WriteVisitor {
  JsonObjectWriter& out;
  template <typename T>
  void req(std::string_view key, const T& value) {
    out.Field(key, value);
  }
  template <typename T>
  void omit(std::string_view key, const T& value) {
    out.FieldOmitEmpty(key, value);
  }
};

// Both methods do the same on purpose: the reader takes a key the same way whether or not the
// writer may have left it out.
struct ReadVisitor {
  JsonObjectReader& in;
  template <typename T>
  void req(std::string_view key, T& value) {
    in.Field(key, value);
  }
  template <typename T>
  void omit(std::string_view key, T& value) {
    in.Field(key, value);
  }
};

// The incoming status, whose record lives in the host module without a JSON form.
struct Incoming {
  // Borrowed, not owned: the status must outlive the wrapper, which the State functions below
  // create just for one call. The pointer is not const because the reader fills the status through
  // it.
  host::Status* status = nullptr;
};
// Written in place of a wrapper without a status, so the output is still a complete object.
const host::Status kEmptyIncoming{};

// S is deduced as const host::Status when writing and as host::Status when reading, so a key added
// here reaches both directions. The order of the lines is the order of the keys in the output.
template <typename V, typename S>
void visitIncoming(V& v, S& s) {
  v.req("phase", s.phase);
  v.req("detail", s.detail);
  v.omit("detailCode", s.detail_code);
  v.req("address", s.address);
  v.omit("relay", s.relay);
  v.req("code", s.code);
  v.req("seconds", s.seconds);
  v.omit("pending", s.pending);
  v.omit("approval", s.approval);
  v.omit("approvals", s.approvals);
}

void WriteJson(JsonObjectWriter& out, const Incoming& value) {
  WriteIncomingJson(out, value.status != nullptr ? *value.status : kEmptyIncoming);
}
void ReadJson(JsonObjectReader& in, Incoming& value) {
  ReadVisitor v{in};
  visitIncoming(v, *value.status);
  // Read outside the shared list because its writer uses a condition of its own, which neither req
  // nor omit expresses.
  in.Field("device", value.status->device);
}

}  // namespace

void WriteIncomingJson(JsonObjectWriter& out, const host::Status& value) {
  WriteVisitor v{out};
  visitIncoming(v, value);
  // Either part is enough: a device with a name but no ID is still written, and only one with both
  // empty is left out.
  if (!value.device.id.empty() || !value.device.name.empty()) out.Field("device", value.device);
}

// Pastes the type name onto "visit", so TOVIX_DESKTOP_JSON(PhaseVM) calls visitPhaseVM. The
// functions it defines are not templates, so each visit template has to stand above its use of the
// macro. The order among the types is free, since the header already declares every WriteJson and
// ReadJson that a nested member needs.
#define TOVIX_DESKTOP_JSON(Type)                                \
  void WriteJson(JsonObjectWriter& out, const Type& value) {    \
    WriteVisitor v{out};                                        \
    visit##Type(v, value);                                      \
  }                                                             \
  void ReadJson(JsonObjectReader& in, Type& value) {            \
    ReadVisitor v{in};                                          \
    visit##Type(v, value);                                      \
  }

// The keys are spelled out rather than derived from the members, so renaming a member leaves the
// JSON unchanged, while changing a key breaks whoever reads it.
template <typename V, typename S>
void visitControlVM(V& v, S& s) {
  v.req("visible", s.visible);
  v.req("enabled", s.enabled);
  v.omit("checked", s.checked);
  v.omit("text", s.text);
  v.omit("hint", s.hint);
}
TOVIX_DESKTOP_JSON(ControlVM)

template <typename V, typename S>
void visitPhaseVM(V& v, S& s) {
  v.req("visible", s.visible);
  v.req("text", s.text);
  v.req("tone", s.tone);
}
TOVIX_DESKTOP_JSON(PhaseVM)

template <typename V, typename S>
void visitDetailVM(V& v, S& s) {
  v.req("visible", s.visible);
  v.omit("text", s.text);
  v.omit("code", s.code);
}
TOVIX_DESKTOP_JSON(DetailVM)

template <typename V, typename S>
void visitPendingApprovalVM(V& v, S& s) {
  v.req("visible", s.visible);
  v.omit("count", s.count);
  v.omit("text", s.text);
  v.omit("buttonText", s.button_text);
  v.req("enabled", s.enabled);
  // Each element goes out in the JSON form of host::Approval, not in one defined here.
  v.omit("queue", s.queue);
}
TOVIX_DESKTOP_JSON(PendingApprovalVM)

template <typename V, typename S>
void visitPairingCodeVM(V& v, S& s) {
  v.req("visible", s.visible);
  v.omit("code", s.code);
  v.omit("seconds", s.seconds);
  v.omit("countdown", s.countdown);
  // Written even when no code is shown, so a reader can look up copyButton.enabled without first
  // checking that the object exists.
  v.req("copyButton", s.copy_button);
}
TOVIX_DESKTOP_JSON(PairingCodeVM)

template <typename V, typename S>
void visitDirectAddressVM(V& v, S& s) {
  v.req("visible", s.visible);
  v.omit("address", s.address);
  v.req("copyButton", s.copy_button);
}
TOVIX_DESKTOP_JSON(DirectAddressVM)

template <typename V, typename S>
void visitPermissionVM(V& v, S& s) {
  v.req("modeTitle", s.mode_title);
  v.omit("directory", s.directory);
  v.req("directoryVisible", s.directory_visible);
  v.req("editButton", s.edit_button);
}
TOVIX_DESKTOP_JSON(PermissionVM)

template <typename V, typename S>
void visitConnectionBarVM(V& v, S& s) {
  v.req("liveButton", s.live_button);
  v.req("modeEnabled", s.mode_enabled);
  v.req("relayBarVisible", s.relay_bar_visible);
  v.req("relaySummary", s.relay_summary);
  v.omit("relayTooltip", s.relay_tooltip);
  v.req("relayPlaceholder", s.relay_placeholder);
  v.req("relayApplyEnabled", s.relay_apply_enabled);
}
TOVIX_DESKTOP_JSON(ConnectionBarVM)

template <typename V, typename S>
void visitAccessPanelVM(V& v, S& s) {
  // Nested views go through their own overloads and become nested objects, so the copy button of
  // the pairing code ends up at accessPanel.pairingCode.copyButton in the encoded state.
  v.req("allowToggle", s.allow_toggle);
  v.req("incomingVisible", s.incoming_visible);
  v.req("phase", s.phase);
  v.req("copyConnection", s.copy_connection);
  v.req("disconnectGuest", s.disconnect_guest);
  v.req("pending", s.pending);
  v.req("pairingCode", s.pairing_code);
  v.req("directAddress", s.direct_address);
  v.req("detail", s.detail);
  v.req("deviceId", s.device_id);
  v.req("copyId", s.copy_id);
  v.req("rotateId", s.rotate_id);
  v.req("permission", s.permission);
  v.req("localReview", s.local_review);
}
TOVIX_DESKTOP_JSON(AccessPanelVM)

template <typename V, typename S>
void visitPartnerPanelVM(V& v, S& s) {
  v.req("connected", s.connected);
  v.req("connecting", s.connecting);
  v.req("configured", s.configured);
  v.req("statusBadge", s.status_badge);
  v.omit("peerName", s.peer_name);
  v.omit("peerPermission", s.peer_permission);
  v.omit("peerVersionText", s.peer_version_text);
  v.req("waitingApproval", s.waiting_approval);
  v.req("directAddressVisible", s.direct_address_visible);
  v.req("inputsEnabled", s.inputs_enabled);
  v.req("recentEnabled", s.recent_enabled);
  v.req("detail", s.detail);
  // Sits beside "detail" rather than inside it, because DetailVM has no tone of its own.
  v.omit("detailTone", s.detail_tone);
  v.req("disconnectButton", s.disconnect_button);
  v.req("cancelButton", s.cancel_button);
  v.req("copyInstructions", s.copy_instructions);
}
TOVIX_DESKTOP_JSON(PartnerPanelVM)

template <typename V, typename S>
void visitLocalReview(V& v, S& s) {
  v.req("id", s.id);
  v.req("title", s.title);
  v.req("detail", s.detail);
  v.req("expiresAt", s.expires_at);
}
TOVIX_DESKTOP_JSON(LocalReview)

#undef TOVIX_DESKTOP_JSON

void WriteJson(JsonObjectWriter& out, const State& value) {
  // State has no visit template, since "incoming" needs a wrapper and "recent" is a pointer to a
  // const object. A member added here must therefore be added to the reader below by hand, under
  // the same key.
  out.Field("id", value.id);
  out.Field("name", value.name);
  out.FieldOmitEmpty("version", value.version);
  out.Field("mode", value.mode);
  out.Field("relay", value.relay);
  out.Field("allowed", value.allowed);
  // The cast only satisfies the wrapper's pointer type; the write path passes the status on as
  // const and changes nothing.
  out.Field("incoming", Incoming{const_cast<host::Status*>(&value.incoming)});
  out.Field("outgoing", value.outgoing);
  out.Field("activity", value.activity);
  out.Field("permission", value.permission);
  out.Field("connectionBar", value.connection_bar);
  out.Field("accessPanel", value.access_panel);
  out.Field("partnerPanel", value.partner_panel);
  out.Field("update", value.update);
  // A null pointer leaves the key out. A list with no items but an error is still written, which
  // is how a failed load reaches the window and the agents.
  if (value.recent) out.Field("recent", *value.recent);
  out.FieldOmitEmpty("localReview", value.local_review);
  out.FieldOmitEmpty("message", value.message);
}

void ReadJson(JsonObjectReader& in, State& value) {
  in.Field("id", value.id);
  in.Field("name", value.name);
  in.Field("version", value.version);
  in.Field("mode", value.mode);
  in.Field("relay", value.relay);
  in.Field("allowed", value.allowed);
  // Points at the member itself, so decoding fills the state in place and nothing has to be copied
  // back.
  Incoming incoming{&value.incoming};
  in.Field("incoming", incoming);
  in.Field("outgoing", value.outgoing);
  in.Field("activity", value.activity);
  in.Field("permission", value.permission);
  in.Field("connectionBar", value.connection_bar);
  in.Field("accessPanel", value.access_panel);
  in.Field("partnerPanel", value.partner_panel);
  in.Field("update", value.update);
  // The published list is const and cannot be decoded into, so the items land in a temporary
  // first. The decoded state then owns a new object and, by identity, never shares its list with
  // the state that was encoded. Without a list in the input, value.recent keeps what it had.
  std::optional<RecentDevices> recent;
  in.Field("recent", recent);
  if (recent) value.recent = std::make_shared<const RecentDevices>(std::move(*recent));
  in.Field("localReview", value.local_review);
  in.Field("message", value.message);
}

// Encodes the view models as they are stored; they must have been built beforehand, as nothing
// here recomputes them.
std::string EncodeState(const State& state) { return EncodeJson(state); }

}  // namespace tovix::desktop
