// The two ways into this device and their protections: the one-time pairing code (its
// lifetime, single use, rotation after wrong guesses and escalating cooldown) and the
// guard of access requests (one at a time, a global pause against floods, per-device
// cooldowns after refusals). The state is plain data owned by the host's parts (the code
// by the Presence, the access guard by the guest registry) and changed under their locks;
// the functions here take the time as an argument, so they are tested alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovix::host {

// A moment on the steady clock: pairing codes, cooldowns and approval deadlines are timed
// on it, never on the wall clock.
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr int kDefaultCodeLen = 8;
inline constexpr std::chrono::seconds kCodeLifetime{120};
inline constexpr int kMaxCodeAttempts = 5;
inline constexpr std::size_t kMaxRotations = 7;
inline constexpr std::chrono::minutes kRotationWindow{10};
inline constexpr std::chrono::seconds kBaseCooldown{60};
inline constexpr std::chrono::seconds kMaxCooldown{600};

inline constexpr std::size_t kMaxAccessPerMinute = 5;
inline constexpr std::chrono::seconds kAccessWindow{60};
inline constexpr std::chrono::seconds kGlobalPause{60};
inline constexpr std::chrono::seconds kDeviceCooldown{60};
inline constexpr std::chrono::seconds kLongDeviceCooldown{600};
inline constexpr int kLongCooldownDenials = 3;
inline constexpr std::size_t kMaxApplicants = 1024;
inline constexpr std::chrono::minutes kApplicantIdle{10};

// Draws a uniform integer in [0, bound) from a cryptographic source.
using DrawFunc = std::function<std::uint64_t(std::uint64_t bound)>;
// The draw from the operating system's cryptographic source.
DrawFunc CryptoDraw();

// The current one-time code. An invalidated code has the zero `expires` and keeps only its
// text, so that the next code can be made to differ from it.
struct Pairing {
  std::string code;
  SteadyTime expires{};
  int attempts = 0;
  bool consumed = false;
};

struct PairingGuard {
  std::vector<SteadyTime> rotations;  // codes given up after too many wrong guesses
  SteadyTime cooldown_until{};        // no code shown or accepted before it
  int cooldown_level = 0;
};

// Resets `pairing` to an invalidated code with the same text.
void invalidatePairing(Pairing& pairing);

// Makes a fresh code of `digits` digits (8 when <= 0) when the current one is invalidated
// or expired and was not consumed; a new code never equals the one it replaces.
Result<void> refreshPairing(Pairing& pairing, SteadyTime now, int digits, const DrawFunc& draw);

// After the fifth wrong guess: the code is given up; a new one is made at once unless this
// was the seventh rotation within 10 minutes, which starts a cooldown (60 s doubled per
// level, at most 600 s).
void onFailedCodeExhausted(Pairing& pairing, PairingGuard& guard, SteadyTime now, int digits,
                           const DrawFunc& draw);

// Checks `password` against the code (steps after the host's own state checks): the
// cooldown, an expired code replaced, a comparison that reads every byte, and the counting
// of wrong guesses. The error texts are for the SSH layer only.
Result<void> checkCode(Pairing& pairing, PairingGuard& guard, SteadyTime now, int digits,
                       const DrawFunc& draw, std::string_view password);

struct ApplicantState {
  SteadyTime cooldown_until{};
  int consecutive_denials = 0;
  SteadyTime last_seen{};
};

// The verdict on a new access request.
struct AccessDecision {
  bool allowed = false;
  std::string refusal;  // text to archive; empty for a silent refusal
};

class AccessGuard {
 public:
  // Rules 2 to 5 of a new request (the host checks its generation, guest and the pending
  // request before): the global pause, the device's cooldown, then the flood limit.
  AccessDecision begin(SteadyTime now, const std::string& applicant);
  // Ends the pending request; `reason` "" (approved), "denied", "approval-expired" or
  // another word (nothing is remembered).
  void finish(SteadyTime now, const std::string& applicant, std::string_view reason);
  // The applicant's entry, made if needed (the table is pruned before it grows past 1,024).
  ApplicantState& ensureApplicant(const std::string& applicant, SteadyTime now);

  bool pending = false;
  std::map<std::string, ApplicantState> applicants;
  std::vector<SteadyTime> recent;
  SteadyTime global_paused_until{};
};

}  // namespace tovix::host
