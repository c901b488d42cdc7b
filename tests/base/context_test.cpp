/*
 * Tests how contexts end, by cancellation or by deadline, and what that sets off: done callbacks,
 * waiters and child contexts. Several tests use real threads and Signals to force an order of
 * events, above all between a running callback and the reset of its Registration. A Registration
 * has to stay alive for its callback to remain registered, so the tests keep it in a variable even
 * when they never use it again.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "base/wait_group.h"

namespace tovix {
namespace {

using std::chrono::milliseconds;

// Upper bound for anything the tests wait for; reached only when something is broken.
constexpr auto kBound = std::chrono::seconds(10);

TEST(ContextConcurrencyTest, BackgroundIsNeverDone) {
  Context background = Background();
  EXPECT_FALSE(background.is_done());
  EXPECT_FALSE(background.err().has_value());
  EXPECT_FALSE(background.deadline().has_value());
  EXPECT_FALSE(background.wait_for(milliseconds(1)));
  bool ran = false;
  {
    // The registration ends with this scope; dropping it must not run the callback.
    Context::Registration registration = background.on_done([&] { ran = true; });
  }
  EXPECT_FALSE(ran);
  EXPECT_FALSE(Context().is_done());
}

TEST(ContextConcurrencyTest, CancelEndsTheContextOnceAndRunsCallbacksOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.is_done());
  EXPECT_FALSE(ctx.err().has_value());
  int runs = 0;
  Context::Registration registration = ctx.on_done([&] { ++runs; });

  cancel();
  // The second call must change nothing, which the count of one run below confirms.
  cancel();
  EXPECT_TRUE(ctx.is_done());
  EXPECT_TRUE(ctx.done().closed());
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_TRUE(IsCanceled(*ctx.err()));
  EXPECT_EQ(ctx.err()->text(), "context canceled");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(ctx.wait_for(milliseconds(0)));

  // Registering on a done context runs the callback at once, on this thread.
  std::thread::id ran_on;
  Context::Registration late = ctx.on_done([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(ContextConcurrencyTest, CancellingAParentEndsTheWholeSubtreeButNotTheOtherWay) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The hour is far longer than the test, so the grandchild can end only through its ancestors,
  // and its error must be a cancellation, not a deadline.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, std::chrono::hours(1));
  auto [sibling, cancel_sibling] = WithCancel(parent);

  // Ending one child first shows that cancellation goes neither up to the parent nor across to the
  // other child.
  cancel_sibling();
  EXPECT_TRUE(sibling.is_done());
  EXPECT_FALSE(parent.is_done());
  EXPECT_FALSE(child.is_done());

  cancel_parent();
  for (const Context* ctx : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(ctx->is_done());
    ASSERT_TRUE(ctx->err().has_value());
    EXPECT_TRUE(IsCanceled(*ctx->err()));
  }

  // A child of a context that is already done is done from the start.
  auto [late_child, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late_child.is_done());
  EXPECT_TRUE(IsCanceled(*late_child.err()));
}

TEST(ContextConcurrencyTest, DeadlineFiresWithoutPolling) {
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(20));
  ASSERT_TRUE(ctx.deadline().has_value());
  Signal fired;
  // No race with the 20 ms deadline: if it has already passed, on_done runs the callback at once
  // and the signal still closes.
  Context::Registration registration = ctx.on_done([&] { fired.close(); });
  ASSERT_TRUE(fired.wait_for(kBound));
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_TRUE(IsDeadlineExceeded(*ctx.err()));
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
  // The deadline may fire late but not early.
  EXPECT_GE(Context::Clock::now(), *ctx.deadline());
  cancel();  // no effect once done
  EXPECT_TRUE(IsDeadlineExceeded(*ctx.err()));
}

TEST(ContextConcurrencyTest, ChildDeadlineIsTheEarlierOfItsOwnAndTheParents) {
  auto [parent, cancel_parent] = WithTimeout(Background(), milliseconds(30));
  auto [later_child, cancel_later] = WithTimeout(parent, std::chrono::hours(1));
  // The child asked for an hour but gets the parent's 30 ms deadline, and it ends with the
  // deadline error rather than a cancellation.
  EXPECT_EQ(later_child.deadline(), parent.deadline());
  ASSERT_TRUE(later_child.wait_for(kBound));
  EXPECT_TRUE(IsDeadlineExceeded(*later_child.err()));

  auto [long_parent, cancel_long] = WithTimeout(Background(), std::chrono::hours(1));
  auto [short_child, cancel_short] = WithTimeout(long_parent, milliseconds(10));
  EXPECT_LT(*short_child.deadline(), *long_parent.deadline());
  ASSERT_TRUE(short_child.wait_for(kBound));
  EXPECT_TRUE(IsDeadlineExceeded(*short_child.err()));
  EXPECT_FALSE(long_parent.is_done());
}

TEST(ContextConcurrencyTest, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Background(), Context::Clock::now() - milliseconds(1));
  EXPECT_TRUE(ctx.is_done());
  EXPECT_TRUE(IsDeadlineExceeded(*ctx.err()));
  auto [zero, cancel_zero] = WithTimeout(Background(), Context::Clock::duration::zero());
  EXPECT_TRUE(zero.is_done());
  // Huge timeouts saturate instead of overflowing.
  auto [forever, cancel_forever] = WithTimeout(Background(), Context::Clock::duration::max());
  EXPECT_FALSE(forever.is_done());
  EXPECT_EQ(*forever.deadline(), Context::Clock::time_point::max());
}

TEST(ContextConcurrencyTest, ManyDeadlinesAllFire) {
  constexpr int kContexts = 2000;
  WaitGroup fired;
  // The full count is added before any callback is registered, since the shortest timeouts can
  // fire while the loop is still running.
  fired.add(kContexts);
  std::vector<CancelableContext> contexts;
  // Declared after fired, so the registrations are destroyed first and no callback can touch the
  // wait group once it is gone.
  std::vector<Context::Registration> registrations;
  for (int i = 0; i < kContexts; ++i) {
    // Delays run from 1 to 30 ms: i = 29 gives 30 and i = 30 gives 1 again. Over 2000 contexts,
    // each delay is shared by at least 66 of them.
    contexts.push_back(WithTimeout(Background(), milliseconds(1 + i % 30)));
    registrations.push_back(contexts.back().context.on_done([&] { fired.done(); }));
  }
  // Contexts with far deadlines that are dropped at once must not hold up the timer.
  for (int i = 0; i < kContexts; ++i) (void)WithTimeout(Background(), std::chrono::hours(1));
  ASSERT_TRUE(fired.wait_for(kBound));
  for (const CancelableContext& c : contexts) EXPECT_TRUE(IsDeadlineExceeded(*c.context.err()));
}

TEST(ContextConcurrencyTest, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  Context::Registration registration = ctx.on_done([&] { ran = true; });
  registration.reset();
  // A second reset on an empty registration is allowed and does nothing.
  registration.reset();
  cancel();
  EXPECT_FALSE(ran);
}

// One thread cancels and is held inside the callback, while another resets the registration. The
// reset may return only after the callback has finished, so that its owner can then free whatever
// the callback uses.
TEST(ContextConcurrencyTest, UnregisteringWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  Signal entered;
  Signal release;
  std::atomic<bool> finished{false};
  Context::Registration registration = ctx.on_done([&] {
    entered.close();
    release.wait();
    finished = true;
  });
  std::thread canceller([&, cancel = cancel] { cancel(); });
  ASSERT_TRUE(entered.wait_for(kBound));

  Signal unregistered;
  // A plain bool is enough: one thread writes it, and it is read here only after that thread has
  // been joined.
  bool finished_when_unregistered = false;
  std::thread unregisterer([&] {
    registration.reset();
    finished_when_unregistered = finished;
    unregistered.close();
  });
  // This can only show that the reset had not returned within 50 ms; the check of
  // finished_when_unregistered at the end proves the order.
  EXPECT_FALSE(unregistered.wait_for(milliseconds(50)));  // still held by the callback
  release.close();
  ASSERT_TRUE(unregistered.wait_for(kBound));
  unregisterer.join();
  canceller.join();
  EXPECT_TRUE(finished_when_unregistered);
}

TEST(ContextConcurrencyTest, CallbackMayUnregisterItself) {
  auto [ctx, cancel] = WithCancel(Background());
  auto registration = std::make_shared<Context::Registration>();
  bool ran = false;
  *registration = ctx.on_done([&] {
    ran = true;
    registration->reset();  // must not wait for itself
  });
  cancel();
  EXPECT_TRUE(ran);
}

// Registrations that come and go while another thread cancels: each callback runs at most
// once and never after its registration is gone (the sanitizers catch a late run through
// the freed object).
TEST(ContextConcurrencyTest, RegistrationRacesWithCancel) {
  for (int round = 0; round < 100; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller([cancel = cancel] { cancel(); });
    for (int i = 0; i < 20; ++i) {
      // The counter is allocated anew for each registration and freed right after it, so a late
      // callback would write to freed memory.
      auto counter = std::make_unique<int>(0);
      {
        Context::Registration registration = ctx.on_done([p = counter.get()] { ++*p; });
      }
      // The registration is already gone, so no callback can still be writing and the plain int
      // can be read. The value is 0 or 1, depending on whether the cancel came first.
      EXPECT_LE(*counter, 1);
      counter.reset();
    }
    canceller.join();
  }
}

TEST(ContextConcurrencyTest, DroppedChildrenLeaveTheParent) {
  auto [parent, cancel] = WithCancel(Background());
  for (int i = 0; i < 2000; ++i) {
    auto [child, cancel_child] = WithCancel(parent);
    (void)child;
  }
  cancel();  // finds no stale children to run
  EXPECT_TRUE(parent.is_done());
}

// The way blocking I/O is cancelled: the callback shuts down the socket that a reader is
// blocked on. (On Linux, close() alone does not wake a thread blocked in read().)
TEST(ContextConcurrencyTest, OnDoneUnblocksBlockingRead) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto [ctx, cancel] = WithCancel(Background());
  Context::Registration registration = ctx.on_done([fd = fds[0]] { ::shutdown(fd, SHUT_RDWR); });
  Signal read_returned;
  // read() returns -1, 0 or a byte count, so -2 marks a result that was never set.
  ssize_t result = -2;
  std::thread reader([&, fd = fds[0]] {
    char byte;
    result = ::read(fd, &byte, 1);
    read_returned.close();
  });
  // The reader may not have reached read() yet. That does not matter, because a read on a socket
  // that is already shut down returns 0 as well.
  cancel();
  ASSERT_TRUE(read_returned.wait_for(kBound));
  reader.join();
  EXPECT_EQ(result, 0);
  // Unregister before closing: afterwards the descriptor number can be reused, and a callback
  // would shut down the wrong socket.
  registration.reset();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ContextConcurrencyTest, WaitersOnDoneWakeFromOtherThreads) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  constexpr int kWaiters = 8;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // Each thread waits on its own copy of the child, while the cancel comes from the parent. A
    // thread that starts late finds the context done and returns at once.
    waiters.emplace_back([&, ctx = child] {
      if (ctx.wait_for(kBound)) ++woken;
    });
  }
  cancel();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken, kWaiters);
}

}  // namespace
}  // namespace tovix
