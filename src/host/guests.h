// Host-internal: who is in or asking to come in — the one admitted guest of the current
// configuration generation, its identity, and the guard of access requests (one pending
// at a time, pauses and per-device cooldowns).
//
// Threads and locks: `mu_` guards everything here and is held only briefly. It is taken
// after the host's lock (Advance, Snapshot) and before the Presence's: Admit, SessionEnded
// and Snapshot call into the Presence with `mu_` held, so that a guest and the phase
// "connected" appear together and a LAN session's end is judged and shown in one step.
// Nothing calls back into this part with a lock of another part held. Changes move
// `changes` (a leaf lock).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "host/changes.h"
#include "host/host.h"
#include "host/pairing.h"
#include "host/presence.h"

namespace tovix::host {

class Guests {
 public:
  // `self_id` is this device's own ID (never a guest's); `clock` (null: the system clock)
  // times the access guard; `changes` must outlive this.
  Guests(std::string self_id, std::shared_ptr<const Clock> clock, Changes* changes);
  Guests(const Guests&) = delete;
  Guests& operator=(const Guests&) = delete;

  // Starts `generation`: the guest of the older one is dropped (the access guard stays).
  void Advance(std::uint64_t generation);

  // Admits the guest of the session `ctx` as `device` (empty until it identifies itself)
  // and shows "connected" in `presence`; null when the generation is not the current one,
  // `ctx` ended or another guest is live.
  std::shared_ptr<GuestSession> Admit(const Context& ctx, std::uint64_t generation,
                                      protocol::DeviceIdentity device, Presence& presence);
  // The session of `guest` ended.
  void End(const std::shared_ptr<GuestSession>& guest);
  // Records the identity the live `guest` proved, once; false when it may not.
  bool Identify(const std::shared_ptr<GuestSession>& guest, const std::string& device_id,
                const std::string& name);
  // Whether an admitted guest's session is live.
  bool Live() const;

  // A new access request of `applicant`: refused silently unless the generation is the
  // current one, nobody is in and no other request is pending; then the guard's verdict.
  AccessDecision BeginAccess(std::uint64_t generation, const std::string& applicant);
  // Ends the pending request with `reason` (see AccessGuard::finish).
  void FinishAccess(const std::string& applicant, std::string_view reason);

  // A LAN session of `generation` ended: unless another guest is live or a request is
  // pending, `presence` shows "available" again.
  void SessionEnded(std::uint64_t generation, bool admitted, Presence& presence);

  // The status of `presence` with the live guest's identity, read together.
  Status Snapshot(Presence& presence) const;

 private:
  SteadyTime now() const;
  bool liveLocked() const { return guest_ && !guest_->ctx.is_done(); }

  const std::string self_id_;
  const std::shared_ptr<const Clock> clock_;
  Changes* const changes_;

  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<GuestSession> guest_;
  AccessGuard access_guard_;
};

}  // namespace tovix::host
