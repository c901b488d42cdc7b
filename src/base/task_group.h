// TaskGroup: tasks (std::jthread) started together, cancelled together, joined together.
//
// Every task runs with the group's context, a child of the parent given at construction:
// cancel() cancels it (and so asks every task to stop; how a task stops is its own affair,
// usually an on_done callback that closes what it is blocked on). join() waits for every
// task started so far, including those started while it waits. spawn() first joins tasks
// that have already returned, so a long-lived group holds only live threads.
//
// Threads: every method may be called from any thread, except that join() and the
// destructor must never run on one of the group's own tasks (a thread cannot join itself).
// The destructor joins and does not cancel: an owner whose tasks end only when told calls
// cancel() (or ends what they wait on) first. Locks: one internal mutex, held briefly and
// never while a task runs or while joining one that has not returned.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace tovix {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a thread of its own with the group's context.
  void spawn(std::function<void(const Context&)> task);
  // The same for a task that needs no context.
  void spawn(std::function<void()> task);

  // Cancels the group's context. Idempotent.
  void cancel();
  // Waits for every task started so far (and for those they start meanwhile).
  void join();

  // The group's context, done once cancel() was called or the parent is done.
  const Context& context() const { return ctx_.context; }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> returned;
  };
  void reapLocked();

  const CancelableContext ctx_;
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace tovix
