// UpdateManager: the App's self-update state machine. It checks the manifest in the
// background (2 s after StartBackground, then every 6 hours), checks on demand, and, when
// asked to install, downloads and stages the package and hands over to the apply step,
// then fires the quit signal so the App exits and the apply script can swap the programs.
//
// Threads and locks: every public member may be called from any thread. One mutex guards
// the status, the pending package, the busy flag and the version; it is held only to read
// or publish state, never across a request, the apply step or the diagnostic sink. Checks
// and installations run on one operation task at a time (busy makes them exclusive); the
// background schedule has its own task. Close() cancels the lifetime context, which ends
// the schedule and any request in flight, and joins both tasks. The owner (the device)
// makes its connection test before Apply() and never holds its own lock while calling in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/context_condition.h"
#include "base/json.h"
#include "base/result.h"
#include "base/signal.h"
#include "updater/manifest.h"
#include "updater/status.h"
#include "updater/updater.h"

namespace tovix::updater {


// One attribute of a diagnostic event, in the order the event lists them.
using DiagField = std::pair<std::string_view, std::string_view>;
// Receives the manager's diagnostic events: level ("INFO", "WARN", "ERROR"), event name,
// attributes. Called without the manager's lock, from the manager's tasks.
using DiagSink =
    std::function<void(std::string_view level, std::string_view event, std::span<const DiagField>)>;

struct UpdateManagerOptions {
  std::string manifest_url;     // empty disables every update function
  std::string current_version;
  std::string default_page;     // pageUrl until a manifest supplies a valid one
  std::string cache_dir;        // the "updates" directory under the data directory
  DiagSink diag;                // may be empty
  Client client;                // settings of the update functions
  // The apply step; empty means LaunchApply(client, staging directory). Tests replace it.
  std::function<Result<void>(const std::string& staging_dir)> apply;
  std::chrono::milliseconds first_check_delay{2000};
  std::chrono::milliseconds check_interval{21600000};
};

class UpdateManager {
 public:
  explicit UpdateManager(UpdateManagerOptions options);
  ~UpdateManager();  // Close()
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // Starts the background schedule (once), unless the manifest URL is empty.
  void StartBackground();
  // A copy of the status.
  Status Snapshot() const;
  // Starts a check and returns at once; does nothing without a URL or while busy.
  void Check(bool interactive);
  // Starts an installation of the pending package, or says why not. The caller has
  // already refused while connected.
  Result<void> Apply();
  // Fires once the apply step has started: the App should exit.
  const Signal& QuitSignal() const { return quit_; }

  // Increases whenever the status changes.
  std::uint64_t Version() const;
  // Waits until Version() differs from `seen` (true) or `ctx` is done or `timeout` passes.
  bool WaitForChange(std::uint64_t seen, const Context& ctx,
                     std::chrono::milliseconds timeout) const;

  // Cancels the lifetime context and joins the tasks. Idempotent.
  void Close();

 private:
  void RunSchedule();
  void RunCheck(bool interactive);
  void RunInstall(Asset asset, std::string version);
  void StartOperationLocked(std::function<void()> body, std::jthread& previous);
  void PublishLocked();
  void Log(std::string_view level, std::string_view event, std::initializer_list<DiagField> fields);

  const UpdateManagerOptions options_;
  const CancelableContext lifetime_;
  Signal quit_;

  mutable std::mutex mu_;
  mutable ContextCondition changed_;
  Status status_;
  std::optional<Asset> pending_;
  bool busy_ = false;
  bool closed_ = false;
  bool started_ = false;
  std::uint64_t version_ = 1;
  std::jthread schedule_;
  std::jthread operation_;
};

}  // namespace tovix::updater
