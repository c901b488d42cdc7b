#include "host/host.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/format.h"
#include "base/utf8.h"
#include "host/session_internal.h"
#include "protocol/device_id.h"
#include "winjob/runner.h"

namespace tovix::host {
namespace {

// The computer's host name when it is a valid device name, else "tovix".
std::string defaultDeviceName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer) == 0) {
    buffer[HOST_NAME_MAX] = '\0';
    std::string name(TrimSpace(buffer));
    if (protocol::ValidDeviceName(name)) return name;
  }
  return "tovix";
}

}  // namespace

void TaskGroup::start(std::function<void()> task) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([task = std::move(task), finished] {
    task();
    finished->store(true, std::memory_order_release);
  });
  std::lock_guard<std::mutex> lock(mu_);
  reapLocked();
  tasks_.push_back(Task{std::move(thread), std::move(finished)});
}

void TaskGroup::reapLocked() {
  std::erase_if(tasks_, [](Task& task) {
    if (!task.finished->load(std::memory_order_acquire)) return false;
    task.thread.join();
    return true;
  });
}

void TaskGroup::join() {
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (Task& task : tasks) task.thread.join();
  }
}

Result<std::unique_ptr<Host>> Host::New(const crypto::Ed25519PrivateKey& key,
                                        std::shared_ptr<Runner> runner, activity::Log log,
                                        tunnel::Client transport) {
  std::unique_ptr<Host> host(new Host());
  host->key_ = key;
  host->id_ = protocol::DeviceID(crypto::Ed25519PublicOf(key));
  host->runner_ = std::move(runner);
  host->activity_ = std::move(log);
  host->transport_ = std::move(transport);
  host->listeners_ = std::make_unique<TaskGroup>();
  host->name_ = defaultDeviceName();
  host->home_ = winjob::homeDirectory();
  return host;
}

Host::~Host() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_listener_();
    ++generation_;
    wakeApprovalsLocked();
  }
  listeners_->join();
}

std::string Host::Name() const {
  std::lock_guard<std::mutex> lock(mu_);
  return name_;
}

void Host::SetClock(std::shared_ptr<const Clock> clock) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = std::move(clock);
}

void Host::SetHandshakeTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard<std::mutex> lock(mu_);
  handshake_timeout_ = timeout;
}

void Host::SetApprovalWindow(std::chrono::nanoseconds window) {
  std::lock_guard<std::mutex> lock(mu_);
  approval_window_ = window;
}

void Host::SetCodeLen(int digits) {
  std::lock_guard<std::mutex> lock(mu_);
  code_len_ = digits;
}

void Host::SetJobApprovalTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard<std::mutex> lock(mu_);
  job_approval_timeout_ = timeout > std::chrono::nanoseconds::zero()
                              ? timeout
                              : std::chrono::nanoseconds(kJobApprovalTimeout);
}

void Host::SetDeliveryLimits(std::chrono::nanoseconds wait, std::chrono::nanoseconds grace) {
  std::lock_guard<std::mutex> lock(mu_);
  delivery_timeout_ =
      wait > std::chrono::nanoseconds::zero() ? wait : std::chrono::nanoseconds(kDeliveryTimeout);
  delivery_grace_ =
      grace > std::chrono::nanoseconds::zero() ? grace : std::chrono::nanoseconds(kDeliveryGrace);
}

void Host::SetCodeDraw(DrawFunc draw) {
  std::lock_guard<std::mutex> lock(mu_);
  draw_ = draw ? std::move(draw) : CryptoDraw();
}

void Host::SetName(std::string name) {
  std::lock_guard<std::mutex> lock(mu_);
  name_ = std::move(name);
}

void Host::SetHome(std::string home) {
  std::lock_guard<std::mutex> lock(mu_);
  home_ = std::move(home);
}

TimePoint Host::nowLocked() const {
  return now_ ? now_->steady_now() : std::chrono::steady_clock::now();
}

std::int64_t Host::unixMillisAfterLocked(std::chrono::nanoseconds delay) const {
  const auto wall = (now_ ? now_->now() : std::chrono::system_clock::now()) + delay;
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

std::chrono::nanoseconds Host::handshakeTimeout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handshake_timeout_ > std::chrono::nanoseconds::zero()
             ? handshake_timeout_
             : std::chrono::nanoseconds(kDefaultHandshakeTimeout);
}

std::chrono::nanoseconds Host::approvalWindow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return approval_window_ > std::chrono::nanoseconds::zero()
             ? approval_window_
             : std::chrono::nanoseconds(kDefaultApprovalWindow);
}

