/*
 * Keeps one admitted guest and decides under one mutex who may come in, be named or be shown as
 * present. Admit stores a session that Identify may name and End removes; BeginAccess and
 * FinishAccess bracket an access request. A call carrying an old generation or a replaced guest
 * pointer changes nothing.
 */
#include "host/guests.h"

namespace tovix::host {

Guests::Guests(std::string self_id, std::shared_ptr<const Clock> clock, Changes* changes)
    : self_id_(std::move(self_id)), clock_(std::move(clock)), changes_(changes) {}

SteadyTime Guests::now() const {
  return clock_ ? clock_->steady_now() : std::chrono::steady_clock::now();
}

void Guests::Advance(std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  generation_ = generation;
  if (!guest_) return;
  guest_.reset();
  changes_->Bump();
}

std::shared_ptr<GuestSession> Guests::Admit(const Context& ctx, std::uint64_t generation,
                                            protocol::DeviceIdentity device, Presence& presence) {
  std::lock_guard<std::mutex> lock(mu_);
  // A stored guest whose context has ended counts as gone, so a new one may take its place before
  // End arrives.
  if (ctx.is_done() || generation != generation_ || liveLocked()) return nullptr;
  guest_ = std::make_shared<GuestSession>(GuestSession{.ctx = ctx, .device = std::move(device)});
  presence.Connected(generation);
  return guest_;
}

void Guests::End(const std::shared_ptr<GuestSession>& guest) {
  std::lock_guard<std::mutex> lock(mu_);
  // A guest that ended may already be replaced by Admit, so its late End must not drop the
  // successor; the pointer tells the two apart.
  if (guest_ != guest) return;
  guest_.reset();
  changes_->Bump();
}

bool Guests::Identify(const std::shared_ptr<GuestSession>& guest, const std::string& device_id,
                      const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (guest_ != guest || guest->ctx.is_done() || !guest->device.id.empty() ||
      device_id == self_id_) {
    return false;
  }
  guest->device = protocol::DeviceIdentity{.id = device_id, .name = name};
  changes_->Bump();
  return true;
}

bool Guests::Live() const {
  std::lock_guard<std::mutex> lock(mu_);
  return liveLocked();
}

AccessDecision Guests::BeginAccess(std::uint64_t generation, const std::string& applicant) {
  std::lock_guard<std::mutex> lock(mu_);
  // Advance leaves the guard alone, so a request pending from an older generation holds back new
  // ones until FinishAccess.
  if (generation != generation_ || liveLocked() || access_guard_.pending) return {false, ""};
  return access_guard_.begin(now(), applicant);
}

void Guests::FinishAccess(const std::string& applicant, std::string_view reason) {
  std::lock_guard<std::mutex> lock(mu_);
  access_guard_.finish(now(), applicant, reason);
}

void Guests::SessionEnded(std::uint64_t generation, bool admitted, Presence& presence) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_ || liveLocked() || access_guard_.pending) return;
  presence.SessionEnded(generation, admitted);
}

Status Guests::Snapshot(Presence& presence) const {
  std::lock_guard<std::mutex> lock(mu_);
  Status status;
  if (liveLocked()) status.device = guest_->device;
  presence.Fill(status);
  return status;
}

}  // namespace tovix::host
