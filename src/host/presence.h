// Host-internal: what the incoming side shows and the pairing code that lets a partner in —
// the phase, its detail, the listener's address or relay, the one-time code with its guard —
// for the current configuration generation.
//
// Threads and locks: `mu_` guards everything here and is held only briefly; nothing is
// called back. The host calls Advance with its own lock held, and the guest registry calls
// Connected, SessionEnded and Fill with its lock held (host, then guests, then this one);
// every change moves `changes` (a leaf lock). The listeners, the SSH password check and the
// access exchange call the rest with no lock. Each call for an older generation than the
// current one changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "host/changes.h"
#include "host/host.h"
#include "host/pairing.h"

namespace tovix::host {

class Presence {
 public:
  // `clock` (null: the system clock) times the codes; `changes` must outlive this.
  Presence(std::shared_ptr<const Clock> clock, Changes* changes);
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // Starts `generation` in `phase`: the code, its guard, the detail, the address and the
  // relay of the older one are dropped; "available" draws a fresh code.
  void Advance(std::uint64_t generation, std::string_view phase);
  // The current phase (it leaves and enters "unconfigured" only through Advance).
  std::string Phase() const;

  // Sets the phase, and the detail when one is given or the phase is
  // "awaiting-connection".
  void Update(std::uint64_t generation, std::string_view phase, std::string_view detail,
              std::string_view code);
  // The relay took the registration: "available" through `relay`, a relay trouble shown
  // before is cleared.
  void RelayReady(std::uint64_t generation, const std::string& relay);
  // The relay connection ended.
  void RelayLost(std::uint64_t generation);
  // The LAN listener listens on `address`: "available", the detail cleared.
  void LanReady(std::uint64_t generation, const std::string& address);
  // The LAN listener ended with `detail`: "starting", no address, the code given up.
  void LanLost(std::uint64_t generation, const std::string& detail);
  // A guest was admitted: "connected", the code given up.
  void Connected(std::uint64_t generation);
  // A LAN session ended with nobody else in: "available" again, noting the end when a
  // guest had been admitted.
  void SessionEnded(std::uint64_t generation, bool admitted);

  // The SSH password check: the current code of `generation` while "available".
  Result<void> Verify(const Context& ctx, std::uint64_t generation, std::string_view password);

  // Fills phase, detail, address, relay and the code's fields of `status`; draws the next
  // code when the shown one has expired.
  void Fill(Status& status);

 private:
  SteadyTime now() const;
  void availableLocked();
  void changedLocked() { changes_->Bump(); }

  const std::shared_ptr<const Clock> clock_;
  Changes* const changes_;
  const DrawFunc draw_ = CryptoDraw();

  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::string phase_{kPhaseUnconfigured};
  std::string detail_;
  protocol::Code detail_code_;
  std::string address_;
  std::string active_relay_;
  Pairing pairing_;
  PairingGuard pairing_guard_;
};

}  // namespace tovix::host
