// Host-internal: the state of one served stream shared by the session server, the access
// exchange and the channel handlers. Owned by the session server's task for the stream;
// the queues, the wake-up, the slots and the task group are thread-safe on their own.
#pragma once

#include <memory>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/event.h"
#include "base/semaphore.h"
#include "base/task_group.h"
#include "host/host.h"
#include "ssh/connection.h"

namespace tovix::host {

// A setting's duration, or its default when it is not positive.
inline std::chrono::nanoseconds orDefault(std::chrono::nanoseconds value,
                                          std::chrono::nanoseconds fallback) {
  return value > std::chrono::nanoseconds::zero() ? value : fallback;
}

struct Session {
  std::shared_ptr<ssh::Connection> connection;
  Context ctx;
  CancelFunc cancel;
  std::uint64_t generation = 0;
  // Filled by the pump tasks; `wake` is notified after every push and when a queue closes.
  BoundedQueue<std::unique_ptr<ssh::NewChannel>> channels{1};
  BoundedQueue<std::unique_ptr<ssh::Request>> requests{1};
  Event wake;
  Semaphore terminal_slots{1};
  Semaphore replay_slots{1};
  Semaphore job_slots{kJobSlots};
  TaskGroup handlers;  // tasks of this session that `serve` waits for before it returns

  // The pump tasks: move the connection's channels and global requests into the queues
  // until the connection ends, then close them.
  void pumpChannels();
  void pumpRequests();
};

}  // namespace tovix::host
