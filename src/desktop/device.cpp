// Start-up and shutdown of the device, and its state snapshot and change counter.
#include "desktop/device.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/atomic_file.h"

#include "desktop/settings.h"
#include "tovix/build_settings.h"

namespace tovix::desktop {
namespace {

// Resolves against the working directory and tidies the path as text alone, without following
// links: "a/../b" in /srv gives "/srv/b". An empty name is refused, not taken as the working
// directory.
Result<std::string> absoluteDir(const std::string& dir) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(dir, error);
  if (error || dir.empty()) return Error("无效的数据目录：" + dir);
  return path.lexically_normal().string();
}

// A failed prune is logged and start-up goes on. A prune that removed nothing leaves no entry.
void logPrune(DiagLogger& diag, const activity::Log& log, const DeviceOptions& options) {
  activity::RetentionPolicy policy{
      .max_age = kRetentionMaxAge,
      .max_bytes = kRetentionMaxBytes,
      .max_records = kRetentionMaxRecords,
      .now = options.now,
  };
  Result<activity::PruneResult> pruned = log.Prune(policy);
  if (!pruned) {
    diag.Warn("activity_prune_failed", {{"error", pruned.error().text()}});
  } else if (pruned->removed > 0) {
    diag.Info("activity_pruned", {{"removed", pruned->removed},
                                  {"freed_bytes", pruned->freed_bytes},
                                  {"remaining", pruned->remaining}});
  }
}

// Relays one source's change signal to the device until `ctx` ends: `wait` is the source's
// WaitChange, `seen` its version before the watcher started.
void relayChanges(const Context& ctx, std::uint64_t seen,
                  const std::function<std::uint64_t(const Context&, std::uint64_t)>& wait,
                  const std::function<void()>& changed) {
  // Several changes during one wait are folded into one signal: with `seen` at 4 and a returned
  // version of 7, `changed` runs once. The context is checked first because `wait` also returns
  // when it ends, and an unchanged version just leads to another wait.
  for (;;) {
    const std::uint64_t version = wait(ctx, seen);
    if (ctx.is_done()) return;
    if (version > seen) {
      seen = version;
      changed();
    }
  }
}

// What of the host's status counts down with time alone, and the seconds it shows: the
// pairing code, or the cooldown after wrong guesses.
struct Countdown {
  std::string what;  // empty: nothing counts down
  std::int64_t left = 0;
  friend bool operator==(const Countdown&, const Countdown&) = default;
};

// A cooldown takes precedence over a pairing code. The code itself serves as `what`, so a replaced
// code compares as a different countdown even when both show the same number of seconds.
Countdown countdownOf(const host::Status& status) {
  if (status.detail_code == protocol::kCodeCooldown) {
    return Countdown{.what = std::string(protocol::kCodeCooldown),
                     .left = status.cooldown_seconds};
  }
  if (status.seconds <= 0) return {};
  return Countdown{.what = status.code, .left = status.seconds};
}

}  // namespace

// The start-up steps that need the device's private members.
struct DeviceStartup {
  static Result<std::unique_ptr<Device>> Run(std::string dir, std::shared_ptr<host::Runner> runner,
                                             tunnel::Client transport,
                                             std::shared_ptr<host::KeyStore> keys,
                                             DeviceOptions options);
  // Settings, recent list, connection manager and update state (start-up steps after the
  // host exists, up to the restore of incoming access).
  static void assemble(Device& d, const crypto::Ed25519PrivateKey& key,
                       const tunnel::Client& transport, DeviceOptions options);
};