// ---- Generations ----

void Host::wakeApprovalsLocked() {
  // Waits of an older generation end at once; they read the new generation and give the
  // canceled result. Decide never answers them any more.
  for (const auto& entry : pending_) {
    if (entry->generation != generation_) entry->answer.close();
  }
}

void Host::startGenerationLocked() {
  invalidatePairing(pairing_);
  pairing_guard_ = PairingGuard{};
  guest_.reset();
  detail_.clear();
  detail_code_.clear();
  address_.clear();
  active_relay_.clear();
  ++generation_;
  wakeApprovalsLocked();
}

host::Status Host::Status() const {
  std::lock_guard<std::mutex> lock(mu_);
  host::Status status;
  status.phase = phase_;
  status.detail = detail_;
  status.detail_code = detail_code_;
  status.address = address_;
  status.relay = active_relay_;
  if (guest_ && !guest_->ctx.is_done()) status.device = guest_->device;
  for (const auto& entry : pending_) {
    if (entry->generation != generation_ || entry->answered || entry->ctx.is_done()) continue;
    status.approvals.push_back(entry->approval);
  }
  status.pending = static_cast<std::int64_t>(status.approvals.size());
  if (!status.approvals.empty()) status.approval = status.approvals.front();
  const_cast<Host*>(this)->pairingStatusLocked(status, nowLocked());
  return status;
}

void Host::update(std::uint64_t generation, std::string_view phase, std::string_view detail) {
  updateWithCode(generation, phase, detail, "");
}

void Host::updateWithCode(std::uint64_t generation, std::string_view phase, std::string_view detail,
                          std::string_view code) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_) return;
  phase_ = phase;
  if (!detail.empty() || !code.empty() || phase == kPhaseAwaitingConnection) {
    detail_ = detail;
    detail_code_ = code;
  }
}

// ---- Pairing codes ----

Result<void> Host::refreshPairingLocked(TimePoint now) {
  return refreshPairing(pairing_, now, codeLenLocked(), draw_);
}

void Host::availableLocked() {
  phase_ = kPhaseAvailable;
  if (pairing_.consumed) invalidatePairing(pairing_);
  const TimePoint now = nowLocked();
  if (!(now < pairing_guard_.cooldown_until)) (void)refreshPairingLocked(now);
}

void Host::pairingStatusLocked(host::Status& status, TimePoint now) {
  if (phase_ != kPhaseAvailable || pairing_.consumed) return;
  if (now < pairing_guard_.cooldown_until) {
    status.code.clear();
    status.seconds = 0;
    status.detail = Sprintf("检测到多次错误尝试，%d 秒后恢复",
                            ceilSeconds(pairing_guard_.cooldown_until - now));
    status.detail_code = protocol::kCodeCooldown;
    return;
  }
  if (!refreshPairingLocked(now)) {
    status.detail = "暂时无法生成连接码，请稍候";
    return;
  }
  status.code = pairing_.code;
  status.seconds = ceilSeconds(pairing_.expires - now);
}

void Host::onFailedCodeExhaustedLocked(TimePoint now) {
  onFailedCodeExhausted(pairing_, pairing_guard_, now, codeLenLocked(), draw_);
}

Result<void> Host::verify(const Context& ctx, std::uint64_t generation, std::string_view password) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ctx.is_done() || generation != generation_ || phase_ != kPhaseAvailable ||
      pairing_.consumed) {
    return Error("no valid pairing code");
  }
  return checkCode(pairing_, pairing_guard_, nowLocked(), codeLenLocked(), draw_, password);
}

// ---- Access guard ----

AccessDecision Host::beginAccessRequest(std::uint64_t generation, const std::string& applicant_id,
                                        const std::string& /*name*/) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_ || (guest_ && !guest_->ctx.is_done()) || access_guard_.pending) {
    return {false, ""};
  }
  return access_guard_.begin(nowLocked(), applicant_id);
}

void Host::finishAccessRequest(const std::string& applicant_id, const std::string& /*name*/,
                               std::string_view reason) {
  std::lock_guard<std::mutex> lock(mu_);
  access_guard_.finish(nowLocked(), applicant_id, reason);
}

