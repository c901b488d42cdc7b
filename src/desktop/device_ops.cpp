// The device's operations: incoming access, mode, relay, permission, identity renewal,
// connecting and disconnecting, approvals, updates and the window's dispatchers.
#include <chrono>
#include <filesystem>

#include "desktop/device.h"
#include "desktop/settings.h"
#include "protocol/device_id.h"
#include "protocol/relay_url.h"

namespace tovix::desktop {
namespace {

constexpr std::string_view kDisconnectFirst = "请先断开当前连接";
constexpr std::string_view kNeedRelay = "请先设置公网中继";

// The location to protect: the executable, or the application bundle that holds it.
std::string programLocation(const std::string& exe) {
  const std::filesystem::path path(exe);
  const std::filesystem::path folder = path.parent_path();
  // A bundle is recognised by its last two folders: /Apps/X.app/Contents/MacOS/x gives
  // /Apps/X.app, so the whole bundle is protected. Any other layout protects just the executable.
  if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
    return folder.parent_path().parent_path().string();
  }
  return exe;
}

}  // namespace

// Counts both directions: an incoming session, or an outgoing attempt in any phase but idle, so
// one still being set up also blocks the operations that ask this.
bool Device::connectedLocked() const {
  return host_->Snapshot().HasSession() || manager_->Snapshot().phase != controller::kPhaseIdle;
}

// Expects the permission to be configured on the host already. Everything but "lan" goes to the
// relay, which relies on setModeLocked admitting no third mode.
Result<void> Device::startIncomingLocked() {
  if (mode_ == "lan") {
    host_->SetLAN();
    return Ok();
  }
  return host_->SetRelay(relay_);
}

// The data directory is handed over as protected because it holds the device's own settings; the
// program is added when its path is known.
Result<workspace::Scope> Device::openWorkspace(const std::string& directory) const {
  std::vector<std::string> protect{dir_};
  if (!program_path_.empty()) protect.push_back(programLocation(program_path_));
  return workspace::Open(directory, protect);
}

Result<void> Device::configurePermissionLocked() {
  std::shared_ptr<workspace::Scope> scope;
  if (permission_.mode == host::kModeWorkspace) {
    Result<workspace::Scope> opened = openWorkspace(permission_.directory);
    if (!opened) return std::move(opened).error();
    scope = std::make_shared<workspace::Scope>(std::move(*opened));
    // setPermissionLocked stored the directory as the scope reported it then. If the same path now
    // opens as a different directory, access is refused instead of sharing a folder the user did
    // not choose.
    if (scope->Directory() != permission_.directory) {
      scope->Close();
      return Error("指定目录已变更，请重新选择");
    }
  }
  Result<void> configured =
      host_->ConfigurePermission(permission_.mode, permission_.directory, scope);
  // On success the scope stays open for the host, which was given a shared pointer to it; on
  // failure it is closed here. It is null in modes other than workspace.
  if (!configured && scope) scope->Close();
  return configured;
}

// The order matters: permission first, then the saved setting, then the start, with allowed_ set
// last so that it is true only once incoming access has started. Without `save` the settings file
// is not written.
Result<void> Device::enableIncomingLocked(bool save) {
  if (mode_ == "relay" && relay_.empty()) return Error(std::string(kNeedRelay));
  if (Result<void> configured = configurePermissionLocked(); !configured) return configured;
  if (save) {
    if (Result<void> saved = saveSetting(dir_, kAllowFile, "true"); !saved) {
      // The host has already taken the permission, so it is closed again before the error is
      // returned.
      host_->Close();
      return Errorf("无法保存「允许接入」：%w", saved.error());
    }
  }
  // A failed start is rolled back through disableIncomingLocked, which also removes the saved
  // "true". An error from that removal is dropped, and the caller gets the reason the start
  // failed.
  if (Result<void> started = startIncomingLocked(); !started) {
    diag_->Warn("incoming_enable_failed", {{"mode", mode_},
                                           {"error", started.error().text()},
                                           {"error_code", errCodeAttr(started.error())}});
    (void)disableIncomingLocked();
    return started;
  }
  allowed_ = true;
  diag_->Info("incoming_enabled", {{"mode", mode_}, {"permission", permission_.mode}});
  return Ok();
}