// Runs once host_ and log_ are set, since the manager takes the log and the host's name. `options`
// is moved into the device last because the lines before still read from it.
void DeviceStartup::assemble(Device& d, const crypto::Ed25519PrivateKey& key,
                             const tunnel::Client& transport, DeviceOptions options) {
  d.mode_ = loadMode(d.dir_);
  d.relay_ = loadRelay(d.dir_, options.default_relay.value_or(std::string(build::kDefaultRelay)));
  d.recent_ = RecentList::Load(d.dir_);
  // The manager's callback shares ownership of the recent list but holds the device as a plain
  // pointer. The destructor therefore resets manager_ itself, while the device's other members
  // still exist.
  std::shared_ptr<RecentList> recent = d.recent_;
  d.manager_ = std::make_unique<controller::Manager>(
      transport, d.log_,
      [recent, device = &d](const std::string& id, const std::string& name) {
        recent->remember(id, name);
        device->changed();
      },
      controller::LocalIdentity{crypto::Bytes(key.begin(), key.end()), d.host_->Name()},
      options.manager);
  d.terminal_ = std::make_unique<controller::Terminal>(d.manager_.get());

  d.updates_ = options.updates;
  // What stateLocked reports as the update status when the device was given no updater.
  d.no_updates_ = UpdateStatus{.enabled = false,
                               .phase = std::string(kUpdatePhaseIdle),
                               .current_version = std::string(build::kVersion),
                               .page_url = std::string(build::kDownloadPage)};
  d.permission_ = loadPermission(d.dir_);
  d.program_path_ = options.program_path.empty() ? programPath() : options.program_path;
  d.options_ = std::move(options);
}

Result<std::unique_ptr<Device>> Device::New(std::string dir, std::shared_ptr<host::Runner> runner,
                                            tunnel::Client transport, DeviceOptions options) {
  return NewWithKeyStore(std::move(dir), std::move(runner), std::move(transport), nullptr,
                         std::move(options));
}

Result<std::unique_ptr<Device>> Device::NewWithKeyStore(std::string dir,
                                                        std::shared_ptr<host::Runner> runner,
                                                        tunnel::Client transport,
                                                        std::shared_ptr<host::KeyStore> keys,
                                                        DeviceOptions options) {
  return DeviceStartup::Run(std::move(dir), std::move(runner), std::move(transport),
                            std::move(keys), std::move(options));
}

// Builds the device in order of dependency: directory, diagnostic log, key, activity log, host,
// then the rest. From the key on, a failing step writes its reason to the diagnostic log, closes
// it and returns; the half-built device is then destroyed with `assembled_` still false, which
// tells Close to leave the missing members alone.
Result<std::unique_ptr<Device>> DeviceStartup::Run(std::string dir,
                                                   std::shared_ptr<host::Runner> runner,
                                                   tunnel::Client transport,
                                                   std::shared_ptr<host::KeyStore> keys,
                                                   DeviceOptions options) {
  Result<std::string> absolute = absoluteDir(dir);
  if (!absolute) return std::move(absolute).error();
  if (Result<void> made = MakeDirs(*absolute); !made) return std::move(made).error();

  std::unique_ptr<Device> d(new Device());
  d->dir_ = *absolute;
  d->diag_ = DiagLogger::Open(d->dir_, kDiagLogLimit, options.now);
  DiagLogger& diag = *d->diag_;
  d->keys_ = keys ? std::move(keys) : std::make_shared<host::FileKeyStore>(d->dir_);

  Result<crypto::Ed25519PrivateKey> key = host::LoadKey(d->keys_.get());
  if (!key) {
    diag.Error("keystore_load_failed",
               {{"error", key.error().text()}, {"error_code", errCodeAttr(key.error())}});
    diag.Close();
    return std::move(key).error();
  }
  Result<activity::Log> log = activity::Log::Open(d->dir_ + "/" + std::string(kRecordsDir));
  if (!log) {
    diag.Error("activity_open_failed", {{"error", log.error().text()}});
    diag.Close();
    return std::move(log).error();
  }
  d->log_ = *log;
  // Pruned before the host and the manager are given the log, so neither is adding records yet.
  logPrune(diag, d->log_, options);

  Result<std::unique_ptr<host::Host>> made =
      host::Host::New(*key, runner, d->log_, transport, options.host);
  if (!made) {
    diag.Error("host_init_failed", {{"error", made.error().text()}});
    diag.Close();
    return std::move(made).error();
  }
  d->host_ = std::move(*made);

  assemble(*d, *key, transport, std::move(options));
  // From here on Close may use terminal_, manager_ and host_, which it dereferences without a
  // check.
  d->assembled_ = true;
  {
    std::lock_guard<std::mutex> lock(d->mu_);
    d->restoreIncomingLocked();
  }
  if (d->updates_) d->updates_->Start(d->diag_);
  d->changed();  // version 1: the first state
  d->startWatchers();
  diag.Info("device_started", {{"device_id", d->host_->ID()},
                               {"version", build::kVersion},
                               {"mode", d->mode_},
                               {"allowed", d->allowed_}});
  return d;
}

