/*
 * Runs update checks and installs on background threads and keeps one Status that callers can copy
 * or wait on. Check and Apply claim `busy_` under `mu_` and start RunCheck or RunInstall as the
 * single operation thread. A check that finds a release stores it in `pending_`, and Apply later
 * installs exactly that asset. Changes to the status are made under `mu_` and announced through
 * PublishLocked. Close cancels the shared lifetime context and joins both threads.
 */
#include "updater/manager.h"

#include <filesystem>

namespace tovix::updater {
namespace {

// These strings go into `Status::phase` and from there into the JSON, so changing a spelling
// changes what readers of the status see.
constexpr std::string_view kIdle = "idle";
constexpr std::string_view kChecking = "checking";
constexpr std::string_view kAvailable = "available";
constexpr std::string_view kUpToDate = "up-to-date";
constexpr std::string_view kDownloading = "downloading";
constexpr std::string_view kApplying = "applying";
constexpr std::string_view kError = "error";

}  // namespace

void WriteJson(JsonObjectWriter& out, const Status& value) {
  out.Field("enabled", value.enabled);
  out.Field("phase", value.phase);
  out.FieldOmitEmpty("currentVersion", value.current_version);
  out.FieldOmitEmpty("latestVersion", value.latest_version);
  out.FieldOmitEmpty("notes", value.notes);
  out.FieldOmitEmpty("pageUrl", value.page_url);
  out.FieldOmitEmpty("progress", value.progress);
  out.FieldOmitEmpty("message", value.message);
}

// The keys must stay the same as in WriteJson.
void ReadJson(JsonObjectReader& in, Status& value) {
  in.Field("enabled", value.enabled);
  in.Field("phase", value.phase);
  in.Field("currentVersion", value.current_version);
  in.Field("latestVersion", value.latest_version);
  in.Field("notes", value.notes);
  in.Field("pageUrl", value.page_url);
  in.Field("progress", value.progress);
  in.Field("message", value.message);
}

// The lifetime context descends from no caller's context; only Close cancels it. Until a manifest
// supplies a page of its own, `page_url` is the default page.
UpdateManager::UpdateManager(UpdateManagerOptions options)
    : options_(std::move(options)), lifetime_(WithCancel(Background())) {
  status_.enabled = !options_.manifest_url.empty();
  status_.phase = kIdle;
  status_.current_version = options_.current_version;
  status_.page_url = options_.default_page;
}

UpdateManager::~UpdateManager() { Close(); }

void UpdateManager::StartBackground() {
  std::lock_guard lock(mu_);
  // Does nothing without a manifest address, on a second call or after Close, so at most one
  // schedule thread is ever created.
  if (options_.manifest_url.empty() || started_ || closed_) return;
  started_ = true;
  schedule_ = std::jthread([this] { RunSchedule(); });
}

void UpdateManager::RunSchedule() {
  const Context& ctx = lifetime_.context;
  // A true result means the lifetime has ended, so Close need not sit out the delay.
  if (ctx.wait_for(options_.first_check_delay)) return;
  for (;;) {
    // Check only starts the operation thread, so the interval is not extended by the time the
    // check takes. If an operation is still running, this round is skipped.
    Check(false);
    if (ctx.wait_for(options_.check_interval)) return;
  }
}

Status UpdateManager::Snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::uint64_t UpdateManager::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

// `seen` comes from an earlier Version() call. A caller that reads the version before the snapshot
// misses nothing: a change in between already makes the two numbers differ.
bool UpdateManager::WaitForChange(std::uint64_t seen, const Context& ctx,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait(lock, ctx, [&] { return version_ != seen; },
                       SteadyDeadlineAfter(timeout));
}

// Needs `mu_` held. Fields may still be set after this call, as RunCheck does, because waiters
// cannot read the status until the lock is released.
void UpdateManager::PublishLocked() {
  ++version_;
  changed_.notify_all();
}

void UpdateManager::Log(std::string_view level, std::string_view event,
                        std::initializer_list<DiagField> fields) {
  // Called without `mu_` held throughout this class, so a slow sink does not block callers of
  // Snapshot.
  if (options_.diag) options_.diag(level, event, std::span<const DiagField>(fields.begin(), fields.size()));
}

// Starts `body` as the operation task. The previous operation has already cleared busy
// and is at most finishing its logging: it is handed to the caller to join outside the lock.
void UpdateManager::StartOperationLocked(std::function<void()> body, std::jthread& previous) {
  previous = std::move(operation_);
  operation_ = std::jthread(std::move(body));
}

void UpdateManager::Check(bool interactive) {
  // Declared before the lock so that it is destroyed after it: the old thread is joined once `mu_`
  // is free. Swapping the two lines would join under the lock.
  std::jthread previous;
  std::lock_guard lock(mu_);
  if (options_.manifest_url.empty() || busy_ || closed_) return;
  busy_ = true;
  // A scheduled check leaves the visible status alone until it has a result; only one asked for by
  // the user shows progress.
  if (interactive) {
    status_.phase = kChecking;
    status_.message = "正在检查更新…";
    status_.progress = 0;
    PublishLocked();
  }
  StartOperationLocked([this, interactive] { RunCheck(interactive); }, previous);
}

void UpdateManager::RunCheck(bool interactive) {
  // Runs without the lock, so status calls go on working during the network request. No other
  // operation can start meanwhile, because `busy_` is still set.
  Result<CheckResult> result = updater::Check(lifetime_.context, options_.client,
                                              options_.manifest_url, options_.current_version);
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    PublishLocked();
    // After Close the result is dropped, but `busy_` has already been cleared and waiters woken.
    if (lifetime_.context.is_done()) return;
    if (!result) {
      // A failed scheduled check is only logged. Either way `pending_` is kept, so an offer found
      // earlier can still be installed.
      if (interactive) {
        status_.phase = kError;
        status_.message = result.error().text();
      }
    } else {
      if (!result->manifest.page_url.empty()) status_.page_url = result->manifest.page_url;
      status_.latest_version = result->manifest.version;
      status_.progress = 0;
      if (result->available) {
        // Set under the same lock as `latest_version`, so the version Apply passes on belongs to
        // this asset.
        pending_ = result->asset;
        status_.phase = kAvailable;
        status_.notes = result->manifest.notes;
        status_.message.clear();
      } else {
        // Nothing to install any more: a pending offer from an earlier check (a release
        // since withdrawn) is not shown as available either.
        pending_.reset();
        status_.notes.clear();
        status_.phase = interactive ? kUpToDate : kIdle;
        status_.message =
            interactive ? "当前已是最新版本（" + options_.current_version + "）" : std::string();
      }
    }
  }
  if (!result) {
    Log("WARN", "update_check_failed", {{"error", result.error().text()}});
  } else if (result->available) {
    Log("INFO", "update_available",
        {{"current", options_.current_version}, {"latest", result->manifest.version}});
  }
}

