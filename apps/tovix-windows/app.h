// The App program's start and end: the single-instance lock, the data directory, the
// device model, the local control socket and its server, and the headless console, taken
// down in the reverse order when the user stops the App (SIGINT, SIGTERM) or an update
// asks it to exit.
#pragma once

#include <cstdio>
#include <functional>

#include "base/result.h"
#include "options.h"

namespace tovix::desktop {
class Device;
}

namespace tovix::app {

// A window that replaces the headless console.
struct FrontEnd {
  // Runs on the calling thread while the instance lock, the data directory and the device
  // are taken and started on another one (the window toolkit's own start); may be empty.
  std::function<void()> prepare;
  // Runs on the calling thread until the user closes the window (or the App is told to
  // stop).
  std::function<Result<void>(desktop::Device& device)> run;
};

// The data directory: $LOCALAPPDATA when set, else $XDG_CONFIG_HOME or ~/.config, then
// "tovix".
Result<std::string> DataDir();

// Runs the App until it is told to stop; SIGINT and SIGTERM must be blocked in every thread
// (the caller blocks them before any thread starts). The error is what kept it from
// starting. With `window.run`, the window runs in place of the console and the App ends
// when it returns.
Result<void> Run(const Options& options, std::FILE* out, const FrontEnd& window = {});

}  // namespace tovix::app
