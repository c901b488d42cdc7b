/*
 * Checks the byte comparison and wiping helpers at their edges, and the random helpers for length,
 * range and rough evenness.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/bytes.h"
#include "crypto/random.h"

namespace tovix::crypto {
namespace {

TEST(BytesTest, ConstantTimeEqual) {
  const Bytes a = {1, 2, 3};
  const Bytes b = {1, 2, 3};
  const Bytes c = {1, 2, 4};
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual(a, c));
  // The two bytes present are equal, so the length alone must make this false.
  EXPECT_FALSE(ConstantTimeEqual(a, ByteView(b).first(2)));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  EXPECT_FALSE(ConstantTimeEqual({}, a));
}

TEST(BytesTest, WipeZeroes) {
  Bytes secret = {9, 9, 9, 9};
  Wipe(secret);
  EXPECT_EQ(secret, Bytes(4, 0));
  // Wiping nothing must be accepted.
  Wipe({});
}

TEST(RandomTest, FillsAndDiffers) {
  EXPECT_TRUE(RandomBytes(0).empty());
  const Bytes a = RandomBytes(32);
  const Bytes b = RandomBytes(32);
  ASSERT_EQ(a.size(), 32u);
  // Two independent 32-byte draws could match by chance, but the odds are 1 in 2^256.
  EXPECT_NE(a, b);
}

TEST(RandomTest, BelowStaysInRange) {
  // Zero is the one value below 1, so this is the smallest bound with an answer.
  EXPECT_EQ(RandomBelow(1), 0u);
  const std::uint64_t big = (std::uint64_t{1} << 63) + 1;  // rejects almost half the draws
  for (int i = 0; i < 200; ++i) {
    EXPECT_LT(RandomBelow(big), big);
    EXPECT_LT(RandomBelow(UINT64_MAX), UINT64_MAX);
  }
}

TEST(RandomTest, BelowIsRoughlyUniform) {
  // 30,000 draws over 3 values: each count is within 12 standard deviations of 10,000.
  int counts[3] = {};
  for (int i = 0; i < 30000; ++i) ++counts[RandomBelow(3)];
  for (int count : counts) {
    EXPECT_GT(count, 9000);
    EXPECT_LT(count, 11000);
  }
}

}  // namespace
}  // namespace tovix::crypto
