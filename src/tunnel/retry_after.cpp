#include "tunnel/retry_after.h"

#include <array>
#include <cstdint>
#include <limits>

namespace tovix::tunnel {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Longest delay we represent; anything larger is clamped (a relay asking for more than a
// day is as good as "later").
constexpr std::int64_t kMaxSeconds = 24 * 60 * 60;

bool IsSpace(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A cursor over the date text; every reader consumes exactly what it matched.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool Literal(std::string_view word) {
    if (text_.substr(0, word.size()) != word) return false;
    text_.remove_prefix(word.size());
    return true;
  }
  // Exactly `count` digits.
  bool Digits(std::size_t count, int& out) {
    if (text_.size() < count) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!IsDigit(text_[i])) return false;
      value = value * 10 + (text_[i] - '0');
    }
    out = value;
    text_.remove_prefix(count);
    return true;
  }
  // One of `names` (case-sensitive, as the date grammar requires); its index.
  template <std::size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool Done() const { return text_.empty(); }

 private:
  std::string_view text_;
};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool ReadTime(Cursor& in, Fields& f) {
  return in.Digits(2, f.hour) && in.Literal(":") && in.Digits(2, f.minute) && in.Literal(":") &&
         in.Digits(2, f.second);
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::optional<UnixSeconds> ToTime(const Fields& f) {
  static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f.month < 1 || f.month > 12 || f.day < 1) return std::nullopt;
  const int max_day = kMonthDays[f.month - 1] + (f.month == 2 && IsLeap(f.year) ? 1 : 0);
  // A leap second (60) is accepted as the grammar allows it.
  if (f.day > max_day || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  const std::int64_t days = DaysFromCivil(f.year, f.month, f.day);
  const std::int64_t total = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  return UnixSeconds(seconds(total));
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<UnixSeconds> ParseImfFixdate(std::string_view text) {
  Cursor in(text);
  Fields f;
  int ignored = 0;
  if (!in.OneOf(kDays, ignored) || !in.Literal(", ") || !in.Digits(2, f.day) || !in.Literal(" ") ||
      !in.OneOf(kMonths, f.month) || !in.Literal(" ") || !in.Digits(4, f.year) ||
      !in.Literal(" ") || !ReadTime(in, f) || !in.Literal(" GMT") || !in.Done()) {
    return std::nullopt;
  }
  f.month += 1;
  return ToTime(f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year is taken as the one in 1970..2069,
// the reading Go's time package uses for this form.
std::optional<UnixSeconds> ParseRfc850(std::string_view text) {
  Cursor in(text);
  Fields f;
  int ignored = 0;
  if (!in.OneOf(kLongDays, ignored) || !in.Literal(", ") || !in.Digits(2, f.day) ||
      !in.Literal("-") || !in.OneOf(kMonths, f.month) || !in.Literal("-") ||
      !in.Digits(2, f.year) || !in.Literal(" ") || !ReadTime(in, f) || !in.Literal(" GMT") ||
      !in.Done()) {
    return std::nullopt;
  }
  f.month += 1;
  f.year += f.year >= 70 ? 1900 : 2000;
  return ToTime(f);
}

// "Sun Nov  6 08:49:37 1994": the day is padded with a space to two characters.
std::optional<UnixSeconds> ParseAsctime(std::string_view text) {
  Cursor in(text);
  Fields f;
  int ignored = 0;
  if (!in.OneOf(kDays, ignored) || !in.Literal(" ") || !in.OneOf(kMonths, f.month) ||
      !in.Literal(" ")) {
    return std::nullopt;
  }
  if (in.Literal(" ")) {
    if (!in.Digits(1, f.day)) return std::nullopt;
  } else if (!in.Digits(2, f.day)) {
    return std::nullopt;
  }
  if (!in.Literal(" ") || !ReadTime(in, f) || !in.Literal(" ") || !in.Digits(4, f.year) ||
      !in.Done()) {
    return std::nullopt;
  }
  f.month += 1;
  return ToTime(f);
}

}  // namespace

std::optional<UnixSeconds> ParseHttpDate(std::string_view text) {
  if (auto t = ParseImfFixdate(text)) return t;
  if (auto t = ParseRfc850(text)) return t;
  return ParseAsctime(text);
}

nanoseconds ParseRetryAfter(std::string_view value, system_clock::time_point now) {
  value = Trim(value);
  if (value.empty()) return nanoseconds(0);

  // An integer, optionally signed: a negative one is a valid number that means no delay.
  std::string_view digits = value;
  bool negative = false;
  if (digits.front() == '-' || digits.front() == '+') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && IsDigit(c);
  if (all_digits) {
    if (negative) return nanoseconds(0);
    std::int64_t count = 0;
    for (char c : digits) {
      count = count * 10 + (c - '0');
      if (count > kMaxSeconds) {
        count = kMaxSeconds;
        break;
      }
    }
    return seconds(count);
  }

  // Compared in whole seconds first: dates up to the year 9999 do not fit the clock's
  // nanoseconds.
  const auto when = ParseHttpDate(value);
  if (!when) return nanoseconds(0);
  const auto now_seconds = std::chrono::floor<seconds>(now);
  const std::int64_t ahead = (*when - now_seconds).count();
  if (ahead <= 0) return nanoseconds(0);
  if (ahead > kMaxSeconds) return seconds(kMaxSeconds);
  const nanoseconds delay = nanoseconds(seconds(ahead)) - (now - now_seconds);
  return delay > nanoseconds(0) ? delay : nanoseconds(0);
}

}  // namespace tovix::tunnel