// The host is closed and allowed_ cleared before the file is touched, so access is off even if the
// removal fails. The error then concerns just the next start, which may turn access on again.
Result<void> Device::disableIncomingLocked() {
  host_->Close();
  allowed_ = false;
  diag_->Info("incoming_disabled");
  if (Result<void> removed = removeSetting(dir_, kAllowFile); !removed) {
    return Errorf("接入已关闭，但无法保存关闭状态，下次打开可能仍会开启：%w", removed.error());
  }
  return Ok();
}

Result<void> Device::allowLocked(bool on) {
  startup_message_.clear();
  // Runs even when access is already off, so a second "off" tries again to remove a settings file
  // that an earlier attempt left behind. Turning on twice, by contrast, does nothing.
  if (!on) return disableIncomingLocked();
  if (allowed_) return Ok();
  return enableIncomingLocked(true);
}

Result<void> Device::setModeLocked(std::string_view mode) {
  if (mode != "lan" && mode != "relay") return Error("未知连接方式");
  if (mode == mode_) return Ok();
  if (connectedLocked()) return Error(std::string(kDisconnectFirst));
  // Saved before mode_ changes, so a failed save leaves the old mode in use in memory.
  if (Result<void> saved = saveSetting(dir_, kModeFile, mode); !saved) return saved;
  mode_ = std::string(mode);
  if (!allowed_) return Ok();
  // Relay mode cannot run without a relay. The new mode is kept, incoming access is turned off,
  // and the caller sees success unless the closed state could not be saved.
  if (mode_ == "relay" && relay_.empty()) return disableIncomingLocked();
  return startIncomingLocked();
}

Result<void> Device::setRelayLocked(std::string_view text) {
  Result<std::vector<std::string>> relays = protocol::ParseRelayURLs(text);
  if (!relays) return std::move(relays).error();
  const std::string joined = protocol::FormatRelayURLs(*relays);
  // Compares the parsed and reformatted list, so text that yields the same list counts as no
  // change and is accepted even while connected.
  if (joined == relay_) return Ok();
  if (connectedLocked()) return Error(std::string(kDisconnectFirst));
  if (Result<void> saved = saveSetting(dir_, kRelayFile, joined); !saved) return saved;
  relay_ = joined;
  diag_->Info("relay_changed", {{"relay_count", static_cast<int>(relays->size())}});
  // In LAN mode the new list is just stored; the host is restarted on it only when it is using the
  // relay.
  if (allowed_ && mode_ == "relay") return startIncomingLocked();
  return Ok();
}

Result<void> Device::setPermissionLocked(std::string_view mode, std::string_view directory) {
  // The host receives its permission when access is enabled, so a change made while access is on
  // would not reach it.
  if (allowed_) return Error("请先关闭「允许接入」再修改权限");
  host::Permission permission{.mode = std::string(mode), .directory = std::string(directory)};
  if (Result<void> valid = permission.Validate(); !valid) return valid;
  if (permission.mode == host::kModeWorkspace) {
    Result<workspace::Scope> scope = openWorkspace(permission.directory);
    if (!scope) return std::move(scope).error();
    // Keeps the directory as the scope reports it, which is the form configurePermissionLocked
    // compares with later. This scope serves as a check and is closed at once; enabling access
    // opens its own.
    permission.directory = scope->Directory();
    scope->Close();
    // Validated again because the directory has just been replaced.
    if (Result<void> valid = permission.Validate(); !valid) return valid;
  }
  if (Result<void> saved = saveSetting(dir_, kPermissionFile, EncodeJson(permission)); !saved) {
    return saved;
  }
  permission_ = std::move(permission);
  diag_->Info("permission_changed",
              {{"mode", permission_.mode}, {"workspace_set", !permission_.directory.empty()}});
  return Ok();
}

