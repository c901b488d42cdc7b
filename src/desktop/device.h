// The App's model: one Device per process, made at start-up before any window and closed
// when the program ends. It owns the incoming side (Host), the outgoing connection manager
// (Manager), the activity archive (Log), the recent-device list, the diagnostic log and
// the update manager; keeps the user's settings as small files in the data directory and
// restores them at start; and offers the operations that the window and the agents call.
//
// Threads and locks: `mu_` serialises every settings change, connect, DisconnectGuest,
// Decide, State and the review bookkeeping (the pending agent review `review_` and
// `next_review_`, see AgentControl). While holding it the device calls into the
// host, the manager, the archive, the update manager and the recent list, each of which
// takes only its own lock: `mu_` is always taken first, never after one of those, and none
// of them calls back into the device while holding its lock. DisconnectPeer takes no
// device lock, so an attempt can be cancelled while another operation holds `mu_`. No
// network, process or person is waited for while `mu_` is held. Members ending in
// `Locked` expect `mu_` held.
//
// Changes: Version() is a counter that moves whenever the State would differ, and
// WaitChange blocks until it moves, so the window, agents and tests wait instead of polling
// the state themselves. The device's own operations move it directly (`changed()`; the
// recent list through the manager's callback); watcher tasks, one per source, wait on the
// host's, the manager's, the archive's and the update manager's change signals and move
// it in turn; a ticker task follows what changes with time alone (the pairing code's
// countdown and the cooldown text, see CountdownTracker) and moves it when the shown value
// steps. The counter has its own leaf lock; the watchers take no device lock, and the
// ticker takes `mu_` only to read the host's snapshot. The tasks start once the device is
// assembled and are cancelled and joined by Close (the host's watcher also whenever
// RotateID replaces the host; that join under `mu_` is safe because the watcher never takes
// `mu_`). Version() is cheap: it builds no state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "activity/log.h"
#include "base/context.h"
#include "base/change_counter.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "base/time.h"
#include "controller/manager.h"
#include "controller/terminal.h"
#include "desktop/countdown.h"
#include "desktop/diag_log.h"
#include "desktop/recent.h"
#include "desktop/state.h"
#include "desktop/updates.h"
#include "host/permission.h"
#include "host/host.h"
#include "host/key_store.h"
#include "host/runner.h"
#include "protocol/agent.h"
#include "protocol/identity.h"
#include "tunnel/client.h"
#include "workspace/scope.h"

namespace tovix::desktop {

// Archive retention applied at start.
inline constexpr std::chrono::hours kRetentionMaxAge{24 * 30};
inline constexpr std::int64_t kRetentionMaxBytes = 536870912;
inline constexpr int kRetentionMaxRecords = 2000;
inline constexpr std::chrono::seconds kCloseDrain{3};

struct DeviceOptions {
  // The update manager; absent: no update source is configured.
  std::shared_ptr<Updates> updates;
  // The options of every host the device makes (at start and on RotateID); tests replace
  // the LAN listener and shorten waits here.
  host::HostOptions host;
  // How connection attempts reach partners (tests).
  controller::Manager::Options manager;
  // The relay used when "relay.url" is missing; absent: the built-in default.
  std::optional<std::string> default_relay;
  // The running program, protected from being shared; empty: the real executable.
  std::string program_path;
  // Clock of the retention rule and the diagnostic log; absent: the system clock.
  std::function<TimePoint()> now;
  // How long an agent's change waits for the local user (tests shorten it).
  std::chrono::milliseconds review_timeout{60000};
};

// The settings a reviewed change was shown against; an approval applies the change only
// while they are unchanged.
struct ReviewSettings {
  std::string id;
  std::string mode;
  std::string relay;
  bool allowed = false;
  host::Permission permission;
  friend bool operator==(const ReviewSettings&, const ReviewSettings&) = default;
};

// The agent change waiting for the local user. The device's `review_` refers to it while
// it is pending; the waiting agent holds it too and reads the answer from it.
struct PendingReview {
  LocalReview view;
  Context ctx;  // ends when the review expires or the agent leaves
  protocol::AgentChange change;
  ReviewSettings before;
  protocol::DeviceIdentity guest;  // the incoming partner when it was shown (empty: none)