// Anything but the exact text "true" leaves access off. A failed restore does not stop the start:
// the reason goes to the log and into startup_message_, which the state shows, and incoming access
// is switched off. If that fails as well, the message says so.
void Device::restoreIncomingLocked() {
  std::optional<std::string> saved = readSetting(dir_, kAllowFile);
  if (!saved || *saved != "true") return;
  Result<void> enabled = enableIncomingLocked(false);
  if (enabled) return;
  diag_->Warn("incoming_restore_failed", {{"error", enabled.error().text()},
                                          {"error_code", errCodeAttr(enabled.error())}});
  startup_message_ = "未恢复「允许接入」：" + enabled.error().text();
  if (!disableIncomingLocked()) startup_message_ += "；无法保存关闭状态";
}

// Close comes first because the watchers use plain pointers to the manager and the host; they have
// to be joined before either is destroyed.
Device::~Device() {
  Close();
  terminal_.reset();  // it runs its jobs on the manager
  manager_.reset();
  host_.reset();
}

// Repeated calls return at once, so an explicit Close followed by the destructor shuts down a
// single time. A second caller does not wait for the first to finish.
void Device::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    // Set before the watchers are stopped: from now on watchHostLocked starts nothing, so no host
    // watcher can appear after stopWatchers has ended the last one.
    closed_ = true;
  }
  // Called without mu_, which it takes itself and which followCountdown may need before it can
  // end.
  stopWatchers();
  if (!assembled_) {  // a start-up that failed has closed its log already
    if (diag_) diag_->Close();
    return;
  }
  if (updates_) updates_->Close();
  terminal_->Cancel();
  terminal_->ClosePTY();
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    manager_->Disconnect();
    host_->Close();
    id = host_->ID();
  }
  (void)log_.Drain(kCloseDrain);
  diag_->Info("device_closed", {{"device_id", id}});
  diag_->Close();
  // Wakes those blocked in WaitChange, so they notice the closed device without waiting for their
  // own context to end.
  changed();
}

desktop::State Device::State() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stateLocked();
}

// For callers that already hold mu_; State() is the locking form.
desktop::State Device::stateLocked() const {
  desktop::State s;
  s.id = host_->ID();
  s.name = host_->Name();
  s.version = build::kVersion;
  s.mode = mode_;
  s.relay = relay_;
  s.allowed = allowed_;
  s.incoming = host_->Snapshot();
  s.outgoing = manager_->Snapshot();
  s.activity = log_.StatusSnapshot();
  s.permission = permission_;
  s.update = updates_ ? updates_->Snapshot() : no_updates_;
  s.recent = recent_->snapshot();
  // A review that has expired but is not yet withdrawn is hidden, so the user is not offered a
  // decision nobody waits for.
  if (review_ && !review_->ctx.is_done()) s.local_review = review_->view;
  s.message = startup_message_;
  // The view models are derived from `s`, so they come after the fields above have been filled.
  s.connection_bar = BuildConnectionBarVM(s);
  s.access_panel = BuildAccessPanelVM(s);
  s.partner_panel = BuildPartnerPanelVM(s);
  return s;
}

void Device::changed() const { changes_.Bump(); }

std::uint64_t Device::Version() const { return changes_.Version(); }

std::uint64_t Device::WaitChange(const Context& ctx, std::uint64_t since) const {
  return changes_.WaitChange(ctx, since);
}

