// What the device needs of its update manager: a status snapshot for the state, checks,
// installation, the quit signal that tells the window to close the App for the installer,
// and closing. The manager itself lives elsewhere and is handed to the device at start;
// without one the device behaves as a build with no update source.
//
// Locks: the device calls Snapshot while holding its own mutex (device mutex first, the
// manager's lock last); Check, Apply, Close and the change wait are called without the
// device mutex (the wait from a task of the device's own). An
// implementation never calls back into the device while holding its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/signal.h"
#include "updater/status.h"

namespace tovix::desktop {

class DiagLogger;

inline constexpr std::string_view kUpdatePhaseIdle = "idle";
inline constexpr std::string_view kNoUpdateSource = "当前版本未配置更新源";

// The "update" member of the device state.
using UpdateStatus = updater::Status;

class Updates {
 public:
  virtual ~Updates() = default;
  // Starts the background checks; `log` receives the update events.
  virtual void Start(std::shared_ptr<DiagLogger> log) = 0;
  virtual UpdateStatus Snapshot() const = 0;
  // Starts a check and returns at once.
  virtual void Check(bool interactive) = 0;
  // Starts an installation or says why not.
  virtual Result<void> Apply() = 0;
  // Fires once when an installation is handed over and the App should exit.
  virtual const Signal& QuitSignal() const = 0;
  // Cancels the background work and any request in flight.
  virtual void Close() = 0;
  // A counter that moves whenever Snapshot would differ, and a wait until it is above
  // `since`: the version then, or the current one when `ctx` ends first.
  virtual std::uint64_t Version() const = 0;
  virtual std::uint64_t WaitChange(const Context& ctx, std::uint64_t since) const = 0;
};

}  // namespace tovix::desktop
