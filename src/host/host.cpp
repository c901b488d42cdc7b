#include "host/host.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"
#include "host/computer_name.h"
#include "host/session_internal.h"
#include "protocol/device_id.h"
#include "winjob/runner.h"

namespace tovix::host {
namespace {

// The computer's host name when it is a valid device name, else "tovix".
std::string defaultDeviceName() {
  if (std::optional<std::string> computer = ComputerName()) {
    std::string name(TrimSpace(*computer));
    if (protocol::ValidDeviceName(name)) return name;
  }
  return "tovix";
}

}  // namespace

Host::Host(Options options)
    : options_(std::move(options)), approvals_(options_.clock, &changes_) {}

Result<std::unique_ptr<Host>> Host::New(const crypto::Ed25519PrivateKey& key,
                                        std::shared_ptr<Runner> runner, activity::Log log,
                                        tunnel::Client transport, Options options) {
  std::unique_ptr<Host> host(new Host(std::move(options)));
  host->key_ = key;
  host->id_ = protocol::DeviceID(crypto::Ed25519PublicOf(key));
  host->name_ = host->options_.name.empty() ? defaultDeviceName() : host->options_.name;
  host->home_ = host->options_.home.empty() ? winjob::homeDirectory() : host->options_.home;
  host->runner_ = std::move(runner);
  host->activity_ = std::move(log);
  host->transport_ = std::move(transport);
  return host;
}

Host::~Host() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_listener_();
    ++generation_;
    approvals_.Advance(generation_);
  }
  listeners_.join();
}

SteadyTime Host::nowLocked() const {
  return options_.clock ? options_.clock->steady_now() : std::chrono::steady_clock::now();
}

std::chrono::nanoseconds Host::handshakeTimeout() const {
  return orDefault(options_.handshake_timeout, kDefaultHandshakeTimeout);
}

std::chrono::nanoseconds Host::approvalWindow() const {
  return orDefault(options_.approval_window, kDefaultApprovalWindow);
}

std::chrono::nanoseconds Host::jobApprovalTimeout() const {
  return orDefault(options_.job_approval_timeout, kJobApprovalTimeout);
}

// ---- Generations ----

void Host::startGenerationLocked() {
  invalidatePairing(pairing_);
  pairing_guard_ = PairingGuard{};
  guest_.reset();
  detail_.clear();
  detail_code_.clear();
  address_.clear();
  active_relay_.clear();
  ++generation_;
  approvals_.Advance(generation_);
  changedLocked();
}

Status Host::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  Status status;
  status.phase = phase_;
  status.detail = detail_;
  status.detail_code = detail_code_;
  status.address = address_;
  status.relay = active_relay_;
  if (guest_ && !guest_->ctx.is_done()) status.device = guest_->device;
  status.approvals = approvals_.Pending();
  status.pending = static_cast<std::int64_t>(status.approvals.size());
  if (!status.approvals.empty()) status.approval = status.approvals.front();
  pairingStatusLocked(status, nowLocked());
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
  changedLocked();
}

// ---- Pairing codes ----

Result<void> Host::refreshPairingLocked(SteadyTime now) {
  return refreshPairing(pairing_, now, kDefaultCodeLen, draw_);
}

void Host::availableLocked() {
  phase_ = kPhaseAvailable;
  if (pairing_.consumed) invalidatePairing(pairing_);
  const SteadyTime now = nowLocked();
  if (!(now < pairing_guard_.cooldown_until)) (void)refreshPairingLocked(now);
  changedLocked();
}

void Host::pairingStatusLocked(Status& status, SteadyTime now) {
  if (phase_ != kPhaseAvailable || pairing_.consumed) return;
  if (now < pairing_guard_.cooldown_until) {
    status.code.clear();
    status.seconds = 0;
    status.cooldown_seconds = ceilSeconds(pairing_guard_.cooldown_until - now);
    status.detail = Sprintf("检测到多次错误尝试，%d 秒后恢复", status.cooldown_seconds);
    status.detail_code = protocol::kCodeCooldown;
    return;
  }
  const SteadyTime shown_until = pairing_.expires;
  if (!refreshPairingLocked(now)) {
    status.detail = "暂时无法生成连接码，请稍候";
    return;
  }
  if (pairing_.expires != shown_until) changedLocked();
  status.code = pairing_.code;
  status.seconds = ceilSeconds(pairing_.expires - now);
}

Result<void> Host::verify(const Context& ctx, std::uint64_t generation, std::string_view password) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ctx.is_done() || generation != generation_ || phase_ != kPhaseAvailable ||
      pairing_.consumed) {
    return Error("no valid pairing code");
  }
  Result<void> checked =
      checkCode(pairing_, pairing_guard_, nowLocked(), kDefaultCodeLen, draw_, password);
  changedLocked();  // the code was used, or wrong guesses may have replaced it
  return checked;
}

// ---- Access guard ----

AccessDecision Host::beginAccessRequest(std::uint64_t generation,
                                        const std::string& applicant_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_ || (guest_ && !guest_->ctx.is_done()) || access_guard_.pending) {
    return {false, ""};
  }
  return access_guard_.begin(nowLocked(), applicant_id);
}

void Host::finishAccessRequest(const std::string& applicant_id, std::string_view reason) {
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

protocol::Result Host::waitApproval(const Context& ctx, std::uint64_t generation,
                                    std::string_view directory, std::chrono::nanoseconds timeout,
                                    const protocol::Job& job) {
  Approval approval{.kind = job.kind,
                    .text = approvalText(job.text),
                    .dir = approvalText(directory),
                    .sandbox = job.sandbox};
  return approvals_.Wait(ctx, generation, timeout, std::move(approval));
}

}  // namespace tovix::host