Result<void> Device::rotateIDLocked() {
  // Renewal replaces the host object, so neither incoming access nor a connection in either
  // direction may depend on the old one.
  if (allowed_ || connectedLocked()) return Error("请先断开连接并关闭「允许接入」");
  Result<host::RenewedIdentity> renewed = host_->RenewIdentity(keys_.get());
  if (!renewed) {
    diag_->Error("identity_rotate_failed",
                 {{"device_id", host_->ID()}, {"error", renewed.error().text()}});
    return std::move(renewed).error();
  }
  // Gives the outgoing side the new key, so both directions use one identity. This must come
  // before the move below, which leaves renewed->host empty.
  manager_->SetIdentity(crypto::Bytes(renewed->key.begin(), renewed->key.end()),
                        renewed->host->Name());
  // Copied now because the move assignment destroys the old host, and the log needs both IDs.
  const std::string old_id = host_->ID();
  unwatchHostLocked();  // before the old host goes
  host_ = std::move(renewed->host);
  watchHostLocked();
  diag_->Info("identity_rotated", {{"old_device_id", old_id}, {"new_device_id", host_->ID()}});
  return Ok();
}

// Checks the ID and the code, settles the mode, then hands the attempt to the manager and logs the
// outcome with its duration. Input refused by the first three checks returns early and is not
// logged.
Result<controller::Status> Device::connectLocked(std::string_view id, std::string_view mode,
                                                 std::string_view address, std::string_view relay,
                                                 std::string_view code) {
  Result<std::string> peer = protocol::ParseID(id);
  if (!peer) return std::move(peer).error();
  if (*peer == host_->ID()) return Error("请输入伙伴设备的 ID");
  if (!code.empty() && !validPairingCode(code)) {
    return Error("请输入伙伴设备上的 8 位连接码，留空则申请接入");
  }
  std::string chosen(mode);
  // An empty mode is inferred: an address means "lan", otherwise a relay means "relay", otherwise
  // the device's own mode. With both given, "lan" is chosen and then refused below, because a
  // direct connection takes no relay.
  if (chosen.empty()) chosen = !address.empty() ? "lan" : !relay.empty() ? "relay" : mode_;
  const auto start = std::chrono::steady_clock::now();

  // This error stands if neither branch below matches the mode.
  Result<controller::Status> status = Error("未知连接方式，请用 lan 或 relay");
  if (chosen == "lan") {
    status = !relay.empty() ? Result<controller::Status>(Error("直连方式不使用中继地址"))
                            : manager_->ConnectLAN(address, *peer, code);
  } else if (chosen == "relay") {
    // Starts from the saved relays. A relay passed in replaces them for this attempt and leaves
    // relay_ as it is.
    std::string list = relay_;
    if (!address.empty()) {
      status = Error("公网中继方式不使用直连地址");
    } else if (Result<std::vector<std::string>> parsed = protocol::ParseRelayURLs(relay);
               !relay.empty() && !parsed) {
      status = std::move(parsed).error();
    } else {
      // The parse above also runs on empty text, and its error is then ignored. Its value is read
      // only for non-empty text, where the parse is known to have succeeded.
      if (!relay.empty()) list = protocol::FormatRelayURLs(*parsed);
      status = list.empty() ? Result<controller::Status>(Error(std::string(kNeedRelay)))
                            : manager_->Connect(list, *peer, code);
    }
  }
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
  // The log records whether a pairing code was used, not the code itself.
  if (!status) {
    diag_->Warn("connect_failed", {{"mode", chosen},
                                   {"target_id", *peer},
                                   {"via_code", !code.empty()},
                                   {"duration_ms", ms},
                                   {"error_code", errCodeAttr(status.error())},
                                   {"error", status.error().text()}});
  } else {
    diag_->Info("connect_started", {{"mode", chosen},
                                    {"target_id", *peer},
                                    {"via_code", !code.empty()},
                                    {"duration_ms", ms}});
  }
  return status;
}

// ---- Public operations: the twin under the device mutex, then the change signal ----

Result<void> Device::RotateID() {
  Result<void> result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    result = rotateIDLocked();
  }
  // Signals on failure as well as success, as do the similar operations below, because a failed
  // one may already have changed something.
  changed();
  return result;
}

Result<void> Device::SetMode(std::string_view mode) {
  Result<void> result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    result = setModeLocked(mode);
  }
  // When restarting the host fails, mode_ has already changed, so the signal is needed on errors
  // too.
  changed();
  return result;
}

Result<void> Device::SetRelay(std::string_view text) {
  Result<void> result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    result = setRelayLocked(text);
  }
  changed();
  return result;
}

Result<void> Device::Allow(bool on) {
  Result<void> result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    result = allowLocked(on);
  }
  // A refused "on" still clears startup_message_, and a failed start leaves access off, so the
  // shown state can differ after an error.
  changed();
  return result;
}

