// Context: cancellation and deadlines for tasks, in the shape of Go's context package.
//
// A Context is a cheap handle (a shared pointer) passed by value. It becomes done once,
// when it is cancelled, when its deadline passes, or when its parent becomes done; after
// that err() tells why. Contexts form a tree: cancelling a parent cancels every child,
// and a child's deadline is never later than its parent's.
//
// Deadlines fire without polling: one process-wide timer thread (started on first use)
// keeps the pending deadlines in an ordered map and cancels each context when its time
// comes. A context that is cancelled or dropped earlier removes its entry, so thousands of
// short-lived contexts cost one map node each while pending. Deadlines use the steady
// clock.
//
// on_done callbacks are how blocking I/O is cancelled: a callback closes or shuts down the
// handle a task is blocked on (on Linux, close() alone does not wake a thread blocked in
// read() on a socket: shut it down; a pipe reader wakes when the writing end closes). Callbacks run exactly once, outside every lock of the
// context, on the thread that cancels (or the timer thread for deadlines, or the thread
// that registers on an already done context). They must be quick and must not throw:
// close a handle, notify a waiter, nothing that blocks.
//
// A parent keeps no strong reference to its children: a child that nobody holds any more
// is released and leaves its parent's list, whether or not it was cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace tovix {

class Signal;
struct CancelableContext;

namespace detail {
class ContextState;
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The registration of an on_done callback. Destroying it (or calling reset) unregisters
  // the callback: afterwards the callback never runs and is not running, unless reset is
  // called from inside the callback itself. Move-only.
  class [[nodiscard]] Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

    // Unregisters now (see above). Safe to call more than once.
    void reset();

   private:
    friend class detail::ContextState;
    Registration(std::shared_ptr<detail::ContextState> state, std::uint64_t id);

    std::shared_ptr<detail::ContextState> state_;
    std::uint64_t id_ = 0;
  };

  // The background context: never done, no deadline.
  Context();

  // True once the context is done.
  bool is_done() const;
  // A signal that closes when the context becomes done. It lives as long as any handle of
  // this context: keep the Context while using it.
  const Signal& done() const;
  // Nothing while the context is live; after that CanceledError() or
  // DeadlineExceededError() (the parent's error when the parent ended it).
  std::optional<Error> err() const;
  // The effective deadline, if any.
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context is done.
  void wait() const;
  // Blocks until the context is done or the time passes; true when done.
  bool wait_for(Clock::duration timeout) const;
  bool wait_until(Clock::time_point when) const;

  // Runs `callback` once when the context becomes done; at once, on this thread, when it
  // already is. The background context never becomes done: its registrations keep nothing.
  Registration on_done(std::function<void()> callback) const;

 private:
  friend class CancelFunc;
  friend CancelableContext WithCancel(const Context& parent);
  friend CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline);

  explicit Context(std::shared_ptr<detail::ContextState> state);

  std::shared_ptr<detail::ContextState> state_;
};

// Cancels its context with CanceledError(). Idempotent; has no effect once the context is
// done. Copyable, callable from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend CancelableContext WithCancel(const Context& parent);
  friend CancelableContext WithDeadline(const Context& parent, Context::Clock::time_point deadline);

  explicit CancelFunc(std::shared_ptr<detail::ContextState> state);

  std::shared_ptr<detail::ContextState> state_;
};

// A derived context and the function that cancels it:
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(5));
struct CancelableContext {
  Context context;
  CancelFunc cancel;
};

// The root of every context tree (same as a default-constructed Context).
Context Background();

// A child that is done when cancelled or when `parent` is done.
CancelableContext WithCancel(const Context& parent);

// A child that is also done at `deadline` (DeadlineExceededError()). When the parent's
// deadline is earlier, the child keeps the parent's. A deadline already past gives a
// context that is done at once.
CancelableContext WithDeadline(const Context& parent, Context::Clock::time_point deadline);

// WithDeadline(parent, now + timeout). Very long timeouts saturate instead of overflowing.
CancelableContext WithTimeout(const Context& parent, Context::Clock::duration timeout);

// now + timeout on the steady clock, saturating at the largest representable time.
Context::Clock::time_point SteadyDeadlineAfter(Context::Clock::duration timeout);

}  // namespace tovix