// Each source's version is read before its watcher starts (and before New returns), so a
// change made after the first state was built is always relayed.
void Device::startWatchers() {
  auto changed = [this] { this->changed(); };
  controller::Manager* manager = manager_.get();
  watchers_.spawn([manager, changed, seen = manager->Version()](const Context& ctx) {
    relayChanges(
        ctx, seen,
        [manager](const Context& c, std::uint64_t v) { return manager->WaitChange(c, v); },
        changed);
  });
  watchers_.spawn([log = log_, changed, seen = log_.Version()](const Context& ctx) {
    relayChanges(
        ctx, seen, [&log](const Context& c, std::uint64_t v) { return log.WaitChange(c, v); },
        changed);
  });
  if (updates_) {
    watchers_.spawn([updates = updates_, changed, seen = updates_->Version()](const Context& ctx) {
      relayChanges(
          ctx, seen,
          [&updates](const Context& c, std::uint64_t v) { return updates->WaitChange(c, v); },
          changed);
    });
  }
  // Pairing codes and cooldowns run down without a signal from the host, so they need a watcher of
  // their own.
  watchers_.spawn([this](const Context& ctx) { followCountdown(ctx); });
  std::lock_guard<std::mutex> lock(mu_);
  watchHostLocked();
}

// The host's watcher has a task group of its own, so it can be ended and started again while the
// others keep running. The host's version is read here, before the task starts, for the same
// reason as in startWatchers.
void Device::watchHostLocked() {
  if (closed_) return;
  host_watch_ = std::make_unique<TaskGroup>();
  host::Host* host = host_.get();
  host_watch_->spawn([this, host, seen = host->Version()](const Context& ctx) {
    relayChanges(
        ctx, seen, [host](const Context& c, std::uint64_t v) { return host->WaitChange(c, v); },
        [this] { changed(); });
  });
}

// Has to run before host_ is replaced or destroyed, as the watcher keeps a plain pointer to it.
// Does nothing when no watcher is running.
void Device::unwatchHostLocked() {
  if (!host_watch_) return;
  host_watch_->cancel();
  host_watch_.reset();  // joins: the watcher takes no device lock
}

void Device::stopWatchers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    unwatchHostLocked();
  }
  // Outside the lock on purpose: followCountdown takes mu_ in its loop, so joining it with mu_
  // held could deadlock.
  watchers_.cancel();
  watchers_.join();
}

// Samples the host, lets the tracker work out when the shown number should next step, and sleeps
// until then or until a signalled change. Each wake takes a fresh sample, because a signal may
// mean a new code or a cooldown. For example, a code going from 42 to 41 seconds causes no event;
// the timed wake finds the difference and moves the version.
void Device::followCountdown(const Context& ctx) {
  CountdownTracker tracker;
  Countdown shown;
  std::uint64_t seen = changes_.Version();
  bool due = false;  // woken by the tracker's time rather than by a signalled change
  for (;;) {
    Countdown now_shown;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      // Drawing the snapshot also lets the host replace an expired code.
      now_shown = countdownOf(host_->Snapshot());
    }
    tracker.Sample(std::chrono::steady_clock::now(), now_shown.what, now_shown.left);
    // A signalled change has already moved the version, so a bump is needed just when a timed wake
    // finds a new value.
    if (due && now_shown != shown) {
      changed();
      // Takes in the bump made above; with the old value the wait below would return at once for
      // this loop's own signal.
      seen = changes_.Version();
    }
    shown = std::move(now_shown);
    // With no countdown shown, Next() is empty and the wait ends through a change or the context
    // alone.
    const std::uint64_t version = changes_.WaitChange(ctx, seen, tracker.Next());
    if (ctx.is_done()) return;
    // An unchanged version means the time ran out: with `seen` at 8, a return of 8 is a timed wake
    // and 9 a signalled change.
    due = version == seen;
    seen = version;
  }
}

}  // namespace tovix::desktop
