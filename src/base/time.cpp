/*
 * Converts between instants, held as nanoseconds since 1970 in UTC, and RFC 3339 text. Formatting
 * shifts the instant by the offset, splits it into date and clock fields and appends them digit by
 * digit. Parsing walks the text once with a shared position that the small readers advance, then
 * checks the fields, and only then does the arithmetic, with overflow checks at the scaling to
 * nanoseconds.
 */
#include "base/time.h"

#include <time.h>

#include <cstdint>

namespace tovix {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Collects digits from the lowest up and then appends them in reverse, padding with zeros to
// `width`: 7 with width 2 gives "07". `value` must not be negative, and a value wider than `width`
// is written in full.
void AppendDigits(std::string& out, std::int64_t value, int width) {
  char buffer[20];
  int length = 0;
  do {
    buffer[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || length < width);
  while (length > 0) out += buffer[--length];
}

// Reads exactly `width` decimal digits at `pos`.
bool ReadDigits(std::string_view text, std::size_t& pos, std::size_t width, int& value) {
  // `pos` moves only when all digits were read; on failure `value` may hold a partial number.
  if (pos + width > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return true;
}

// Leaves `pos` alone on a mismatch, which lets ParseRfc3339 try 'Z' first and then look for a sign
// at the same place. The match is exact, so a lowercase 't' or 'z' is refused.
bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

Error BadTime(std::string_view text) {
  return Errorf("parsing time %q: not an RFC 3339 time", text);
}

}  // namespace

seconds LocalUtcOffset(TimePoint t) {
  // Rounds down and not toward zero, so half a second before 1970 counts as second -1.
  const auto secs = std::chrono::floor<seconds>(t).time_since_epoch().count();
  const time_t when = static_cast<time_t>(secs);
  struct tm local {};
  if (localtime_r(&when, &local) == nullptr) return seconds(0);
  return seconds(local.tm_gmtoff);
}

std::string FormatRfc3339(TimePoint t) {
  return FormatRfc3339(t, LocalUtcOffset(t));
}

std::string FormatRfc3339(TimePoint t, seconds utc_offset) {
  const auto local = t + utc_offset;
  // Rounding down keeps the time of day from going negative before 1970: at offset zero, one
  // nanosecond before the epoch is 1969-12-31 at 23:59:59.999999999.
  const auto day = std::chrono::floor<days>(local);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss<nanoseconds> clock(local - day);

  std::string out;
  out.reserve(35);
  AppendDigits(out, static_cast<int>(date.year()), 4);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  AppendDigits(out, clock.hours().count(), 2);
  out += ':';
  AppendDigits(out, clock.minutes().count(), 2);
  out += ':';
  AppendDigits(out, clock.seconds().count(), 2);
  std::int64_t fraction = clock.subseconds().count();
  if (fraction != 0) {
    // Each dropped zero also narrows the field, which keeps the leading zeros right: 5,000,000 ns
    // loses six zeros and is written as 5 in three digits, ".005".
    int digits = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    out += '.';
    AppendDigits(out, fraction, digits);
  }
  if (utc_offset == seconds(0)) {
    out += 'Z';
    return out;
  }
  // Whole minutes, truncated toward zero; the sign comes from those minutes.
  std::int64_t minutes = utc_offset.count() / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  AppendDigits(out, minutes / 60, 2);
  out += ':';
  AppendDigits(out, minutes % 60, 2);
  return out;
}

Result<TimePoint> ParseRfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, month) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, day) || !Expect(text, pos, 'T') ||
      !ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, minute) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, second)) {
    return BadTime(text);
  }
  std::int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth digit is refused even when it is zero, so nothing is rounded or cut off.
      if (++digits > 9) return BadTime(text);
      fraction = fraction * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return BadTime(text);
    // Scales to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight times, giving
    // 500,000,000.
    for (int i = digits; i < 9; ++i) fraction *= 10;
  }
  std::int64_t offset_seconds = 0;
  if (Expect(text, pos, 'Z')) {
    // UTC.
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int offset_hours = 0, offset_minutes = 0;
    if (!ReadDigits(text, pos, 2, offset_hours) || !Expect(text, pos, ':') ||
        !ReadDigits(text, pos, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return BadTime(text);
    }
    offset_seconds = (offset_hours * 60 + offset_minutes) * 60;
    if (negative) offset_seconds = -offset_seconds;
  } else {
    return BadTime(text);
  }
  if (pos != text.size()) return BadTime(text);

  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Must come before the sys_days conversion, which would turn 30 February into a day in March. A
  // leap second written as :60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return BadTime(text);

  const std::int64_t day_count = std::chrono::sys_days(date).time_since_epoch().count();
  // The offset is subtracted because the fields are local time: 12:00:00+08:00 is 04:00:00 UTC.
  const std::int64_t utc_seconds =
      day_count * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  std::int64_t nanos = 0;
  // The fraction is added for instants before 1970 as well: 23:59:59.5Z on 1969-12-31 is second -1
  // plus 500,000,000 ns, or -500,000,000. A year such as 9999 overflows the multiplication and is
  // reported as out of range.
  if (__builtin_mul_overflow(utc_seconds, kNanosPerSecond, &nanos) ||
      __builtin_add_overflow(nanos, fraction, &nanos)) {
    return Errorf("parsing time %q: out of range", text);
  }
  return TimePoint(nanoseconds(nanos));
}

}  // namespace tovix