Result<void> Device::SetPermission(std::string_view mode, std::string_view directory) {
  Result<void> result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    result = setPermissionLocked(mode, directory);
  }
  changed();
  return result;
}

Result<void> Device::Decide(std::uint64_t approval_id, bool approve) {
  Result<void> result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    result = host_->Decide(approval_id, approve);
  }
  changed();
  return result;
}

Result<controller::Status> Device::connect(std::string_view id, std::string_view mode,
                                           std::string_view address, std::string_view relay,
                                           std::string_view code) {
  // A placeholder that connectLocked's result replaces.
  Result<controller::Status> result = Error("");
  {
    std::lock_guard<std::mutex> lock(mu_);
    result = connectLocked(id, mode, address, relay, code);
  }
  changed();
  return result;
}

void Device::DisconnectPeer() {
  diag_->Info("disconnect_peer");
  // Used without `mu_`, which works because rotateIDLocked updates the manager in place instead of
  // replacing it.
  manager_->Disconnect();
  changed();
}

void Device::DisconnectGuest() {
  {
    // Needed because RotateID can replace host_ under the same mutex.
    std::lock_guard<std::mutex> lock(mu_);
    diag_->Info("disconnect_guest");
    host_->Disconnect();
  }
  changed();
}

void Device::DecideLocal(std::uint64_t review_id, bool approve) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Ignores an answer that comes too late: if review 4 has given way to review 5, a click for 4
    // does nothing and sends no change signal. The same holds once the review's context has ended.
    if (!review_ || review_->view.id != review_id || review_->ctx.is_done()) return;
    decideLocalLocked(approve);
  }
  changed();
}

void Device::CheckForUpdate(bool interactive) {
  if (updates_) updates_->Check(interactive);
  changed();
}

Result<void> Device::ApplyUpdate() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Both refusals return before changed(), as they alter nothing. Apply itself runs after the
    // mutex is released.
    if (connectedLocked()) return Error("请先断开当前连接后再更新");
  }
  if (!updates_) return Error(std::string(kNoUpdateSource));
  Result<void> result = updates_->Apply();
  changed();
  return result;
}

const Signal& Device::UpdateQuitCh() const {
  // Without an update manager callers get a signal that belongs to the device, so they can wait on
  // it without a special case.
  return updates_ ? updates_->QuitSignal() : never_quit_;
}

// Returns text only for "copy-connection-info"; other successful actions give an empty string.
// `id` means an approval for "approve" and "reject", but an agent review for the two "-local"
// actions.
Result<std::string> Device::HandleAccessAction(std::string_view action, bool allowed,
                                               std::string_view permission_mode,
                                               std::string_view permission_directory,
                                               std::uint64_t id) {
  Result<void> done;
  if (action == "allow") {
    done = Allow(allowed);
  } else if (action == "approve" || action == "reject") {
    done = Decide(id, action == "approve");
  } else if (action == "rotate-id") {
    done = RotateID();
  } else if (action == "permission") {
    done = SetPermission(permission_mode, permission_directory);
  } else if (action == "approve-local" || action == "reject-local") {
    // Reports nothing back, so an answer to an expired review still counts as success here.
    DecideLocal(id, action == "approve-local");
  } else if (action == "disconnect-guest") {
    DisconnectGuest();
  } else if (action == "copy-connection-info") {
    return State().ConnectionInfo();
  } else {
    return Error("未知接入面板操作");
  }
  if (!done) return std::move(done).error();
  return std::string();
}

Result<void> Device::HandlePartnerAction(std::string_view action, std::string_view mode,
                                         std::string_view relay, std::string_view partner_id,
                                         std::string_view code, std::string_view address) {
  if (action == "mode") return SetMode(mode);
  if (action == "relay") return SetRelay(relay);
  if (action == "connect") {
    // Mode and relay are left empty on purpose: an address selects a direct connection, otherwise
    // the device's own mode and saved relays apply. The `mode` and `relay` arguments serve just
    // the two settings actions above.
    Result<controller::Status> started = connect(partner_id, "", address, "", code);
    if (!started) return std::move(started).error();
    return Ok();
  }
  if (action == "disconnect-peer") {
    DisconnectPeer();
    return Ok();
  }
  return Error("未知连接面板操作");
}

}  // namespace tovix::desktop
