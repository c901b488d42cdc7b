/*
 * Checks that instants are written and read as RFC 3339 text with nanoseconds and a UTC offset.
 * One table is used in both directions, another lists text the parser must refuse, and the last
 * test changes the process's TZ to see the local form follow it, then puts the old setting back.
 */
#include "base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace tovix {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2024-03-01T12:34:56Z
constexpr std::int64_t kBaseSeconds = 1709296496;

TimePoint At(std::int64_t secs, std::int64_t nanos = 0) {
  // nanos is added even when secs is negative, so At(-1, 999'999'999) lies one nanosecond before
  // the epoch.
  return TimePoint(seconds(secs)) + nanoseconds(nanos);
}

TEST(TimeTest, FormatsGoRfc3339Nano) {
  struct Case {
    TimePoint t;
    seconds offset;
    std::string want;
  };
  const Case cases[] = {
      {At(kBaseSeconds), seconds(0), "2024-03-01T12:34:56Z"},
      {At(kBaseSeconds, 500'000'000), seconds(0), "2024-03-01T12:34:56.5Z"},
      {At(kBaseSeconds, 1), seconds(0), "2024-03-01T12:34:56.000000001Z"},
      {At(kBaseSeconds, 120'000), hours(8), "2024-03-01T20:34:56.00012+08:00"},
      {At(kBaseSeconds), -(hours(3) + minutes(30)), "2024-03-01T09:04:56-03:30"},
      {At(kBaseSeconds), hours(-13), "2024-02-29T23:34:56-13:00"},
      {At(-1, 999'999'999), seconds(0), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRfc3339(c.t, c.offset), c.want);
    // Parsing drops the offset and keeps the instant: 20:34:56+08:00 and 12:34:56Z compare equal.
    Result<TimePoint> parsed = ParseRfc3339(c.want);
    ASSERT_TRUE(parsed) << c.want;
    EXPECT_EQ(*parsed, c.t) << c.want;
  }
}

TEST(TimeTest, ParsesAnyOffset) {
  EXPECT_EQ(*ParseRfc3339("2024-03-01T20:34:56+08:00"), At(kBaseSeconds));
  EXPECT_EQ(*ParseRfc3339("2024-03-01T12:34:56.1+00:00"), At(kBaseSeconds, 100'000'000));
  EXPECT_EQ(*ParseRfc3339("2024-03-01T12:34:56.123456789Z"), At(kBaseSeconds, 123456789));
}

TEST(TimeTest, RefusesMalformedTimes) {
  const char* bad[] = {
      "",
      "2024-03-01",
      "2024-03-01 12:34:56Z",
      "2024-03-01T12:34:56",              // no offset
      "2024-03-01T12:34:56.Z",            // empty fraction
      "2024-03-01T12:34:56.1234567891Z",  // ten digits
      "2024-02-30T12:34:56Z",             // no such day
      "2024-03-01T24:00:00Z",
      "2024-03-01T12:60:00Z",
      "2024-03-01T12:34:60Z",
      "2024-03-01T12:34:56+24:00",
      "2024-03-01T12:34:56+0800",
      "2024-03-01T12:34:56Zx",
      "2024-3-01T12:34:56Z",
      "0001-01-01T00:00:00Z",  // outside the nanosecond range
      "9999-12-31T23:59:59Z",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseRfc3339(text)) << text;
}

TEST(TimeTest, LocalFormUsesTheZoneOffset) {
  const char* old = getenv("TZ");
  // Copied before setenv(), which may overwrite what getenv() returned. From here on old serves
  // only to tell unset from set.
  const std::string saved = old ? old : "";
  setenv("TZ", "XST-8", 1);  // POSIX form: UTC+8, no zone files needed
  tzset();
  EXPECT_EQ(LocalUtcOffset(At(kBaseSeconds)), hours(8));
  EXPECT_EQ(FormatRfc3339(At(kBaseSeconds)), "2024-03-01T20:34:56+08:00");
  setenv("TZ", "UTC0", 1);
  // The C library reads TZ again here, so each change needs its own call.
  tzset();
  EXPECT_EQ(FormatRfc3339(At(kBaseSeconds)), "2024-03-01T12:34:56Z");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // An unset TZ and an empty one mean different things, so it is removed and not set to the
    // empty saved text.
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace tovix
