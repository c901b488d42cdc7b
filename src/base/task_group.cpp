/*
 * Runs each task on its own thread and keeps that thread with a shared flag, set once the task has
 * returned; spawn() uses the flag to drop ended threads, and join() empties the list.
 */
#include "base/task_group.h"

#include <utility>

namespace tovix {

TaskGroup::TaskGroup(const Context& parent) : ctx_(WithCancel(parent)) {}

TaskGroup::~TaskGroup() {
  join();
}

void TaskGroup::spawn(std::function<void(const Context&)> task) {
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(mu_);
  reapLocked();
  tasks_.push_back(Task{
      .thread = std::jthread([task = std::move(task), ctx = ctx_.context, returned] {
        task(ctx);
        returned->store(true);
      }),
      .returned = returned});
}

void TaskGroup::spawn(std::function<void()> task) {
  // The wrapper takes a Context, so this call picks the other overload and not itself.
  spawn([task = std::move(task)](const Context&) { task(); });
}

void TaskGroup::cancel() {
  ctx_.cancel();
}

void TaskGroup::join() {
  for (;;) {
    // Moving the list out lets the joining run without the mutex, so a running task can still call
    // spawn(); the next round picks up what it added.
    std::vector<Task> tasks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tasks_.empty()) return;
      tasks.swap(tasks_);
    }
    for (Task& task : tasks) task.thread.join();
  }
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->returned->load()) {
      it->thread.join();  // it has nothing left to do but return
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tovix