void Host::recordBlockedAccess(const std::string& applicant_id, const std::string& name,
                               const std::string& refusal) {
  if (!activity_) return;
  const std::string short_id =
      applicant_id.substr(0, std::min<std::size_t>(8, applicant_id.size()));
  std::string peer;
  if (!name.empty() && !short_id.empty()) {
    peer = name + " (" + short_id + ")";
  } else if (!name.empty()) {
    peer = name;
  } else {
    peer = short_id;
  }
  protocol::Job job{.kind = std::string(protocol::kKindConnect),
                    .text = "接入申请（冷却期内已自动拦截）"};
  Result<activity::Record> record =
      activity_.BeginTracked(activity::kIncoming, peer, "-", job, false, std::nullopt);
  if (!record || !*record) return;
  (void)record->Complete(protocol::Result{.code = protocol::kResultCodeRefused,
                                          .error = refusal,
                                          .reason = std::string(protocol::kReasonDenied)});
}

// ---- Permissions and approvals ----

Result<void> Host::ConfigurePermission(std::string_view mode, std::string_view directory,
                                       std::shared_ptr<workspace::Scope> scope) {
  Permission permission{.mode = std::string(mode), .directory = std::string(directory)};
  if (Result<void> valid = permission.Validate(); !valid) return valid;
  const bool needs_scope = mode == kModeWorkspace;
  if (needs_scope != (scope != nullptr) || (scope && scope->Directory() != directory)) {
    return Error("指定目录尚未打开");
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ != kPhaseUnconfigured) return Error("请先关闭允许接入");
  permission_ = std::move(permission);
  scope_ = std::move(scope);
  return Ok();
}

Permission Host::CurrentPermission() const {
  std::lock_guard<std::mutex> lock(mu_);
  return permission_;
}

JobPolicy Host::jobPolicy(std::uint64_t generation) const {
  std::lock_guard<std::mutex> lock(mu_);
  return JobPolicy{.mode = permission_.mode,
                   .directory = permission_.directory,
                   .scope = scope_,
                   .current = generation == generation_};
}

namespace {

protocol::Result canceledResult() {
  return protocol::Result{.code = protocol::kResultCodeCanceled,
                          .error = "远端任务已取消",
                          .reason = std::string(protocol::kReasonCanceled)};
}

}  // namespace

protocol::Result Host::waitApproval(const Context& ctx, std::uint64_t generation,
                                    std::string_view directory, std::chrono::nanoseconds timeout,
                                    const protocol::Job& job) {
  Approval approval{.kind = job.kind,
                    .text = approvalText(job.text),
                    .dir = approvalText(directory),
                    .sandbox = job.sandbox};
  return waitForApproval(ctx, generation, timeout, std::move(approval));
}

protocol::Result Host::waitForApproval(const Context& ctx, std::uint64_t generation,
                                       std::chrono::nanoseconds timeout, Approval approval) {
  auto [wait_ctx, end_wait] = WithTimeout(ctx, timeout);
  auto entry = std::make_shared<PendingApproval>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation != generation_ || wait_ctx.is_done()) {
      end_wait();
      return canceledResult();
    }
    approval.id = ++next_approval_;
    approval.expires_at = unixMillisAfterLocked(timeout);
    entry->approval = std::move(approval);
    entry->generation = generation;
    entry->ctx = wait_ctx;
    entry->deadline = nowLocked() + timeout;
    pending_.push_back(entry);
  }
  entry->answer.wait(wait_ctx);
  protocol::Result result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ctx.is_done() || generation != generation_) {
      result = canceledResult();
    } else if (!entry->answered) {
      result = protocol::Result{.code = protocol::kResultCodeRefused,
                                .error = "等待受控端批准超时，任务未执行",
                                .reason = std::string(protocol::kReasonApprovalExpired)};
    } else if (!entry->approved) {
      result = protocol::Result{.code = protocol::kResultCodeRefused,
                                .error = "受控端已拒绝，任务未执行",
                                .reason = std::string(protocol::kReasonDenied)};
    }
    std::erase(pending_, entry);
  }
  end_wait();
  return result;
}

Result<void> Host::Decide(std::uint64_t id, bool approve) {
  std::lock_guard<std::mutex> lock(mu_);
  const TimePoint now = nowLocked();
  for (const auto& entry : pending_) {
    if (entry->approval.id != id) continue;
    if (entry->answered || entry->generation != generation_ || entry->ctx.is_done() ||
        !(now < entry->deadline)) {
      break;
    }
    entry->answered = true;
    entry->approved = approve;
    entry->answer.close();
    return Ok();
  }
  return Error("这项请求已结束");
}

}  // namespace tovix::host
