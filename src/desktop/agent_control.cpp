// Agent control: the actions an agent sends over the local control socket, and the local
// user's review of every change to this device's own settings or incoming access.
//
// Reading and outgoing-session actions are answered at once. A change is described and
// registered as the device's single pending review under `mu_`; the agent then waits for
// the answer without the lock (the window stays responsive), until the user decides, the
// review expires or the agent leaves. DecideLocal answers under `mu_` and never blocks:
// the answer slot takes exactly one answer, and a request clears `review_` only while it
// still refers to itself, so a late answer, a timeout and a new request are safe in any
// order. An approval applies the change only while the settings are those it was shown
// against.
#include <charconv>
#include <chrono>
#include <limits>

#include "activity/views.h"
#include "base/scope_exit.h"
#include "desktop/device.h"
#include "protocol/relay_url.h"

namespace tovix::desktop {
namespace {

using protocol::AgentChange;
using protocol::AgentChangeResult;

constexpr std::string_view kInvalidRequest = "本机 MCP 请求无效";
constexpr std::string_view kUnknownAction = "未知或不完整的本机 MCP 操作";
constexpr std::string_view kBadRecordID = "操作记录 ID 无效，请使用返回的完整字符串";
constexpr std::string_view kBadView = "记录视图须为 live 或 history";
constexpr std::string_view kNotInView = "该记录不在当前视图，请先列出记录再选择";
constexpr std::string_view kReviewBusy = "本机已有一个 Agent 请求在等待批准";
constexpr std::string_view kReviewEnded = "本机审批已取消或超时";
constexpr std::string_view kRejected = "本机用户拒绝了 Agent 请求";
constexpr std::string_view kSettingsChanged = "本机设置已变化，请重新查看设备状态";
constexpr std::string_view kUnknownChange = "未知的本机设置操作";
constexpr std::string_view kSessionChanged = "接入会话已变化";
constexpr std::string_view kDisconnectFirst = "请先断开当前连接";

// Any value other than "lan" reads as relay, so a mode taken from a request has to be validated
// first, as describeChangeLocked does.
std::string modeLabel(std::string_view mode) {
  return mode == "lan" ? "局域网直连" : "公网中继";
}

std::string permissionText(const host::Permission& permission) {
  if (permission.mode == host::kModeAll) return "完全访问 · 所有目录";
  if (permission.mode == host::kModeWorkspace) return "指定目录：" + permission.directory;
  return "请求批准";
}

// Clamps before narrowing: page 4294967297 becomes 2147483647, where a bare cast to a 32-bit int
// would wrap it to page 1.
int pageNumber(std::int64_t page) {
  return static_cast<int>(std::clamp<std::int64_t>(page, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// A record ID as agents send it: a decimal unsigned 64-bit number other than 0.
std::optional<std::uint64_t> recordID(std::string_view text) {
  // from_chars skips no spaces and takes no sign. "12x" stops before the end and is refused, and
  // 18446744073709551616 (2^64) is refused as out of range. Zero is refused because agentActivity
  // uses it for "no record chosen".
  std::uint64_t id = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  if (ec != std::errc() || ptr != end || id == 0) return std::nullopt;
  return id;
}

// Carries a deadline from the context's clock to wall-clock time by way of the time left: with 30
// s to go, the result is the present Unix time plus 30000 ms. It is computed once, so a later
// change of the system clock does not move it.
std::int64_t unixMillisAt(Context::Clock::time_point deadline) {
  const auto left = deadline - Context::Clock::now();
  const auto at = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

// The result is stored before the event closes, so a requester woken by the event finds it there.
// Closing happens after the lock is released, which lets that requester take answer_mu without
// waiting for this thread.
void PendingReview::Answer(Result<AgentChangeResult> answer) {
  {
    std::lock_guard<std::mutex> lock(answer_mu);
    if (result) return;
    result = std::move(answer);
  }
  answered.close();
}

// Dispatches one JSON request and returns the reply as JSON. A decoding failure is answered with a
// fixed text instead of the decoder's own. An action that needs a payload matches only when the
// payload is present; without it the request falls through to the last error, whose text covers
// incomplete requests too.
Result<std::string> Device::AgentControl(const Context& ctx, std::string_view raw) {
  Result<protocol::AgentRequest> decoded =
      DecodeJson<protocol::AgentRequest>(raw, {.strict = true});
  if (!decoded) return Error(std::string(kInvalidRequest));
  if (ctx.is_done()) return *ctx.err();
  const protocol::AgentRequest& request = *decoded;
  const std::string& action = request.action;

  if (action == protocol::kActionState) return EncodeState(agentState());
  if (action == protocol::kActionRecent) {
    std::shared_ptr<const RecentDevices> recent = recent_->snapshot();
    return EncodeJson(recent ? *recent : RecentDevices{});
  }
  if (action == protocol::kActionConnect && request.connect) {
    const protocol::AgentConnect& c = *request.connect;
    Result<controller::Status> status =
        connect(c.device_id, c.mode, c.direct_address, c.relay_url, c.code);
    if (!status) return std::move(status).error();
    return EncodeJson(*status);
  }
  if (action == protocol::kActionDisconnect && request.target) {
    diag_->Info("disconnect_peer", {{"target_id", request.target->device_id}});
    Result<void> done =
        manager_->DisconnectTarget(request.target->device_id, request.target->session_id);
    // Signalled before the result is looked at, so that watchers read the state again after a
    // failed disconnect as well.
    changed();
    if (!done) return std::move(done).error();
    return EncodeJson(manager_->Snapshot());
  }
  if (action == protocol::kActionActivity && request.activity) {
    return agentActivity(*request.activity);
  }
  if (action == protocol::kActionReview && request.change) {
    Result<AgentChangeResult> result = requestLocalReview(ctx, *request.change);
    if (!result) return std::move(result).error();
    return EncodeJson(*result);
  }
  return Error(std::string(kUnknownAction));
}

// The state without the incoming pairing code, which an agent gets only through an
// approved "share_connection", and without the recent list (an action of its own).
desktop::State Device::agentState() const {
  // State() takes mu_, so this must not run with the lock held. Its view models were built from
  // the full state; they are built again after the fields are cleared, since they could otherwise
  // still carry what was removed.
  desktop::State s = State();
  s.incoming.code.clear();
  s.incoming.seconds = 0;
  s.recent.reset();
  s.connection_bar = BuildConnectionBarVM(s);
  s.access_panel = BuildAccessPanelVM(s);
  s.partner_panel = BuildPartnerPanelVM(s);
  return s;
}

// An empty record_id leaves id at 0 and asks for the list alone; any other text must parse to a
// record ID and that record must be in the chosen view.
Result<std::string> Device::agentActivity(const protocol::AgentActivity& request) const {
  std::uint64_t id = 0;
  if (!request.record_id.empty()) {
    std::optional<std::uint64_t> parsed = recordID(request.record_id);
    if (!parsed) return Error(std::string(kBadRecordID));
    id = *parsed;
  }
  activity::Snapshot snapshot;
  if (request.view == "live") {
    snapshot = log_.Live(id);
  } else if (request.view == "history") {
    snapshot = log_.History({.id = id,
                             .list_page = pageNumber(request.list_page),
                             .output_page = pageNumber(request.output_page),
                             .stderr_stream = request.stderr_stream});
  } else {
    return Error(std::string(kBadView));
  }
  if (id != 0) {
    // The snapshot may come back without a detail or with that of another record. Either is an
    // error, so the agent does not take one record's output for another's.
    if (!snapshot.detail || snapshot.detail->id != id) return Error(std::string(kNotInView));
  } else {
    // Without a chosen record, a detail the log may have supplied by itself is left out of the
    // reply.
    snapshot.detail.reset();
  }
  return EncodeJson(snapshot);
}

// Blocks the calling thread until an answer, the review timeout or the end of the agent's context.
// Description, baseline and registration happen in one hold of mu_; the wait happens without it.
// On the way out `drop` runs before `release`, as scope objects are destroyed in reverse order, so
// the review is withdrawn before its context is cancelled.
Result<AgentChangeResult> Device::requestLocalReview(const Context& ctx,
                                                     const AgentChange& change) {
  CancelableContext derived = WithTimeout(ctx, options_.review_timeout);
  ScopeExit release([&] { derived.cancel(); });
  const Context& review_ctx = derived.context;
  auto review = std::make_shared<PendingReview>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (review_ctx.is_done()) return *review_ctx.err();
    // A review whose context has ended can remain in review_ until its requester gets to its
    // cleanup. It does not count as busy and is replaced below.
    if (review_ && !review_->ctx.is_done()) return Error(std::string(kReviewBusy));
    Result<LocalReview> view = describeChangeLocked(change);
    if (!view) return std::move(view).error();
    review->view = std::move(*view);
    review->view.id = ++next_review_;
    review->view.expires_at = unixMillisAt(*review_ctx.deadline());
    review->ctx = review_ctx;
    review->change = change;
    // Taken under the same lock as the description, so the baseline matches the text the user
    // sees. decideLocalLocked compares it with the settings at the time of approval.
    review->before = reviewSettingsLocked();
    // Remembers who was connected when the review was shown; applyChangeLocked checks it before a
    // "disconnect_incoming".
    review->guest = host_->Snapshot().device;
    review_ = review;
    diag_->Info("agent_review_shown", {{"review_id", static_cast<std::int64_t>(review->view.id)},
                                       {"action", change.action}});
  }
  changed();
  ScopeExit drop([&] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // After a decision review_ has already been emptied by decideLocalLocked, or may hold a
      // newer request; this clears it after a timeout or when the agent leaves.
      if (review_ == review) review_.reset();
    }
    changed();
  });

  // An answer put just as the context ended still counts.
  if (!review->answered.wait(review_ctx) && !review->answered.closed()) {
    return Error(std::string(kReviewEnded));
  }
  std::lock_guard<std::mutex> lock(review->answer_mu);
  return *review->result;
}

// The values an approval depends on. Any difference between two of these makes a pending approval
// stale, so a new setting that a review text mentions belongs here too.
ReviewSettings Device::reviewSettingsLocked() const {
  return ReviewSettings{.id = host_->ID(),
                        .mode = mode_,
                        .relay = relay_,
                        .allowed = allowed_,
                        .permission = permission_};
}

// Checks a change against the present settings and words it for the user, without altering
// anything. An error goes straight to the agent and no review is shown. The settings cannot drift
// unnoticed between this check and the approval, because decideLocalLocked compares them again.
Result<LocalReview> Device::describeChangeLocked(const AgentChange& change) const {
  const std::string& action = change.action;
  if (action == "set_mode") {
    if (change.mode != "lan" && change.mode != "relay") {
      return Error("未知连接方式，请用 lan 或 relay");
    }
    // Asking for the mode already in use is accepted even while connected; a real switch is not.
    if (change.mode != mode_ && connectedLocked()) return Error(std::string(kDisconnectFirst));
    std::string detail = "设为「" + modeLabel(change.mode) + "」，同时用于本设备接入设置。";
    if (change.mode == "relay" && allowed_ && relay_.empty()) {
      detail += "\n尚未设置中继，这会关闭「允许接入」。";
    }
    return LocalReview{.title = "更改连接方式？", .detail = std::move(detail)};
  }
  if (action == "rotate_id") {
    if (allowed_ || connectedLocked()) return Error("请先断开连接并关闭「允许接入」");
    return LocalReview{.title = "更换本设备 ID？",
                       .detail = "旧 ID 会失效。伙伴需要使用新 ID 重新连接。"};
  }
  if (action == "set_relay") {
    Result<std::string> relay = protocol::RelayURL(change.relay_url);
    if (!relay) return std::move(relay).error();
    // The comparison uses the parsed and formatted URL, not the agent's raw text, to tell whether
    // this is a change at all.
    const std::string setting = protocol::FormatRelayURLs(std::vector<std::string>{*relay});
    if (setting != relay_ && connectedLocked()) return Error(std::string(kDisconnectFirst));
    return LocalReview{.title = "更改公网中继？", .detail = *relay};
  }
  if (action == "set_access") {
    // An absent value is not the same as false: false would end the partner's access, so it has to
    // be sent explicitly.
    if (!change.allowed) return Error("请明确提供 allowed");
    if (!*change.allowed) {
      return LocalReview{.title = "关闭允许接入？",
                         .detail = "这会断开接入本设备的伙伴，并取消在途任务。"};
    }
    if (mode_ == "relay" && relay_.empty()) return Error("请先设置公网中继");
    std::string detail = "连接方式：" + modeLabel(mode_);
    if (mode_ == "relay") detail += " · " + relay_;
    detail += "\n权限：" + permissionText(permission_);
    return LocalReview{.title = "开启允许接入？", .detail = std::move(detail)};
  }
  if (action == "set_permission") {
    const host::Permission requested{.mode = change.permission, .directory = change.directory};
    if (Result<void> valid = requested.Validate(); !valid) return std::move(valid).error();
    if (allowed_) return Error("请先关闭「允许接入」再修改权限");
    return LocalReview{.title = "更改接入权限？", .detail = permissionText(requested)};
  }
  if (action == "share_connection") {
    // mu_ is held here and is not recursive, so the state comes from stateLocked; State() would
    // lock it a second time.
    if (!stateLocked().CanCopyConnectionInfo()) {
      return Error("本设备进入「等待接入」后才能分享连接信息");
    }
    return LocalReview{
        .title = "把连接信息提供给 Agent？",
        .detail = "Agent 会收到本设备 ID 和连接地址。若有可用的一次性连接码，也会一并提供。"};
  }
  if (action == "disconnect_incoming") {
    if (!host_->Snapshot().HasSession()) return Error("当前没有接入会话或申请");
    return LocalReview{.title = "断开接入？",
                       .detail = "会结束接入本设备的会话或申请，并取消该会话的在途任务。"};
  }
  return Error(std::string(kUnknownChange));
}

// Carries out an approved change with mu_ held. Branches that call a setter leave its outcome in
// `applied`; sharing and disconnecting return their own errors and leave it at its default. A
// "set_access" without a value matches no branch and ends as an unknown change.
Result<AgentChangeResult> Device::applyChangeLocked(const PendingReview& review) {
  const AgentChange& change = review.change;
  AgentChangeResult result;
  Result<void> applied;
  if (change.action == "set_mode") {
    applied = setModeLocked(change.mode);
  } else if (change.action == "rotate_id") {
    applied = rotateIDLocked();
  } else if (change.action == "set_relay") {
    applied = setRelayLocked(change.relay_url);
  } else if (change.action == "set_access" && change.allowed) {
    applied = allowLocked(*change.allowed);
  } else if (change.action == "set_permission") {
    applied = setPermissionLocked(change.permission, change.directory);
  } else if (change.action == "share_connection") {
    // Filled at approval time, not when the review was shown, so the connection info reflects the
    // host's status, including any pairing code, as it is now. Just the fields set here are
    // available to ConnectionInfo.
    desktop::State s;
    s.id = host_->ID();
    s.mode = mode_;
    s.relay = relay_;
    s.allowed = allowed_;
    s.incoming = host_->Snapshot();
    Result<std::string> info = s.ConnectionInfo();
    if (!info) return std::move(info).error();
    result.connection_info = std::move(*info);
  } else if (change.action == "disconnect_incoming") {
    // The guest can change while the user is deciding. If the review showed guest A and B is
    // connected now, the ID or name differs and B's session is left alone.
    const host::Status incoming = host_->Snapshot();
    if (!incoming.HasSession() || incoming.device.id != review.guest.id ||
        incoming.device.name != review.guest.name) {
      return Error(std::string(kSessionChanged));
    }
    host_->Disconnect();
  } else {
    return Error(std::string(kUnknownChange));
  }
  if (!applied) return std::move(applied).error();
  // Read after the change, so the reply to a "rotate_id" names the ID the host has from now on.
  result.device_id = host_->ID();
  return result;
}

// Needs mu_ held and a review present, as review_ is dereferenced without a check. Taking it out
// of review_ first means a second decision cannot meet the same review, while the local pointer
// keeps it alive until it is answered.
void Device::decideLocalLocked(bool approve) {
  std::shared_ptr<PendingReview> review = std::move(review_);
  review_.reset();
  diag_->Info("agent_review_decided", {{"review_id", static_cast<std::int64_t>(review->view.id)},
                                       {"action", review->change.action},
                                       {"approved", approve}});
  if (!approve) {
    review->Answer(Error(std::string(kRejected)));
  } else if (reviewSettingsLocked() != review->before) {
    // For example, a review for "set_access" names the relay; if the relay was edited meanwhile,
    // the approval no longer covers what would be opened.
    review->Answer(Error(std::string(kSettingsChanged)));
  } else {
    // The change runs first and its result becomes the answer, so the agent also learns of an
    // approved change that failed.
    review->Answer(applyChangeLocked(*review));
  }
}

}  // namespace tovix::desktop