Result<void> UpdateManager::Apply() {
  std::jthread previous;
  std::lock_guard lock(mu_);
  if (options_.manifest_url.empty()) return Error("当前版本未配置更新源");
  if (busy_) return Error("正在检查或安装更新，请稍候");
  if (closed_) return CanceledError();
  // The error phase is accepted as well, so a failed download can be tried again without a new
  // check, as long as an offer is pending.
  if ((status_.phase != kAvailable && status_.phase != kError) || !pending_) {
    return Error("当前没有可安装的新版本，请先检查更新");
  }
  busy_ = true;
  status_.phase = kDownloading;
  status_.progress = 0;
  status_.message = "正在下载更新包…";
  PublishLocked();
  StartOperationLocked(
      [this, asset = *pending_, version = status_.latest_version] { RunInstall(asset, version); },
      previous);
  return Ok();
}

void UpdateManager::RunInstall(Asset asset, std::string version) {
  Log("INFO", "update_download_started", {{"version", version}});
  const ProgressFn progress = [this](int percent) {
    std::lock_guard lock(mu_);
    // Repeated values are dropped, so waiters wake once per changed percentage and not once per
    // progress call.
    if (status_.progress == percent) return;
    status_.progress = percent;
    PublishLocked();
  };
  // The staged directory is handed over only on success. On failure `pending_` stays set, which is
  // what makes another Apply possible.
  Result<std::string> stage =
      DownloadAndStage(lifetime_.context, options_.client, progress, options_.manifest_url,
                       asset.url, asset.sha256, asset.size, options_.cache_dir);
  if (!stage) {
    Log("WARN", "update_download_failed", {{"version", version}, {"error", stage.error().text()}});
    std::lock_guard lock(mu_);
    busy_ = false;
    status_.phase = kError;
    status_.progress = 0;
    status_.message = stage.error().text();
    PublishLocked();
    return;
  }
  {
    std::lock_guard lock(mu_);
    status_.phase = kApplying;
    status_.progress = 100;
    status_.message = "校验通过，正在安装更新并重启…";
    PublishLocked();
  }
  // A configured `apply` function takes the place of the platform's launcher. It runs on the
  // operation thread, so it must not call Close, which would make that thread join itself.
  Result<void> applied = options_.apply ? options_.apply(*stage) : LaunchApply(options_.client, *stage);
  if (!applied) {
    // The script never started: the staged copy would only fill the cache.
    std::error_code ignored;
    std::filesystem::remove_all(*stage, ignored);
    Log("ERROR", "update_apply_failed", {{"version", version}, {"error", applied.error().text()}});
    std::lock_guard lock(mu_);
    busy_ = false;
    status_.phase = kError;
    status_.message = applied.error().text();
    PublishLocked();
    return;
  }
  Log("INFO", "update_applying", {{"version", version}});
  quit_.close();  // busy stays set: the App is about to exit
}

void UpdateManager::Close() {
  // Cancelling comes before joining: the thread bodies take no stop token, so this context is what
  // ends their waits and transfers.
  lifetime_.cancel();
  // Declared outside the locked block so that both are joined on return, after `mu_` is released.
  // A running operation needs that lock to finish, and joining while holding it would deadlock. A
  // second Close finds both threads already moved out and joins nothing.
  std::jthread schedule;
  std::jthread operation;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    schedule = std::move(schedule_);
    operation = std::move(operation_);
  }
}

}  // namespace tovix::updater
