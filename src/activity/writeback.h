// Flushes the archive's growing logs to storage while they grow, so that the flush when a
// record finishes (which lies on the way to the job's result) finds little left to do: the
// cost of a flush grows with the data written since the last one, and a large log flushed
// only at its end held the result back by a good part of a second. A flush can wait a long
// time (for the file system's journal, or a busy device), and a thread that archives a
// job's output must not, so a worker thread of its own flushes.
//
// These flushes promise nothing: the record's finish still flushes its logs on their own
// descriptors, and that flush alone makes them durable and reports their errors. The worker
// flushes a description of its own (see reopenFile), so its flush never takes an error
// away from the finish's. Each flush covers the whole file as it then is, so a request
// dropped because the queue is full loses nothing that a later one does not cover.
//
// Threads: Request may be called from any thread. The worker starts with the first request
// and ends with the object (the destructor drops the waiting requests and waits for the one
// running). Ownership: each request holds its own descriptor of the file, so the caller
// may close its own at any time. Memory: at most kPending requests wait.
#pragma once

#include <cstddef>
#include <mutex>
#include <thread>

#include "base/bounded_queue.h"
#include "base/change_counter.h"
#include "base/context.h"
#include "base/unique_fd.h"

namespace tovix::activity {

class Writeback {
 public:
  static constexpr std::size_t kPending = 16;

  Writeback() = default;
  ~Writeback();
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;

  // Asks for the file open as `fd` to be flushed to storage soon. Never waits for the
  // device.
  void Request(int fd);

  // Counts the requests carried out (the worker's progress, for tests).
  const ChangeCounter& Done() const { return done_; }

 private:
  void run();

  BoundedQueue<UniqueFd> queue_{kPending};
  CancelableContext stop_ = WithCancel(Background());
  ChangeCounter done_;
  std::once_flag started_;
  std::jthread worker_;  // last: joined before the members above go
};

}  // namespace tovix::activity
