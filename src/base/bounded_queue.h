// BoundedQueue<T>: a Go channel for one element type, between threads.
//
// capacity > 0: a buffered queue; push blocks while `capacity` items wait.
// capacity == 0: an unbuffered handoff; push blocks until a pop takes the item (and
// try_push succeeds only when a pop is already waiting).
//
// close() ends the queue: pushes fail with QueueClosedError(), pops drain what is left and
// then return nothing. Blocking operations also end when their Context is done; a context
// that is already done makes them fail at once, even when they could complete.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context_condition.h"
#include "base/result.h"

namespace tovix {

// Tag of QueueClosedError().
extern const ErrorTag kQueueClosed;
// "queue closed", tagged kQueueClosed.
Error QueueClosedError();

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds `value`, blocking while the queue is full (unbuffered: until a pop takes it).
  // Fails with QueueClosedError() once closed, or with ctx's error.
  Result<void> push(const Context& ctx, T value) {
    std::unique_lock<std::mutex> lock(mu_);
    if (auto err = ctx.err()) return *std::move(err);
    if (closed_) return QueueClosedError();
    if (capacity_ == 0) return handoff(lock, ctx, std::move(value));
    cond_.wait(lock, ctx, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return QueueClosedError();
    if (items_.size() >= capacity_) return ctx.err().value_or(CanceledError());
    items_.push_back(std::move(value));
    cond_.notify_all();
    return Ok();
  }

  // Adds `value` only if that needs no waiting: false when full, closed, or (unbuffered)
  // when no pop is waiting.
  bool try_push(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (receivers_.empty()) return false;
      deliver(std::move(value));
      return true;
    }
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cond_.notify_all();
    return true;
  }

  // Takes the oldest item, blocking while there is none. Nothing once the queue is closed
  // and drained, or when ctx is done (ctx.err() tells these apart).
  std::optional<T> pop(const Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    if (ctx.is_done()) return std::nullopt;
    if (capacity_ == 0) return receive(lock, ctx);
    cond_.wait(lock, ctx, [this] { return closed_ || !items_.empty(); });
    return take_item();
  }

  // Takes the oldest item (unbuffered: from a waiting push) without waiting.
  std::optional<T> try_pop() {
    std::lock_guard<std::mutex> lock(mu_);
    return take_item();
  }

  // Closes the queue and wakes every waiter. Idempotent.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cond_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // Items waiting in the buffer (unbuffered: pushes waiting for a pop).
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return capacity_ == 0 ? senders_.size() : items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // A push waiting in unbuffered mode; lives on the pushing thread's stack.
  struct Sender {
    T value;
    bool taken = false;
  };
  // A pop waiting in unbuffered mode; lives on the popping thread's stack.
  struct Receiver {
    std::optional<T> slot;
  };

  // Caller holds mu_.
  std::optional<T> take_item() {
    if (capacity_ == 0) {
      if (senders_.empty()) return std::nullopt;
      Sender* sender = senders_.front();
      senders_.pop_front();
      sender->taken = true;
      cond_.notify_all();
      return std::move(sender->value);
    }
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    cond_.notify_all();
    return item;
  }

  // Caller holds mu_; a receiver is waiting.
  void deliver(T value) {
    Receiver* receiver = receivers_.front();
    receivers_.pop_front();
    receiver->slot.emplace(std::move(value));
    cond_.notify_all();
  }

  Result<void> handoff(std::unique_lock<std::mutex>& lock, const Context& ctx, T value) {
    if (!receivers_.empty()) {
      deliver(std::move(value));
      return Ok();
    }
    Sender sender{std::move(value)};
    senders_.push_back(&sender);
    cond_.wait(lock, ctx, [&] { return sender.taken || closed_; });
    if (sender.taken) return Ok();
    senders_.erase(std::find(senders_.begin(), senders_.end(), &sender));
    if (closed_) return QueueClosedError();
    return ctx.err().value_or(CanceledError());
  }

  std::optional<T> receive(std::unique_lock<std::mutex>& lock, const Context& ctx) {
    if (std::optional<T> item = take_item()) return item;
    if (closed_) return std::nullopt;
    Receiver receiver;
    receivers_.push_back(&receiver);
    cond_.wait(lock, ctx, [&] { return receiver.slot.has_value() || closed_; });
    if (!receiver.slot) {
      receivers_.erase(std::find(receivers_.begin(), receivers_.end(), &receiver));
    }
    return std::move(receiver.slot);
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  ContextCondition cond_;
  bool closed_ = false;
  std::deque<T> items_;              // buffered mode
  std::deque<Sender*> senders_;      // unbuffered mode: pushes waiting for a pop
  std::deque<Receiver*> receivers_;  // unbuffered mode: pops waiting for a push
};

}  // namespace tovix
