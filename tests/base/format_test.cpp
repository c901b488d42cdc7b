/*
 * Tests Sprintf, which follows the verbs of Go's fmt package, and DisplaySeconds, which turns
 * nanoseconds into whole seconds. Bad arguments do not throw; they leave a marker in the output.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace tovix {
namespace {

TEST(FormatTest, GoVerbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  // In "%0*d" the star takes the width from the arguments, so 5 and 42 give 00042.
  const Case cases[] = {
      {Sprintf("最多配置 %d 个主备中继地址", 4), "最多配置 4 个主备中继地址"},
      {Sprintf("%d|%d", -12, std::uint64_t{18446744073709551615u}), "-12|18446744073709551615"},
      {Sprintf("%s=%v", "a", true), "a=true"},
      {Sprintf("%#x", 0xBEEFu), "0xbeef"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%0*d", 5, 42), "00042"},
      {Sprintf("%02d:%02d", 3, 7), "03:07"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(BADTYPE)"},
      {Sprintf("%v", Error("boom")), "boom"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Any started second counts in full: 1.2 s gives 2, exactly 1 s stays 1, and zero is raised to 1.
TEST(FormatTest, DisplaySecondsRoundsUpToAtLeastOne) {
  EXPECT_EQ(DisplaySeconds(0), 1);
  EXPECT_EQ(DisplaySeconds(1), 1);
  EXPECT_EQ(DisplaySeconds(1'000'000'000), 1);
  EXPECT_EQ(DisplaySeconds(1'200'000'000), 2);
  EXPECT_EQ(DisplaySeconds(60'000'000'000), 60);
}

}  // namespace
}  // namespace tovix