  // The one answer, put once by the device (under its mutex) and read by the agent after
  // `answered` closes.
  void Answer(Result<protocol::AgentChangeResult> result);
  Signal answered;
  std::mutex answer_mu;
  std::optional<Result<protocol::AgentChangeResult>> result;
};

class Device {
 public:
  // `dir` is the data directory (made absolute and created 0700); `runner` runs incoming
  // jobs; `transport` reaches relays for both directions.
  static Result<std::unique_ptr<Device>> New(std::string dir, std::shared_ptr<host::Runner> runner,
                                             tunnel::Client transport, DeviceOptions options = {});
  // As New with the device key in `keys` (absent: the key file in the data directory).
  static Result<std::unique_ptr<Device>> NewWithKeyStore(std::string dir,
                                                         std::shared_ptr<host::Runner> runner,
                                                         tunnel::Client transport,
                                                         std::shared_ptr<host::KeyStore> keys,
                                                         DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  desktop::State State() const;

  Result<void> RotateID();
  Result<void> SetMode(std::string_view mode);
  Result<void> SetRelay(std::string_view text);
  Result<void> Allow(bool on);
  Result<void> SetPermission(std::string_view mode, std::string_view directory);
  Result<void> Decide(std::uint64_t approval_id, bool approve);
  void DisconnectPeer();
  void DisconnectGuest();
  // Starts an outgoing attempt (see HandlePartnerAction and the agents' "connect").
  Result<controller::Status> connect(std::string_view id, std::string_view mode,
                                     std::string_view address, std::string_view relay,
                                     std::string_view code);
  // Stops everything; the settings files stay as they are. Idempotent.
  void Close();

  // Window dispatchers.
  Result<std::string> HandleAccessAction(std::string_view action, bool allowed,
                                         std::string_view permission_mode,
                                         std::string_view permission_directory,
                                         std::uint64_t id);
  Result<void> HandlePartnerAction(std::string_view action, std::string_view mode,
                                   std::string_view relay, std::string_view partner_id,
                                   std::string_view code, std::string_view address);
  // The local user's answer to the pending agent review with `review_id`; never blocks.
  void DecideLocal(std::uint64_t review_id, bool approve);

  // An agent's control action (the raw "control" JSON of a local request): the reply value
  // as compact JSON, or the error to report. A change of this device's settings or incoming
  // access waits, without the device lock, for the local user (at most review_timeout, and
  // no longer than `ctx`).
  Result<std::string> AgentControl(const Context& ctx, std::string_view raw);

  // Updates.
  void CheckForUpdate(bool interactive);
  Result<void> ApplyUpdate();
  const Signal& UpdateQuitCh() const;

  // Changes.
  std::uint64_t Version() const;
  // Returns the version once it is above `since`, or the current one when `ctx` ends.
  std::uint64_t WaitChange(const Context& ctx, std::uint64_t since) const;

  controller::Manager& Peer() { return *manager_; }
  // The window's terminal on the current outgoing session; it has its own lock.
  controller::Terminal& Terminal() { return *terminal_; }
  activity::Log Activity() const { return log_; }
  const std::string& Dir() const { return dir_; }
  // The diagnostic log, also for the update manager's events.
  const std::shared_ptr<DiagLogger>& Diag() const { return diag_; }
  const std::shared_ptr<RecentList>& Recent() const { return recent_; }

 private:
  friend struct DeviceStartup;
  Device() = default;

  // Twins of the public operations; `mu_` held.
  Result<void> rotateIDLocked();
  Result<void> setModeLocked(std::string_view mode);
  Result<void> setRelayLocked(std::string_view text);
  Result<void> allowLocked(bool on);
  Result<void> setPermissionLocked(std::string_view mode, std::string_view directory);
  Result<controller::Status> connectLocked(std::string_view id, std::string_view mode,
                                           std::string_view address, std::string_view relay,
                                           std::string_view code);

  bool connectedLocked() const;
  Result<void> startIncomingLocked();
  Result<void> enableIncomingLocked(bool save);
  Result<void> disableIncomingLocked();
  Result<void> configurePermissionLocked();
  Result<workspace::Scope> openWorkspace(const std::string& directory) const;
  desktop::State stateLocked() const;
  // Agent control (agent_control.cpp).
  desktop::State agentState() const;
  Result<std::string> agentActivity(const protocol::AgentActivity& request) const;
  Result<protocol::AgentChangeResult> requestLocalReview(const Context& ctx,
                                                         const protocol::AgentChange& change);
  Result<LocalReview> describeChangeLocked(const protocol::AgentChange& change) const;
  ReviewSettings reviewSettingsLocked() const;
  Result<protocol::AgentChangeResult> applyChangeLocked(const PendingReview& review);
  void decideLocalLocked(bool approve);
  void restoreIncomingLocked();
  // Records that the state changed and wakes WaitChange.
  void changed() const;
  // The change watchers (device.cpp): started once assembled, stopped by Close.
  void startWatchers();
  // Starts the watcher of the current host, or stops it before the host goes; `mu_` held.
  void watchHostLocked();
  void unwatchHostLocked();
  void stopWatchers();
  // The ticker: samples the host's countdown when CountdownTracker says it steps.
  void followCountdown(const Context& ctx);

  std::string dir_;
  std::string program_path_;
  DeviceOptions options_;
  std::shared_ptr<host::KeyStore> keys_;
  std::shared_ptr<DiagLogger> diag_;
  activity::Log log_;
  std::shared_ptr<Updates> updates_;
  UpdateStatus no_updates_;
  Signal never_quit_;

  mutable std::mutex mu_;
  std::unique_ptr<host::Host> host_;
  std::shared_ptr<RecentList> recent_;
  std::unique_ptr<controller::Manager> manager_;
  std::unique_ptr<controller::Terminal> terminal_;  // made after the manager, ended first
  std::string mode_;
  std::string relay_;
  bool allowed_ = false;
  host::Permission permission_;
  std::string startup_message_;
  std::shared_ptr<PendingReview> review_;
  std::uint64_t next_review_ = 0;
  bool closed_ = false;
  bool assembled_ = false;  // every member is in place (start-up got past its failures)

  // The change counter (a leaf lock, taken after `mu_` or alone) and its watchers.
  mutable ChangeCounter changes_;
  TaskGroup watchers_;                     // manager, archive, update manager, ticker
  std::unique_ptr<TaskGroup> host_watch_;  // the current host's; replaced under `mu_`
};

// The running program's path, and the `tovix` console program installed beside it.
std::string programPath();
std::string consoleCommandPath();

}  // namespace tovix::desktop
