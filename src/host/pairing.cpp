/*
 * Keeps two separate sets of rules: the life of the one-time code in `Pairing` with its
 * `PairingGuard`, and the decisions of `AccessGuard` on access requests. A password goes through
 * checkCode, which first lets refreshPairing replace an expired code, then compares, and hands
 * over to onFailedCodeExhausted when the guesses run out. An access request is opened by begin and
 * closed by finish, which turns the outcome into cooldowns for later calls of begin. Nothing here
 * locks or reads a clock, so callers serialize access and pass `now`.
 */
#include "host/pairing.h"

#include <algorithm>

#include "base/format.h"
#include "crypto/bytes.h"
#include "crypto/random.h"
#include "host/permission.h"

namespace tovix::host {

DrawFunc CryptoDraw() {
  return [](std::uint64_t bound) { return crypto::RandomBelow(bound); };
}

void invalidatePairing(Pairing& pairing) {
  // The zero time makes the next refreshPairing see an expired code; clearing `consumed` matters
  // as much, since a consumed code is not replaced there.
  pairing.expires = SteadyTime{};
  pairing.attempts = 0;
  pairing.consumed = false;
}

Result<void> refreshPairing(Pairing& pairing, SteadyTime now, int digits, const DrawFunc& draw) {
  // A consumed code also returns Ok without a new one, so success does not mean the code is
  // usable; callers look at `consumed` themselves.
  if (pairing.consumed || now < pairing.expires) return Ok();
  if (digits <= 0) digits = kDefaultCodeLen;
  if (digits > 18) digits = 18;  // 10^d must fit the draw's 64-bit bound
  std::uint64_t bound = 1;
  for (int i = 0; i < digits; ++i) bound *= 10;
  std::string code;
  do {
    const std::uint64_t value = draw(bound);
    // Failing here leaves `pairing` as it was, still expired, so a later call tries again.
    if (value >= bound) return Error("pairing code draw out of range");
    // Leading zeros are kept: with 8 digits the value 42 becomes "00000042".
    code = Sprintf("%0*d", digits, value);
  } while (code == pairing.code);
  // Assigning a whole new Pairing also puts `attempts` back to 0 for the new code.
  pairing = Pairing{.code = std::move(code), .expires = now + kCodeLifetime};
  return Ok();
}

void onFailedCodeExhausted(Pairing& pairing, PairingGuard& guard, SteadyTime now, int digits,
                           const DrawFunc& draw) {
  std::erase_if(guard.rotations, [&](SteadyTime at) { return now - at > kRotationWindow; });
  guard.rotations.push_back(now);
  // Has to come before the refresh, which would otherwise keep the unexpired code. When a cooldown
  // starts instead, the code stays invalidated until a refresh after it.
  invalidatePairing(pairing);
  if (guard.rotations.size() < kMaxRotations) {
    (void)refreshPairing(pairing, now, digits, draw);
    return;
  }
  std::chrono::seconds cooldown = kBaseCooldown;
  // Levels 0 to 3 give 60, 120, 240 and 480 s; level 4 reaches 960 and is cut to 600. Stopping at
  // the maximum also keeps a high level from overflowing the product.
  for (int i = 0; i < guard.cooldown_level && cooldown < kMaxCooldown; ++i) cooldown *= 2;
  cooldown = std::min(cooldown, std::chrono::seconds(kMaxCooldown));
  guard.cooldown_level++;
  guard.cooldown_until = now + cooldown;
}

Result<void> checkCode(Pairing& pairing, PairingGuard& guard, SteadyTime now, int digits,
                       const DrawFunc& draw, std::string_view password) {
  if (pairing.consumed) return Error("no valid pairing code");
  // Tested before the refresh, so no code is drawn and no guess counted during a cooldown.
  if (now < guard.cooldown_until) return Error("pairing cooldown active");
  // A password for a code that has just expired is compared with its replacement and counts as a
  // wrong guess against that one.
  if (!refreshPairing(pairing, now, digits, draw)) return Error("no valid pairing code");
  if (crypto::ConstantTimeEqual(crypto::AsBytes(password), crypto::AsBytes(pairing.code))) {
    pairing.consumed = true;
    return Ok();
  }
  pairing.attempts++;
  if (pairing.attempts >= kMaxCodeAttempts)
    onFailedCodeExhausted(pairing, guard, now, digits, draw);
  return Error("incorrect pairing code");
}

AccessDecision AccessGuard::begin(SteadyTime now, const std::string& applicant) {
  if (now < global_paused_until) {
    return {false, Sprintf("接入申请过于频繁，已暂停接收（剩余 %d 秒）",
                           ceilSeconds(global_paused_until - now))};
  }
  if (auto it = applicants.find(applicant);
      it != applicants.end() && now < it->second.cooldown_until) {
    return {false, Sprintf("该设备接入申请冷却中（剩余 %d 秒）",
                           ceilSeconds(it->second.cooldown_until - now))};
  }
  // Requests refused by the two checks above are not recorded, so they do not prolong the flood
  // count. With five entries left in the window, the sixth request starts the pause.
  std::erase_if(recent, [&](SteadyTime at) { return now - at > kAccessWindow; });
  recent.push_back(now);
  if (recent.size() <= kMaxAccessPerMinute) {
    pending = true;
    return {true, ""};
  }
  global_paused_until = now + kGlobalPause;
  // Counting starts from nothing after the pause; old entries would otherwise bring the next one
  // on sooner.
  recent.clear();
  return {false, Sprintf("1 分钟内接入申请超过 %d 次，已暂停接收 %d 秒",
                         static_cast<int>(kMaxAccessPerMinute), kGlobalPause.count())};
}

void AccessGuard::finish(SteadyTime now, const std::string& applicant, std::string_view reason) {
  pending = false;
  if (applicant.empty()) return;
  if (reason.empty()) {
    // Approval forgets the entry, and with it the run of denials.
    applicants.erase(applicant);
  } else if (reason == "denied") {
    ApplicantState& state = ensureApplicant(applicant, now);
    state.consecutive_denials++;
    state.last_seen = now;
    // The first and second denial in a row cost 60 s, the third and later ones 600 s.
    state.cooldown_until = now + (state.consecutive_denials < kLongCooldownDenials
                                      ? std::chrono::seconds(kDeviceCooldown)
                                      : std::chrono::seconds(kLongDeviceCooldown));
  } else if (reason == "approval-expired") {
    ApplicantState& state = ensureApplicant(applicant, now);
    state.last_seen = now;
    // An expiry is not counted as a denial, and the maximum keeps it from shortening a longer
    // cooldown.
    state.cooldown_until = std::max(state.cooldown_until, now + kDeviceCooldown);
  }
}

ApplicantState& AccessGuard::ensureApplicant(const std::string& applicant, SteadyTime now) {
  if (auto it = applicants.find(applicant); it != applicants.end()) return it->second;
  if (applicants.size() >= kMaxApplicants) {
    std::erase_if(applicants, [&](const auto& entry) {
      return now >= entry.second.cooldown_until && now - entry.second.last_seen >= kApplicantIdle;
    });
  }
  // Pruning may have freed nothing; then the entry seen longest ago goes, even if its cooldown
  // still runs, to keep the table within its limit.
  if (applicants.size() >= kMaxApplicants) {
    auto oldest = std::min_element(
        applicants.begin(), applicants.end(),
        [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
    applicants.erase(oldest);
  }
  return applicants.emplace(applicant, ApplicantState{.last_seen = now}).first->second;
}

}  // namespace tovix::host
