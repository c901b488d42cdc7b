/*
 * Builds the parts of a host and moves them together from one configuration generation to the
 * next. New makes the parts in dependency order, then hands them to the session server, to which
 * Serve passes its stream. advanceLocked and the destructor raise the counter and tell the four
 * parts that track it under `mu_`; Snapshot takes the same lock, so it reads them all in one
 * generation. ConfigurePermission changes the policy only while the phase is unconfigured.
 */
#include "host/host.h"

#include "base/utf8.h"
#include "host/access.h"
#include "host/computer_name.h"
#include "host/guests.h"
#include "host/jobs.h"
#include "host/policy.h"
#include "host/presence.h"
#include "host/session_internal.h"
#include "host/session_server.h"
#include "protocol/device_id.h"
#include "winjob/runner.h"

namespace tovix::host {
namespace {

// The computer's host name when it is a valid device name, else "tovix".
std::string defaultDeviceName() {
  if (std::optional<std::string> computer = ComputerName()) {
    std::string name(TrimSpace(*computer));
    // A reported name that fails the check even after trimming is dropped, not repaired, and the
    // fixed default is used.
    if (protocol::ValidDeviceName(name)) return name;
  }
  return "tovix";
}

}  // namespace

// The clock is read from `options_`, not from the moved-from parameter; `options_` is declared
// first and is therefore ready.
Host::Host(Options options)
    : options_(std::move(options)), approvals_(options_.clock, &changes_) {}

Result<std::unique_ptr<Host>> Host::New(const crypto::Ed25519PrivateKey& key,
                                        std::shared_ptr<Runner> runner, activity::Log log,
                                        tunnel::Client transport, Options options) {
  std::unique_ptr<Host> host(new Host(std::move(options)));
  Host& h = *host;
  h.key_ = key;
  h.id_ = protocol::DeviceID(crypto::Ed25519PublicOf(key));
  h.name_ = h.options_.name.empty() ? defaultDeviceName() : h.options_.name;
  h.home_ = h.options_.home.empty() ? winjob::homeDirectory() : h.options_.home;
  h.runner_ = std::move(runner);
  h.activity_ = std::move(log);
  h.transport_ = std::move(transport);

  h.presence_ = std::make_unique<Presence>(h.options_.clock, &h.changes_);
  h.guests_ = std::make_unique<Guests>(h.id_, h.options_.clock, &h.changes_);
  h.policy_ = std::make_unique<Policy>();
  // These waits go in as set, zeros included; waitDelivery, for one, puts in its defaults when it
  // runs. The handshake time is settled below instead, where 0 becomes 8 seconds.
  const JobsOptions waits{.approval_window = h.options_.approval_window,
                          .job_approval_timeout = h.options_.job_approval_timeout,
                          .delivery_timeout = h.options_.delivery_timeout,
                          .delivery_grace = h.options_.delivery_grace};
  h.jobs_ = std::make_unique<Jobs>(h.home_, h.runner_, h.activity_, *h.policy_, h.approvals_, waits);
  const auto handshake = orDefault(h.options_.handshake_timeout, kDefaultHandshakeTimeout);
  h.sessions_ = std::make_unique<SessionServer>(SessionServerParts{
      .key = h.key_,
      .id = h.id_,
      .name = h.name_,
      .home = h.home_,
      .activity = h.activity_,
      .handshake_timeout = handshake,
      .presence = *h.presence_,
      .guests = *h.guests_,
      .policy = *h.policy_,
      .jobs = *h.jobs_,
      .access = AccessParts{
          .guests = *h.guests_,
          .presence = *h.presence_,
          .approvals = h.approvals_,
          .activity = h.activity_,
          .handshake_timeout = handshake,
          .approval_window = orDefault(h.options_.approval_window, kDefaultApprovalWindow)}});
  return host;
}

Host::~Host() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_listener_();
    // Work still running under the last generation loses its effect.
    ++generation_;
    guests_->Advance(generation_);
    presence_->Advance(generation_, kPhaseUnconfigured);
    policy_->Advance(generation_);
    approvals_.Advance(generation_);
  }
  // Waits without `mu_`. The parts are members and are destroyed after this body, so listeners
  // running up to here still find them intact.
  listeners_.join();
}

// ---- Generations ----

void Host::advanceLocked(std::string_view phase) {
  ++generation_;
  guests_->Advance(generation_);
  presence_->Advance(generation_, phase);
  policy_->Advance(generation_);
  approvals_.Advance(generation_);
}

Status Host::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);  // no generation starts while the parts are read
  Status status = guests_->Snapshot(*presence_);
  status.approvals = approvals_.Pending();
  status.pending = static_cast<std::int64_t>(status.approvals.size());
  // Pending lists the oldest first, so with items 4, 5 and 7 waiting `pending` is 3 and `approval`
  // is item 4.
  if (!status.approvals.empty()) status.approval = status.approvals.front();
  return status;
}

bool Host::HasGuest() const { return guests_->Live(); }

bool Host::Serve(const Context& ctx, std::uint64_t generation,
                 std::shared_ptr<ssh::Stream> stream) {
  return sessions_->Serve(ctx, generation, std::move(stream));
}

// ---- Permissions ----

Result<void> Host::ConfigurePermission(std::string_view mode, std::string_view directory,
                                       std::shared_ptr<workspace::Scope> scope) {
  Permission permission{.mode = std::string(mode), .directory = std::string(directory)};
  if (Result<void> valid = permission.Validate(); !valid) return valid;
  const bool needs_scope = mode == kModeWorkspace;
  // A scope must be given exactly when the mode is workspace, and it must have been opened on this
  // very directory: workspace without a scope fails, and so does another mode with one.
  if (needs_scope != (scope != nullptr) || (scope && scope->Directory() != directory)) {
    return Error("指定目录尚未打开");
  }
  std::lock_guard<std::mutex> lock(mu_);  // the phase leaves "unconfigured" only under it
  if (presence_->Phase() != kPhaseUnconfigured) return Error("请先关闭允许接入");
  policy_->Set(std::move(permission), std::move(scope));
  return Ok();
}

Permission Host::CurrentPermission() const { return policy_->Current(); }

}  // namespace tovix::host
