/*
 * Adapts the control socket's job calls to the connection manager, and the device's update
 * interface to the update manager. A job's output passes through a small deadline writer into the
 * socket's reply writer, while lookups and recoveries come back as one status reply. Update events
 * travel the other way, from the manager through a callback to a logger that is absent until Start
 * stores it.
 */
#include "services.h"

#include <vector>

#include "controller/lookup.h"
#include "controller/run.h"

namespace tovix::app {
namespace {

// The socket's reply writer seen as the manager's deadline writer: RunTarget sets the
// connection's write deadline to the run's.
class DeadlineOut final : public controller::DeadlineWriter {
 public:
  explicit DeadlineOut(local::ReplyWriter& out) : out_(out) {}
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    return out_.Write(data);
  }
  Result<void> SetWriteDeadline(
      std::optional<std::chrono::system_clock::time_point> deadline) override {
    return out_.SetWriteDeadline(deadline);
  }

 private:
  local::ReplyWriter& out_;
};

// An absent status leaves the reply's default-constructed one in place; the error is passed on
// even when empty.
local::StatusReply statusReply(const std::optional<protocol::JobStatus>& status,
                               const std::optional<Error>& error) {
  local::StatusReply reply;
  if (status) reply.status = *status;
  reply.error = error;
  return reply;
}

}  // namespace

// No value means the run succeeded; an error from the manager is turned into a failure result
// here.
std::optional<protocol::Result> ManagerJobService::RunTarget(
    const Context& ctx, const std::optional<protocol::SessionTarget>& target,
    local::ReplyWriter& out, protocol::Job job) {
  DeadlineOut timed(out);
  Result<void> ran = manager_.RunTarget(ctx, target, timed, std::move(job));
  if (ran) return std::nullopt;
  return controller::failureResult(ran.error());
}

local::StatusReply ManagerJobService::Lookup(const Context& ctx, const std::string& task_id) {
  controller::LookupOutcome found = manager_.lookupRecord(ctx, task_id);
  return statusReply(found.status, found.error);
}

local::StatusReply ManagerJobService::Recover(const Context& ctx, const std::string& task_id) {
  controller::RecoverOutcome recovered = manager_.Recover(ctx, task_id);
  return statusReply(recovered.status, recovered.error);
}

UpdateService::UpdateService(updater::UpdateManagerOptions options) {
  // Replaces any callback the caller set. It captures `this`, which holds because manager_ is
  // declared last and so is destroyed before mu_ and diag_.
  options.diag = [this](std::string_view level, std::string_view event,
                        std::span<const updater::DiagField> fields) { log(level, event, fields); };
  manager_ = std::make_unique<updater::UpdateManager>(std::move(options));
}

void UpdateService::Start(std::shared_ptr<desktop::DiagLogger> log) {
  {
    // The logger is in place before background work starts, and the lock ends before
    // StartBackground because log() takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    diag_ = std::move(log);
  }
  manager_->StartBackground();
}

desktop::UpdateStatus UpdateService::Snapshot() const {
  return manager_->Snapshot();
}

std::uint64_t UpdateService::WaitChange(const Context& ctx, std::uint64_t since) const {
  // The manager's wait ends at a change, at the context's end or after its timeout; the
  // counter only grows, so "differs from" is "above" once it reached `since`.
  while (manager_->Version() <= since && !ctx.is_done()) {
    (void)manager_->WaitForChange(manager_->Version(), ctx, std::chrono::hours(1));
  }
  // If the context ended first, this may still be at or below `since`.
  return manager_->Version();
}

void UpdateService::log(std::string_view level, std::string_view event,
                        std::span<const updater::DiagField> fields) {
  std::shared_ptr<desktop::DiagLogger> diag;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the logger alive for this call and lets Log run outside the lock.
    diag = diag_;
  }
  if (!diag) return;
  std::vector<desktop::DiagAttr> attrs;
  attrs.reserve(fields.size());
  for (const auto& [key, value] : fields) attrs.push_back(desktop::DiagAttr{key, value});
  // Matching is exact: any other level, such as "warn" in lower case, is logged as info.
  const desktop::DiagLevel parsed = level == "ERROR"  ? desktop::DiagLevel::kError
                                    : level == "WARN" ? desktop::DiagLevel::kWarn
                                                      : desktop::DiagLevel::kInfo;
  diag->Log(parsed, event, attrs);
}

}  // namespace tovix::app
