// Starts writing the archive's growing logs to storage while they grow, so that the flush
// when a record finishes (which lies on the way to the job's result) finds little left to
// write. Starting writeback can wait a long time (for the file system's journal, or a busy
// device), and a thread that archives a job's output must not, so a worker thread of its
// own does it.
//
// Writeback promises nothing about durability: the record's finish still flushes its logs,
// and that flush alone makes them durable and reports their errors. Each request covers
// what is in the file when the worker takes it up, so a request dropped because the queue
// is full loses nothing that a later request for the same file does not cover.
//
// Threads: Request may be called from any thread. The worker starts with the first request
// and ends with the object (the destructor drops the waiting requests and waits for the one
// running). Ownership: each request holds its own duplicate of the file's descriptor, so the
// caller may close its own at any time. Memory: at most kPending requests wait.
#pragma once

#include <cstddef>
#include <cstdint>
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

  // Asks for the file open as `fd` to be written to storage soon. Never waits for the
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
