// The host's change counter (the shared one in base), for the status snapshot and the
// approval queue.
#pragma once

#include "base/change_counter.h"

namespace tovix::host {

using Changes = ChangeCounter;

}  // namespace tovix::host
