// The App program's start and end: the single-instance lock, the data directory, the
// device model, the local control socket and its server, and the headless console, taken
// down in the reverse order when the user stops the App (SIGINT, SIGTERM) or an update
// asks it to exit.
#pragma once

#include <cstdio>

#include "base/result.h"
#include "options.h"

namespace tovix::app {

// The data directory: $LOCALAPPDATA when set, else $XDG_CONFIG_HOME or ~/.config, then
// "tovix".
Result<std::string> DataDir();

// Runs the App until it is told to stop; SIGINT and SIGTERM must be blocked in every thread
// (the caller blocks them before any thread starts). The error is what kept it from
// starting.
Result<void> Run(const Options& options, std::FILE* out);

}  // namespace tovix::app
