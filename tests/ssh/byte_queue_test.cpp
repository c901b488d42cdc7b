/*
 * Runs random appends and takes on the block-based queue and a simple model in step, comparing
 * bytes, size and emptiness, then drains what is left.
 */
#include "ssh/byte_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace tovix::ssh {
namespace {

constexpr std::size_t kBlock = ByteQueue::kBlockSize;

// Appends and takes of sizes around the block boundaries, interleaved at random, return
// exactly the bytes appended in order (checked against a plain deque).
TEST(ByteQueueTest, KeepsOrderAcrossBlockBoundaries) {
  // Includes an empty operation, sizes just around one block, and ones meant to span several.
  const std::vector<std::size_t> sizes = {0,      1,          5,         kBlock - 1,
                                          kBlock, kBlock + 1, 32 * 1024, 3 * kBlock + 7};
  // The fixed seed repeats the same steps on each run, so a reported step can be reproduced.
  std::mt19937 rng(7);
  ByteQueue queue;
  std::deque<std::uint8_t> model;
  std::uint8_t next = 0;
  for (int step = 0; step < 400; ++step) {
    const std::size_t n = sizes[rng() % sizes.size()];
    if (rng() % 2 == 0) {
      std::vector<std::uint8_t> in(n);
      for (auto& b : in) b = next++;
      queue.Append(in);
      model.insert(model.end(), in.begin(), in.end());
    } else {
      std::vector<std::uint8_t> out(n);
      const std::size_t got = queue.Take(out);
      // Asking for more than is queued gives a short count, not an error.
      ASSERT_EQ(got, std::min(n, model.size()));
      for (std::size_t i = 0; i < got; ++i) {
        ASSERT_EQ(out[i], model.front()) << "step " << step << " byte " << i;
        model.pop_front();
      }
    }
    ASSERT_EQ(queue.size(), model.size());
    ASSERT_EQ(queue.empty(), model.empty());
  }
  // Ten bytes too large, so the drain has to stop at the queue's end.
  std::vector<std::uint8_t> rest(model.size() + 10);
  EXPECT_EQ(queue.Take(rest), model.size());
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.Take(rest), 0u);
}

}  // namespace
}  // namespace tovix::ssh
