/*
 * Holds the state shown for the incoming side and runs the pairing code through the functions of
 * pairing.h under `mu_`. Events from the listeners and sessions carry a generation and are dropped
 * when it is not the current one; the others change the phase and bump `changes_`. The ways into
 * "available" that must offer a code go through availableLocked. Verify spends the code, while
 * Fill copies the state out and may itself draw a new code.
 */
#include "host/presence.h"

#include "base/format.h"

namespace tovix::host {
namespace {

// The details that RelayReady may clear because a working relay disproves them; a detail with
// another code stays.
bool relayTrouble(std::string_view code) {
  return code == protocol::kCodeRelayBusy || code == protocol::kCodeRelayFull ||
         code == protocol::kCodeRateLimited || code == protocol::kCodeRelayUnreachable;
}

}  // namespace

Presence::Presence(std::shared_ptr<const Clock> clock, Changes* changes)
    : clock_(std::move(clock)), changes_(changes) {}

SteadyTime Presence::now() const {
  return clock_ ? clock_->steady_now() : std::chrono::steady_clock::now();
}

void Presence::Advance(std::uint64_t generation, std::string_view phase) {
  std::lock_guard<std::mutex> lock(mu_);
  invalidatePairing(pairing_);
  // Dropping the guard ends a running cooldown, which would keep availableLocked below from
  // drawing a code.
  pairing_guard_ = PairingGuard{};
  detail_.clear();
  detail_code_.clear();
  address_.clear();
  active_relay_.clear();
  generation_ = generation;
  phase_ = phase;
  changedLocked();
  if (phase == kPhaseAvailable) availableLocked();
}

std::string Presence::Phase() const {
  std::lock_guard<std::mutex> lock(mu_);
  return phase_;
}

void Presence::Update(std::uint64_t generation, std::string_view phase, std::string_view detail,
                      std::string_view code) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_) return;
  phase_ = phase;
  // An update with neither detail nor code keeps the earlier explanation on show, except that
  // "awaiting-connection" clears it.
  if (!detail.empty() || !code.empty() || phase == kPhaseAwaitingConnection) {
    detail_ = detail;
    detail_code_ = code;
  }
  changedLocked();
}

void Presence::RelayReady(std::uint64_t generation, const std::string& relay) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_) return;
  active_relay_ = relay;
  availableLocked();
  // The bump has already happened in availableLocked, but Fill needs `mu_` and so cannot see the
  // state before this is done.
  if (relayTrouble(detail_code_)) {
    detail_.clear();
    detail_code_.clear();
  }
}

void Presence::RelayLost(std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_) return;
  // Only the relay is cleared: phase and code stay, unlike in LanLost, which gives the code up.
  active_relay_.clear();
  changedLocked();
}

void Presence::LanReady(std::uint64_t generation, const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_) return;
  address_ = address;
  detail_.clear();
  detail_code_.clear();
  availableLocked();
}

void Presence::LanLost(std::uint64_t generation, const std::string& detail) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_) return;
  phase_ = kPhaseStarting;
  address_.clear();
  detail_ = detail;
  detail_code_.clear();
  invalidatePairing(pairing_);
  changedLocked();
}

void Presence::Connected(std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_) return;
  phase_ = kPhaseConnected;
  detail_.clear();
  detail_code_.clear();
  // Also clears `consumed`, so that the next return to "available" can draw a code.
  invalidatePairing(pairing_);
  changedLocked();
}

void Presence::SessionEnded(std::uint64_t generation, bool admitted) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_) return;
  availableLocked();
  if (admitted) {
    detail_ = "会话已结束";
    detail_code_.clear();
  }
}

void Presence::availableLocked() {
  phase_ = kPhaseAvailable;
  // refreshPairing leaves a consumed code alone, so it must be invalidated first. A code neither
  // used nor expired survives, and a repeated ready event does not change what the user is reading
  // out.
  if (pairing_.consumed) invalidatePairing(pairing_);
  const SteadyTime at = now();
  // During a cooldown no code is made; Fill draws it once the cooldown is over. A failed draw can
  // be ignored for the same reason, as Fill tries again.
  if (!(at < pairing_guard_.cooldown_until)) {
    (void)refreshPairing(pairing_, at, kDefaultCodeLen, draw_);
  }
  changedLocked();
}

Result<void> Presence::Verify(const Context& ctx, std::uint64_t generation,
                              std::string_view password) {
  std::lock_guard<std::mutex> lock(mu_);
  // Refusals at this point cost no attempt and give the same text whatever the cause.
  if (ctx.is_done() || generation != generation_ || phase_ != kPhaseAvailable ||
      pairing_.consumed) {
    return Error("no valid pairing code");
  }
  Result<void> checked =
      checkCode(pairing_, pairing_guard_, now(), kDefaultCodeLen, draw_, password);
  changedLocked();  // the code was used, or wrong guesses may have replaced it
  return checked;
}

void Presence::Fill(Status& status) {
  std::lock_guard<std::mutex> lock(mu_);
  status.phase = phase_;
  status.detail = detail_;
  status.detail_code = detail_code_;
  status.address = address_;
  status.relay = active_relay_;
  // The code, seconds and cooldown fields keep what the caller put in `status`.
  if (phase_ != kPhaseAvailable || pairing_.consumed) return;
  const SteadyTime at = now();
  if (at < pairing_guard_.cooldown_until) {
    status.code.clear();
    status.seconds = 0;
    status.cooldown_seconds = ceilSeconds(pairing_guard_.cooldown_until - at);
    // Replaces the detail in `status` only; `detail_` is untouched and shows again after the
    // cooldown.
    status.detail = Sprintf("检测到多次错误尝试，%d 秒后恢复", status.cooldown_seconds);
    status.detail_code = protocol::kCodeCooldown;
    return;
  }
  const SteadyTime shown_until = pairing_.expires;
  if (!refreshPairing(pairing_, at, kDefaultCodeLen, draw_)) {
    status.detail = "暂时无法生成连接码，请稍候";
    return;
  }
  // A moved expiry is the sign that a new code was drawn. Bumping only then keeps plain reads of
  // the status from counting as changes.
  if (pairing_.expires != shown_until) changedLocked();
  status.code = pairing_.code;
  status.seconds = ceilSeconds(pairing_.expires - at);
}

}  // namespace tovix::host
