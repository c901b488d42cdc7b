#include "tunnel/retry_after.h"

#include <gtest/gtest.h>

namespace tovix::tunnel {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 1994-11-06 08:49:37 UTC, the example date used throughout the HTTP RFCs.
const system_clock::time_point kExample = system_clock::time_point(784111777s);

TEST(RetryAfter, ReadsSecondsAndTheThreeDateForms) {
  const auto now = kExample - 90s;
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"30", 30s},
      {"  12 ", 12s},
      {"0", 0s},
      {"-5", 0s},
      {"", 0s},
      {"   ", 0s},
      {"soon", 0s},
      {"1.5", 0s},
      {"99999999999999999999999", 24h},  // clamped, no overflow
      {"Sun, 06 Nov 1994 08:49:37 GMT", 90s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 90s},
      {"Sun Nov  6 08:49:37 1994", 90s},
      {"Sun, 06 Nov 1994 08:47:37 GMT", 0s},    // in the past
      {"Sun, 06 Nov 1994 08:49:37 UTC", 0s},    // not GMT
      {"Sun, 31 Nov 1994 08:49:37 GMT", 0s},    // no such day
      {"Sun, 06 Nov 1994 24:49:37 GMT", 0s},    // no such hour
      {"Sun, 06 Nov 1994 08:49:37 GMT x", 0s},  // trailing text
      {"Fri, 31 Dec 9999 23:59:59 GMT", 24h},   // far future: clamped
      {"Sat, 01 Jan 0000 00:00:00 GMT", 0s},    // far past: no overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << '"' << c.value << '"';
  }
}

TEST(RetryAfter, KeepsTheFractionOfTheCurrentSecond) {
  const auto now = kExample - 10s + 250ms;
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:49:37 GMT", now), 9750ms);
}

TEST(RetryAfter, ReadsLeapYearsAndTwoDigitYears) {
  EXPECT_TRUE(ParseHttpDate("Thu, 29 Feb 2024 00:00:00 GMT"));
  EXPECT_FALSE(ParseHttpDate("Wed, 29 Feb 2023 00:00:00 GMT"));
  // Two-digit years below 70 are in the 2000s.
  auto date = ParseHttpDate("Monday, 01-Jan-30 00:00:00 GMT");
  ASSERT_TRUE(date);
  EXPECT_EQ(date->time_since_epoch(), 1893456000s);
}

}  // namespace
}  // namespace tovix::tunnel
