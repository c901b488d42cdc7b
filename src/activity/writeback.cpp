/*
 * Passes reopened descriptors from Request through a bounded queue to one worker thread that
 * flushes them.
 */
#include "activity/writeback.h"

#include "activity/files.h"
#include "base/thread_name.h"

namespace tovix::activity {

Writeback::~Writeback() {
  // Ends the worker's wait in pop; run takes no stop token, so without this the jthread join would
  // hang.
  stop_.cancel();
}

void Writeback::Request(int fd) {
  Result<UniqueFd> own = reopenFile(fd);
  if (!own) return;
  std::call_once(started_, [this] { worker_ = std::jthread([this] { run(); }); });
  (void)queue_.try_push(std::move(*own));
}

void Writeback::run() {
  NameThisThread("log-writeback");
  while (std::optional<UniqueFd> file = queue_.pop(stop_.context)) {
    flushEarly(file->get());
    file->reset();
    done_.Bump();
  }
}

}  // namespace tovix::activity
