/*
 * Brings the App up in a fixed order and takes it down in reverse. Run gets the instance lock and
 * the device through start, serves local control connections on a thread of its own, then gives
 * the calling thread either to the window or to the wait for a stop signal beside a Console.
 * Command line settings are applied once the server thread exists, and a refused one is printed
 * without ending the App. Both endings stop and join the server before the device it calls is
 * closed.
 */
#include "app.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/scope_exit.h"
#include "console.h"
#include "desktop/device.h"
#include "host/runner.h"
#include "instance_lock.h"
#include "local/pipe.h"
#include "local/server.h"
#include "services.h"
#include "tovix/build_settings.h"

namespace tovix::app {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::shared_ptr<UpdateService> makeUpdates(const std::string& data_dir) {
  updater::UpdateManagerOptions options;
  options.manifest_url = std::string(build::kUpdateManifest);
  options.current_version = std::string(build::kVersion);
  options.default_page = std::string(build::kDownloadPage);
  options.cache_dir = data_dir + "/updates";
  return std::make_shared<UpdateService>(std::move(options));
}

// Applies the settings named on the command line, as the window's controls would.
Result<void> applyFlags(desktop::Device& device, const Options& options) {
  // The steps stop at the first refusal and leave the settings already made in place. Permission
  // is set before access is opened, and connecting comes last, after mode and relay. An empty
  // string means the option was not given; relay and allow are optionals, so --no-allow still
  // reaches Allow(false).
  if (!options.mode.empty()) {
    if (Result<void> set = device.SetMode(options.mode); !set) return set;
  }
  if (options.relay) {
    if (Result<void> set = device.SetRelay(*options.relay); !set) return set;
  }
  if (!options.permission.empty()) {
    Result<void> set = device.SetPermission(options.permission, options.workspace);
    if (!set) return set;
  }
  if (options.allow) {
    if (Result<void> set = device.Allow(*options.allow); !set) return set;
  }
  if (!options.connect_id.empty()) {
    Result<controller::Status> started = device.connect(options.connect_id, "", options.address,
                                                        options.connect_relay, options.code);
    if (!started) return started.error();
  }
  return Ok();
}

// Waits for SIGINT or SIGTERM (blocked in every thread), or for the update's quit signal.
void waitForStop(const Signal& quit) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // sigtimedwait returns the signal's number, or -1 when the 200 ms tick runs out, so a closed
  // quit signal is noticed within about one tick.
  const timespec tick{.tv_sec = 0, .tv_nsec = 200'000'000};
  while (!quit.closed()) {
    if (::sigtimedwait(&stop, nullptr, &tick) > 0) return;
  }
}

}  // namespace

// An empty variable counts as unset. With only HOME=/home/u the result is /home/u/.config/tovix; a
// missing HOME is an error only when both earlier variables are empty.
Result<std::string> DataDir() {
  std::string base = env("LOCALAPPDATA");
  if (base.empty()) base = env("XDG_CONFIG_HOME");
  if (base.empty()) {
    const std::string home = env("HOME");
    if (home.empty()) return Error("无法确定用户配置目录：HOME 未设置");
    base = home + "/.config";
  }
  return base + "/tovix";
}

namespace {

// What the App holds while it runs, in the order it is taken; the device is closed before
// the lock is released.
struct Held {
  InstanceLock lock;
  std::unique_ptr<desktop::Device> device;
};

Result<Held> takeAndStart(const Options& options) {
  Result<std::string> runtime = local::RuntimeDir();
  if (!runtime) return runtime.error();
  // Locked before the data directory is used, so a second instance returns here without starting a
  // device on the same data. Later error returns release the lock through its destructor.
  Result<InstanceLock> lock = InstanceLock::Take(*runtime);
  if (!lock) return lock.error();

  Result<std::string> dir =
      options.data_dir.empty() ? DataDir() : Result<std::string>(options.data_dir);
  if (!dir) return dir.error();
  std::shared_ptr<UpdateService> updates = makeUpdates(*dir);
  desktop::DeviceOptions device_options;
  device_options.updates = updates;
  Result<std::unique_ptr<desktop::Device>> made = desktop::Device::New(
      *dir, host::ProcessRunner(), tunnel::Client{}, std::move(device_options));
  if (!made) return made.error();
  return Held{.lock = std::move(*lock), .device = std::move(*made)};
}

// Takes the lock and starts the device, on another thread while `prepare` runs.
Result<Held> start(const Options& options, const std::function<void()>& prepare) {
  if (!prepare) return takeAndStart(options);
  // Written by the starting thread and read only after the inner block ends, where the jthread's
  // destructor joins that thread.
  std::optional<Result<Held>> held;
  {
    std::jthread starting([&] { held.emplace(takeAndStart(options)); });
    prepare();
  }
  return std::move(*held);
}

}  // namespace

Result<void> Run(const Options& options, std::FILE* out, const FrontEnd& window) {
  Result<Held> held = start(options, window.prepare);
  if (!held) return held.error();
  std::unique_ptr<desktop::Device>& device = held->device;
  // Also covers the early return when listening fails. Declared after held, it runs before held is
  // destroyed and the lock released.
  ScopeExit close_device([&device] { device->Close(); });

  Result<std::unique_ptr<local::Listener>> listener = local::ListenLocal();
  if (!listener) return listener.error();
  ManagerJobService jobs(device->Peer());
  const CancelableContext serving = WithCancel(Background());
  // Agents' control actions go to the device model; a change waits for this console's user.
  const local::LocalControl control = [&device](const Context& ctx, const JsonRaw& raw) {
    return device->AgentControl(ctx, raw.text());
  };
  std::jthread server([&] { local::ServeJobs(serving.context, **listener, jobs, control); });

  if (window.run) {
    Result<void> applied = applyFlags(*device, options);
    if (!applied) std::fprintf(out, "tovix: %s\n", applied.error().text().c_str());
    Result<void> ran = window.run(*device);
    // The server thread borrows the listener, jobs, control and device, so it must be joined
    // before they go away; cancelling and closing come first to end its serving.
    serving.cancel();
    (*listener)->Close();
    server.join();
    return ran;  // the device closes, then the lock is released
  }

  const desktop::State state = device->State();
  std::fprintf(out, "tovix %s 已启动（无窗口）\n本设备 ID：%s\n数据目录：%s\n", state.version.c_str(),
               state.id.c_str(), device->Dir().c_str());
  std::fflush(out);
  // Created after the banner, so its threads cannot print ahead of it, and before the flags, so
  // its follower is already watching when they change the device.
  Console console(*device, out, STDIN_FILENO, ::isatty(STDIN_FILENO) == 1);
  Result<void> applied = applyFlags(*device, options);
  if (!applied) std::fprintf(out, "tovix: %s\n", applied.error().text().c_str());

  waitForStop(device->UpdateQuitCh());
  std::fputs("tovix: 正在退出…\n", out);
  std::fflush(out);
  console.Stop();
  serving.cancel();
  (*listener)->Close();
  server.join();
  return Ok();  // the device closes, then the lock is released
}

}  // namespace tovix::app
