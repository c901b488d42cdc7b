#include "base/deadline_timer.h"

#include <thread>

namespace tovix::detail {

DeadlineTimer& DeadlineTimer::Instance() {
  // Never destroyed: contexts may still be released while static objects are torn down.
  static DeadlineTimer* const timer = new DeadlineTimer();
  return *timer;
}

DeadlineTimer::Key DeadlineTimer::Schedule(Clock::time_point when, std::function<void()> fire) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!started_) {
    std::thread([this] { Run(); }).detach();
    started_ = true;
  }
  Key key{when, next_id_++};
  auto it = pending_.emplace(key, std::move(fire)).first;
  if (it == pending_.begin()) wake_.notify_one();
  return key;
}

void DeadlineTimer::Cancel(const Key& key) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(key);
}

void DeadlineTimer::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (pending_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = pending_.begin();
    // A copy: the entry may be cancelled (erased) while this thread waits.
    const Clock::time_point when = first->first.first;
    if (Clock::now() < when) {
      wake_.wait_until(lock, when);
      continue;
    }
    std::function<void()> fire = std::move(first->second);
    pending_.erase(first);
    lock.unlock();
    fire();
    fire = nullptr;
    lock.lock();
  }
}

}  // namespace tovix::detail
