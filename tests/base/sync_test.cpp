/*
 * Runs the signal, event, task group, wait group, semaphore and queue through real threads and
 * checks both what a wait returns and what state it leaves behind. Waits that must fail get a few
 * milliseconds, and many that must succeed get kBound so that a hang becomes a failure. Where
 * threads race to start, the checks hold for either order, and results written by a thread are
 * read after a join or another wake-up that orders them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/event.h"
#include "base/semaphore.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "base/wait_group.h"

namespace tovix {
namespace {

using std::chrono::milliseconds;

// Upper bound for anything the tests wait for; reached only when something is broken.
constexpr auto kBound = std::chrono::seconds(10);

TEST(SignalConcurrencyTest, CloseWakesEveryWaiterOnce) {
  Signal signal;
  EXPECT_FALSE(signal.wait_for(milliseconds(1)));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    // A thread may get here after close() has run. It still counts, since a closed signal stays
    // closed, so the test needs no start barrier.
    waiters.emplace_back([&] {
      if (signal.wait_for(kBound)) ++woken;
    });
  }
  EXPECT_TRUE(signal.close());
  EXPECT_FALSE(signal.close());
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken, 6);
  EXPECT_TRUE(signal.closed());
  signal.wait();  // returns at once
}

TEST(SignalConcurrencyTest, WaitEndsWithTheContext) {
  Signal signal;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_FALSE(signal.wait(ctx));
  canceller.join();

  auto [timed, cancel_timed] = WithTimeout(Background(), milliseconds(10));
  EXPECT_FALSE(signal.wait(timed));
  signal.close();
  EXPECT_TRUE(signal.wait(timed));  // a closed signal wins over a done context
}

TEST(EventConcurrencyTest, HoldsAtMostOnePendingWakeUp) {
  Event event;
  EXPECT_FALSE(event.try_wait());
  // Three notifications with nobody waiting collapse into one: the first try_wait() takes it and
  // the second finds nothing.
  event.notify();
  event.notify();
  event.notify();
  EXPECT_TRUE(event.try_wait());
  EXPECT_FALSE(event.try_wait());
  EXPECT_FALSE(event.wait_for(milliseconds(1)));
  event.notify();
  EXPECT_TRUE(event.wait_for(milliseconds(0)));
}

TEST(EventConcurrencyTest, NotifyFromAnotherThreadWakesTheWaiter) {
  Event event;
  // The ack keeps the two threads in step. Without it, notifications could merge while the
  // consumer is busy and it would count fewer than 100.
  Event ack;
  std::atomic<int> seen{0};
  std::thread consumer([&] {
    for (int i = 0; i < 100; ++i) {
      if (!event.wait_for(kBound)) return;
      ++seen;
      ack.notify();
    }
  });
  for (int i = 0; i < 100; ++i) {
    event.notify();
    ASSERT_TRUE(ack.wait_for(kBound));
  }
  consumer.join();
  EXPECT_EQ(seen, 100);

  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_FALSE(event.wait(ctx));
  canceller.join();
}

TEST(TaskGroupConcurrencyTest, CancelEndsTasksWaitingOnTheContextAndJoinWaitsForAll) {
  std::atomic<int> ended{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.spawn([&ended](const Context& ctx) {
        // Blocks until the group is cancelled, so join() before cancel() would never return.
        ctx.done().wait();
        ended.fetch_add(1);
      });
    }
    // A task started by a task is joined too, even while join() already waits.
    group.spawn([&group, &ended] { group.spawn([&ended] { ended.fetch_add(1); }); });
    EXPECT_FALSE(group.context().is_done());
    group.cancel();
    group.join();
    // Four waiting tasks plus the innermost spawned one make 5; the task in between adds nothing.
    EXPECT_EQ(ended.load(), 5);
    EXPECT_TRUE(IsCanceled(*group.context().err()));
  }
}

TEST(TaskGroupConcurrencyTest, ParentContextCancelsTheGroupAndDestructorJoins) {
  CancelableContext parent = WithCancel(Background());
  std::atomic<int> ended{0};
  {
    TaskGroup group(parent.context);
    for (int i = 0; i < 3; ++i) {
      group.spawn([&ended](const Context& ctx) {
        ctx.done().wait();
        ended.fetch_add(1);
      });
    }
    parent.cancel();
  }  // joins
  // The group's destructor has joined by now, so the count is final. ended is declared outside the
  // scope because the tasks still write to it during that join.
  EXPECT_EQ(ended.load(), 3);
}

TEST(WaitGroupConcurrencyTest, WaitsForEveryTask) {
  WaitGroup group;
  group.wait();  // zero: at once
  std::atomic<int> finished{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    // Counted before the thread exists. If the task called add() itself, wait_for() could see zero
    // and return before any task had started.
    group.add();
    tasks.emplace_back([&] {
      ++finished;
      group.done();
    });
  }
  EXPECT_TRUE(group.wait_for(kBound));
  EXPECT_EQ(finished, 8);
  for (auto& task : tasks) task.join();
}

TEST(WaitGroupConcurrencyTest, WaitEndsWithTheContextOrTimeout) {
  WaitGroup group;
  group.add(2);
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(10));
  EXPECT_FALSE(group.wait(ctx));
  EXPECT_FALSE(group.wait_for(milliseconds(1)));
  // The two failed waits left the count at 2, so adding -2 brings it to exactly zero and a
  // zero-length wait succeeds.
  group.add(-2);
  EXPECT_TRUE(group.wait_for(milliseconds(0)));
}

TEST(WaitGroupDeathTest, NegativeCountAborts) {
  WaitGroup group;
  // This style runs the child by starting the test binary again instead of carrying on from a bare
  // fork, which matters in a program that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(group.done(), "");
}

TEST(SemaphoreConcurrencyTest, CountsUnits) {
  Semaphore semaphore(2);
  EXPECT_TRUE(semaphore.try_acquire());
  EXPECT_TRUE(semaphore.try_acquire());
  EXPECT_FALSE(semaphore.try_acquire());
  EXPECT_FALSE(semaphore.acquire_for(milliseconds(1)));
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(10));
  EXPECT_FALSE(semaphore.acquire(ctx));
  semaphore.release();
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_TRUE(semaphore.try_acquire());

  std::thread releaser([&] { semaphore.release(); });
  EXPECT_TRUE(semaphore.acquire(Background()));
  releaser.join();
}

TEST(SemaphoreConcurrencyTest, NeverAdmitsMoreThanItsUnits) {
  constexpr int kUnits = 3;
  Semaphore semaphore(kUnits);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(semaphore.acquire(Background()));
        int now = ++inside;
        // Raises most to now without a lock. A failed exchange reloads seen: with now 3 and seen
        // 1, if another worker stores 2 first, seen becomes 2 and the next try stores 3.
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Leaves the count before giving the unit back; the other way round, the next worker could
        // enter first and push inside to 4 with a correct semaphore.
        --inside;
        semaphore.release();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_LE(most, kUnits);
  EXPECT_EQ(semaphore.available(), static_cast<std::size_t>(kUnits));
}

TEST(BoundedQueueConcurrencyTest, BufferedQueueIsFifoAndBounded) {
  BoundedQueue<std::string> queue(2);
  EXPECT_TRUE(queue.try_push("a"));
  ASSERT_TRUE(queue.push(Background(), "b"));
  EXPECT_FALSE(queue.try_push("c"));
  EXPECT_EQ(queue.size(), 2u);

  auto [timed, cancel] = WithTimeout(Background(), milliseconds(10));
  Result<void> full = queue.push(timed, "c");
  ASSERT_FALSE(full);
  EXPECT_TRUE(IsDeadlineExceeded(full.error()));

  EXPECT_EQ(queue.try_pop(), "a");
  EXPECT_EQ(queue.pop(Background()), "b");
  EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(BoundedQueueConcurrencyTest, PushBlocksUntilThereIsRoom) {
  BoundedQueue<int> queue(1);
  ASSERT_TRUE(queue.push(Background(), 1));
  Signal pushed;
  std::thread producer([&] {
    EXPECT_TRUE(queue.push(Background(), 2));
    pushed.close();
  });
  // A slow producer start cannot fail this check, since the signal stays open either way until an
  // item is popped.
  EXPECT_FALSE(pushed.wait_for(milliseconds(20)));
  EXPECT_EQ(queue.pop(Background()), 1);
  ASSERT_TRUE(pushed.wait_for(kBound));
  producer.join();
  EXPECT_EQ(queue.pop(Background()), 2);
}

TEST(BoundedQueueConcurrencyTest, CloseDrainsThenEnds) {
  BoundedQueue<int> queue(4);
  ASSERT_TRUE(queue.push(Background(), 1));
  ASSERT_TRUE(queue.push(Background(), 2));
  queue.close();
  queue.close();
  Result<void> late = queue.push(Background(), 3);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kQueueClosed));
  EXPECT_FALSE(queue.try_push(3));
  EXPECT_EQ(queue.pop(Background()), 1);
  EXPECT_EQ(queue.pop(Background()), 2);
  EXPECT_EQ(queue.pop(Background()), std::nullopt);

  // A blocked pop wakes up on close.
  BoundedQueue<int> empty(1);
  std::thread closer([&] { empty.close(); });
  EXPECT_EQ(empty.pop(Background()), std::nullopt);
  closer.join();
}

TEST(BoundedQueueConcurrencyTest, DoneContextWinsAndIsReported) {
  BoundedQueue<int> queue(1);
  ASSERT_TRUE(queue.push(Background(), 1));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // An empty result despite the queued item: a done context outranks it and leaves it in place, so
  // the caller reads ctx.err() to tell cancellation from a closed queue.
  EXPECT_EQ(queue.pop(ctx), std::nullopt);
  EXPECT_TRUE(IsCanceled(*ctx.err()));
  EXPECT_EQ(queue.try_pop(), 1);
  Result<void> pushed = queue.push(ctx, 2);
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(IsCanceled(pushed.error()));
  EXPECT_EQ(queue.size(), 0u);
}

TEST(BoundedQueueConcurrencyTest, UnbufferedPushWaitsForTheHandoff) {
  // With capacity 0 nothing is stored, so an item passes only straight to a pop that is waiting
  // for it.
  BoundedQueue<int> queue(0);
  EXPECT_FALSE(queue.try_push(1));  // nobody is waiting
  EXPECT_EQ(queue.try_pop(), std::nullopt);

  std::atomic<bool> received{false};
  std::thread consumer([&] {
    EXPECT_EQ(queue.pop(Background()), 7);
    received = true;
  });
  ASSERT_TRUE(queue.push(Background(), 7));
  consumer.join();
  EXPECT_TRUE(received);

  // try_push hands over to a pop that is already waiting.
  Signal got;
  std::thread waiter([&] {
    EXPECT_EQ(queue.pop(Background()), 8);
    got.close();
  });
  bool handed = false;
  // Nothing shows when the waiter has blocked in pop(), so the non-waiting push is retried until
  // it succeeds or kBound runs out.
  for (auto until = std::chrono::steady_clock::now() + kBound;
       !handed && std::chrono::steady_clock::now() < until;) {
    handed = queue.try_push(8);
    if (!handed) std::this_thread::yield();
  }
  EXPECT_TRUE(handed);
  ASSERT_TRUE(got.wait_for(kBound));
  waiter.join();
}

TEST(BoundedQueueConcurrencyTest, UnbufferedPushThatGivesUpDeliversNothing) {
  BoundedQueue<int> queue(0);
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(10));
  Result<void> pushed = queue.push(ctx, 1);
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(IsDeadlineExceeded(pushed.error()));
  EXPECT_EQ(queue.try_pop(), std::nullopt);

  std::thread closer([&] { queue.close(); });
  Result<void> closed = queue.push(Background(), 2);
  closer.join();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), kQueueClosed));
  EXPECT_EQ(queue.pop(Background()), std::nullopt);
}

// Every item arrives exactly once with several producers and consumers.
class BoundedQueueStressTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BoundedQueueStressTest, ConcurrencyManyProducersAndConsumers) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kItems = 1000;
  BoundedQueue<int> queue(GetParam());
  std::vector<std::atomic<int>> seen(kProducers * kItems);
  std::vector<std::thread> threads;
  WaitGroup producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.add();
    threads.emplace_back([&, p] {
      // Values are unique across producers and cover 0 to 3999, so each indexes its own counter; p
      // = 2 and i = 5 give 2005.
      for (int i = 0; i < kItems; ++i) EXPECT_TRUE(queue.push(Background(), p * kItems + i));
      producers.done();
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      while (std::optional<int> item = queue.pop(Background())) ++seen[*item];
    });
  }
  ASSERT_TRUE(producers.wait_for(kBound));
  // Closed only after the last push, as a push to a closed queue fails. Consumers drain what is
  // left and stop at the empty optional; item 0 does not stop them, because the loop tests the
  // optional and not the number.
  queue.close();
  for (auto& thread : threads) thread.join();
  for (const auto& count : seen) ASSERT_EQ(count.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Capacities, BoundedQueueStressTest, ::testing::Values(0u, 1u, 8u));

}  // namespace
}  // namespace tovix
