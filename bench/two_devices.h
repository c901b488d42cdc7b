// Two devices in one benchmark process: a host (its own key and archive, the platform's
// runner, permission "all", listening on the LAN) whose threads live in one network
// namespace, and a controller (its own key and archive, the connection manager) in another.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity/log.h"
#include "controller/manager.h"
#include "crypto/ed25519.h"
#include "host/host.h"

namespace tovix::bench {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sorts its own copy, so the caller's order is kept. An even count averages the two middle values:
// 4, 1, 3, 2 gives 2.5. An empty list gives 0.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Moves the calling thread into the named namespace; threads it starts later stay there.
inline bool EnterNamespace(const std::string& name) {
  const std::string path = "/var/run/netns/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns with CLONE_NEWNET moves only the calling thread; threads that are already running stay
  // where they were. The descriptor is not needed afterwards, as the thread itself keeps the
  // namespace in use.
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// Runs fn on a separate thread inside the namespace and blocks until it returns, so the caller's
// own namespace is unchanged and fn may capture the caller's locals by reference. Threads that fn
// starts inherit the namespace and remain in it after the helper thread is gone. An exception from
// fn is rethrown here by get().
template <typename Fn>
auto InNamespace(const std::string& name, Fn fn) {
  // The async policy is required: a deferred call would run on the caller's thread inside get()
  // and move that thread into the namespace.
  return std::async(std::launch::async,
                    [name, fn = std::move(fn)]() mutable {
                      if (!EnterNamespace(name)) {
                        std::fprintf(stderr, "cannot enter network namespace %s\n", name.c_str());
                        std::abort();
                      }
                      return fn();
                    })
      .get();
}

// Polls about once a millisecond. The check after the deadline catches a condition that came true
// during the last sleep, and means that ready runs at least once even with a zero limit.
template <typename Predicate>
bool WaitFor(Predicate ready, std::chrono::milliseconds limit = 20s) {
  const auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return ready();
}

struct Device {
  std::filesystem::path dir;
  crypto::Ed25519PrivateKey key{};
  activity::Log log;
};

// Generates a new key on each call, even when dir already exists, while the archive is opened at
// the same "records" path. A log that cannot be opened gives nullopt; a directory that cannot be
// created throws.
inline std::optional<Device> MakeDevice(const std::filesystem::path& dir) {
  Device device;
  device.dir = dir;
  std::filesystem::create_directories(dir);
  device.key = crypto::Ed25519Generate();
  Result<activity::Log> log = activity::Log::Open((dir / "records").string());
  if (!log) {
    std::fprintf(stderr, "archive %s: %s\n", dir.c_str(), log.error().text().c_str());
    return std::nullopt;
  }
  device.log = *log;
  return device;
}

// The host and the controller's manager, connected on the LAN.
struct TwoDevices {
  Device host_device;
  Device controller_device;
  std::unique_ptr<host::Host> host;
  std::unique_ptr<controller::Manager> manager;

  // Call from a thread inside the controller's namespace.
  static std::unique_ptr<TwoDevices> Start(const std::string& host_ns,
                                           const std::filesystem::path& work) {
    // Each failure below returns null, and the partly filled object is then cleaned up by its
    // destructor.
    auto devices = std::make_unique<TwoDevices>();
    std::optional<Device> host_device = MakeDevice(work / "host");
    std::optional<Device> controller_device = MakeDevice(work / "controller");
    if (!host_device || !controller_device) return nullptr;
    devices->host_device = *host_device;
    devices->controller_device = *controller_device;
    // The host is created inside the namespace so that the threads it starts belong there. It is
    // also configured and put on the LAN before the pointer is handed back.
    devices->host = InNamespace(host_ns, [&]() -> std::unique_ptr<host::Host> {
      Result<std::unique_ptr<host::Host>> made =
          host::Host::New(host_device->key, host::ProcessRunner(), host_device->log, {},
                          host::HostOptions{.home = work.string()});
      if (!made) return nullptr;
      if (!(*made)->ConfigurePermission("all", "", nullptr)) return nullptr;
      (*made)->SetLAN();
      return std::move(*made);
    });
    if (!devices->host) return nullptr;
    // Built on the calling thread, not through InNamespace, which is why the caller has to be in
    // the controller's namespace already.
    devices->manager = std::make_unique<controller::Manager>(
        tunnel::Client{}, controller_device->log, nullptr,
        controller::LocalIdentity{
            crypto::Bytes(controller_device->key.begin(), controller_device->key.end()),
            "bench-controller"});
    return devices;
  }

  // A fresh LAN session (the previous one disconnected first).
  bool Connect() {
    manager->Disconnect();
    // The address and code are both needed by ConnectLAN below, so being in the available phase is
    // not enough while either is still empty.
    if (!WaitFor([&] {
          const host::Status status = host->Snapshot();
          return status.phase == host::kPhaseAvailable && !status.code.empty() &&
                 !status.address.empty();
        })) {
      std::fprintf(stderr, "host not ready: %s\n", host->Snapshot().detail.c_str());
      return false;
    }
    const host::Status status = host->Snapshot();
    // Success here only means that the attempt has begun; the outcome is read from the manager's
    // phase below.
    if (Result<controller::Status> begun = manager->ConnectLAN(status.address, host->ID(), status.code);
        !begun) {
      std::fprintf(stderr, "connect: %s\n", begun.error().text().c_str());
      return false;
    }
    // Waits up to 30 s for the phase to leave connecting, then insists on connected, so a timeout
    // and an attempt that ended in another phase both count as failure.
    if (!WaitFor([&] { return manager->Snapshot().phase != controller::kPhaseConnecting; }, 30s) ||
        manager->Snapshot().phase != controller::kPhaseConnected) {
      std::fprintf(stderr, "not connected: %s\n", manager->Snapshot().message.c_str());
      return false;
    }
    return true;
  }

  // The controller side goes first, so the session is ended while the host is still running. The
  // manager is null when Start gave up early, hence the check.
  ~TwoDevices() {
    if (manager) manager->Disconnect();
    manager.reset();
    host.reset();
  }
};

}  // namespace tovix::bench
