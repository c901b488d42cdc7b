#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/deadline_timer.h"
#include "base/signal.h"

namespace tovix {
namespace detail {

// The shared state behind Context handles, CancelFuncs and registrations.
class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  using Clock = Context::Clock;

  // `cancellable` is false only for the background context.
  explicit ContextState(bool cancellable) : cancellable_(cancellable) {}

  ~ContextState() {
    // The timer holds only a weak reference; forget the entry so it does not linger.
    if (timer_key_) DeadlineTimer::Instance().Cancel(*timer_key_);
    // parent_link_ (a member) unregisters from the parent when destroyed.
  }

  bool is_done() const { return done_.load(std::memory_order_acquire); }
  const Signal& done_signal() const { return done_signal_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  std::optional<Error> err() const {
    if (!is_done()) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

  // Links this new context below `parent`: the parent's end ends this one too.
  void LinkTo(const Context& parent, const std::shared_ptr<ContextState>& parent_state) {
    deadline_ = parent_state->deadline_;
    std::weak_ptr<ContextState> weak = weak_from_this();
    const ContextState* raw_parent = parent_state.get();
    Context::Registration link = parent.on_done([weak, raw_parent] {
      // The parent is alive while its callbacks run.
      if (auto self = weak.lock()) self->Cancel(raw_parent->err().value_or(CanceledError()));
    });
    // The parent may already have ended this context (at once, or from another thread);
    // then `link` is dropped here, outside mu_.
    std::lock_guard<std::mutex> lock(mu_);
    if (!done_.load(std::memory_order_relaxed)) parent_link_ = std::move(link);
  }

  // Sets an own deadline (earlier than any inherited one) and arms the timer for it.
  void SetDeadline(Clock::time_point when) {
    deadline_ = when;
    if (when <= Clock::now()) {
      Cancel(DeadlineExceededError());
      return;
    }
    std::weak_ptr<ContextState> weak = weak_from_this();
    // Under mu_ so that a Cancel racing with the timer sees the key.
    std::lock_guard<std::mutex> lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    timer_key_ = DeadlineTimer::Instance().Schedule(when, [weak] {
      if (auto self = weak.lock()) self->Cancel(DeadlineExceededError());
    });
  }

  void Cancel(Error reason) {
    std::optional<DeadlineTimer::Key> timer_key;
    Context::Registration parent_link;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!cancellable_ || done_.load(std::memory_order_relaxed)) return;
      err_ = std::move(reason);
      firing_thread_ = std::this_thread::get_id();
      timer_key.swap(timer_key_);
      parent_link = std::move(parent_link_);
      done_.store(true, std::memory_order_release);
    }
    if (timer_key) DeadlineTimer::Instance().Cancel(*timer_key);
    done_signal_.close();
    FireCallbacks();
    // Done for good: nothing more to hear from the parent (`parent_link` unregisters).
  }

  Context::Registration Register(std::function<void()> callback) {
    if (!cancellable_) return {};
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        std::uint64_t id = next_id_++;
        callbacks_.emplace(id, std::move(callback));
        return Context::Registration(shared_from_this(), id);
      }
    }
    callback();
    return {};
  }

  void Unregister(std::uint64_t id) {
    std::unique_lock<std::mutex> lock(mu_);
    if (callbacks_.erase(id) != 0) return;
    // Already taken for running: wait until it has finished, unless this is the callback
    // itself unregistering.
    if (running_id_ == id && firing_thread_ != std::this_thread::get_id()) {
      callback_finished_.wait(lock, [&] { return running_id_ != id; });
    }
  }

 private:
  // Runs the registered callbacks one at a time, in registration order, without mu_.
  void FireCallbacks() {
    for (;;) {
      std::function<void()> callback;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (callbacks_.empty()) return;
        auto first = callbacks_.begin();
        running_id_ = first->first;
        callback = std::move(first->second);
        callbacks_.erase(first);
      }
      callback();
      callback = nullptr;  // its captures are released before it counts as finished
      {
        std::lock_guard<std::mutex> lock(mu_);
        running_id_ = 0;
      }
      callback_finished_.notify_all();
    }
  }

  const bool cancellable_;
  std::optional<Clock::time_point> deadline_;  // set before the state is shared

  mutable std::mutex mu_;
  std::condition_variable callback_finished_;
  std::atomic<bool> done_{false};
  Error err_;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_id_ = 0;
  std::thread::id firing_thread_;
  std::optional<DeadlineTimer::Key> timer_key_;

  Signal done_signal_;
  // Declared last: destroyed first, while the rest of the state is intact.
  Context::Registration parent_link_;
};

namespace {

const std::shared_ptr<ContextState>& BackgroundState() {
  // Never destroyed, so a Context may be used during static destruction.
  static const auto* const state =
      new std::shared_ptr<ContextState>(std::make_shared<ContextState>(false));
  return *state;
}

}  // namespace
}  // namespace detail

// --- Registration ---

Context::Registration::Registration(std::shared_ptr<detail::ContextState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  reset();
}

void Context::Registration::reset() {
  if (state_ == nullptr) return;
  // Moved out first: unregistering may release the last reference to the state.
  std::shared_ptr<detail::ContextState> state = std::move(state_);
  state_ = nullptr;
  state->Unregister(id_);
  id_ = 0;
}

// --- Context ---

Context::Context() : state_(detail::BackgroundState()) {}

Context::Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

bool Context::is_done() const {
  return state_->is_done();
}

const Signal& Context::done() const {
  return state_->done_signal();
}

std::optional<Error> Context::err() const {
  return state_->err();
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return state_->deadline();
}

void Context::wait() const {
  done().wait();
}

bool Context::wait_for(Clock::duration timeout) const {
  return done().wait_for(timeout);
}

bool Context::wait_until(Clock::time_point when) const {
  return done().wait_until(when);
}

Context::Registration Context::on_done(std::function<void()> callback) const {
  return state_->Register(std::move(callback));
}

// --- CancelFunc ---

CancelFunc::CancelFunc(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

void CancelFunc::operator()() const {
  if (state_ != nullptr) state_->Cancel(CanceledError());
}

// --- Constructors ---

Context Background() {
  return Context();
}

CancelableContext WithCancel(const Context& parent) {
  auto state = std::make_shared<detail::ContextState>(true);
  state->LinkTo(parent, parent.state_);
  return {Context(state), CancelFunc(state)};
}

CancelableContext WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  std::optional<Context::Clock::time_point> inherited = parent.deadline();
  if (inherited && *inherited <= deadline) return WithCancel(parent);
  auto state = std::make_shared<detail::ContextState>(true);
  state->LinkTo(parent, parent.state_);
  state->SetDeadline(deadline);
  return {Context(state), CancelFunc(state)};
}

CancelableContext WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, SteadyDeadlineAfter(timeout));
}

Context::Clock::time_point SteadyDeadlineAfter(Context::Clock::duration timeout) {
  using Clock = Context::Clock;
  Clock::time_point now = Clock::now();
  if (timeout <= Clock::duration::zero()) return now;
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

}  // namespace tovix
