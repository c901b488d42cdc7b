// The App's wiring between modules that do not know each other: the control socket's job
// service over the connection manager, and the device's update interface over the update
// manager. Both adapters only translate calls and values; they own no threads of their own
// and add no locks.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "controller/manager.h"
#include "desktop/diag_log.h"
#include "desktop/updates.h"
#include "local/server.h"
#include "updater/manager.h"

namespace tovix::app {

// Jobs, lookups and recoveries from the control socket, on the device's connection manager.
// Called from the socket's connection threads, several at a time (the manager is safe for
// that).
class ManagerJobService final : public local::JobService {
 public:
  explicit ManagerJobService(controller::Manager& manager) : manager_(manager) {}

  std::optional<protocol::Result> RunTarget(const Context& ctx,
                                            const std::optional<protocol::SessionTarget>& target,
                                            local::ReplyWriter& out, protocol::Job job) override;
  local::StatusReply Lookup(const Context& ctx, const std::string& task_id) override;
  local::StatusReply Recover(const Context& ctx, const std::string& task_id) override;

 private:
  controller::Manager& manager_;
};

// The device's update interface on the update manager. The diagnostic logger arrives with
// Start; events before that are dropped (there are none: the manager starts nothing before).
class UpdateService final : public desktop::Updates {
 public:
  explicit UpdateService(updater::UpdateManagerOptions options);

  void Start(std::shared_ptr<desktop::DiagLogger> log) override;
  desktop::UpdateStatus Snapshot() const override;
  void Check(bool interactive) override { manager_->Check(interactive); }
  Result<void> Apply() override { return manager_->Apply(); }
  const Signal& QuitSignal() const override { return manager_->QuitSignal(); }
  void Close() override { manager_->Close(); }
  std::uint64_t Version() const override { return manager_->Version(); }
  std::uint64_t WaitChange(const Context& ctx, std::uint64_t since) const override;

 private:
  void log(std::string_view level, std::string_view event,
           std::span<const updater::DiagField> fields);

  mutable std::mutex mu_;
  std::shared_ptr<desktop::DiagLogger> diag_;  // guarded by mu_
  std::unique_ptr<updater::UpdateManager> manager_;
};

}  // namespace tovix::app
