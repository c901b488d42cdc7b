/*
 * Expands Go-style format strings into text. Sprintf copies plain characters and hands each verb
 * to ParseVerb, then passes the next argument to AppendArg, which picks the output form by verb
 * letter and argument type. Bad or missing arguments become markers in the output, so formatting
 * goes on to the end of the string. FirstWrapped walks the format with the same parser, but only
 * to find which error a %w consumes.
 */
#include "base/format.h"

#include <charconv>

#include "base/error.h"

namespace tovix {
namespace {

struct Verb {
  bool sharp = false;
  bool zero = false;
  bool star = false;
  int width = 0;
  char letter = 0;
};

// Spaces go before the sign and zeros after it: -5 in width 4 gives "  -5" without the zero flag
// and "-005" with it. Digits longer than the width are never cut.
void AppendPadded(std::string& out, std::string_view digits, bool negative, const Verb& verb) {
  std::size_t length = digits.size() + (negative ? 1 : 0);
  std::size_t pad = verb.width > 0 && static_cast<std::size_t>(verb.width) > length
                        ? static_cast<std::size_t>(verb.width) - length
                        : 0;
  if (!verb.zero) out.append(pad, ' ');
  if (negative) out.push_back('-');
  if (verb.zero) out.append(pad, '0');
  out.append(digits);
}

void AppendInteger(std::string& out, const FormatArg& arg, const Verb& verb, int base) {
  char buffer[32];
  bool negative = false;
  std::uint64_t magnitude = arg.as_unsigned();
  if (arg.type() == FormatArg::Type::kSigned) {
    std::int64_t value = arg.as_signed();
    negative = value < 0;
    // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
    // fit in a signed 64-bit value.
    magnitude = negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  }
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, base);
  (void)ec;
  std::string digits(buffer, end);
  // The prefix joins the digits before padding, so it counts towards the width: 255 with %#6x
  // gives two spaces and "0xff".
  if (base == 16 && verb.sharp) digits.insert(0, "0x");
  AppendPadded(out, digits, negative, verb);
}

void AppendBad(std::string& out, char letter, std::string_view what) {
  out += "%!";
  out.push_back(letter);
  out += "(";
  out += what;
  out += ")";
}

bool IsInteger(const FormatArg& arg) {
  return arg.type() == FormatArg::Type::kSigned || arg.type() == FormatArg::Type::kUnsigned;
}

// Parses the verb that starts after '%' at `format[i]`; advances i past it.
Verb ParseVerb(std::string_view format, std::size_t& i) {
  Verb verb;
  for (; i < format.size(); ++i) {
    char c = format[i];
    if (c == '#') {
      verb.sharp = true;
    } else if (c == '0' && verb.width == 0 && !verb.star) {
      verb.zero = true;
    } else {
      break;
    }
  }
  if (i < format.size() && format[i] == '*') {
    verb.star = true;
    ++i;
  }
  // The flag loop has already taken a leading zero, so in "%010d" the first 0 sets the zero flag
  // and "10" is read here as the width.
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    verb.width = verb.width * 10 + (format[i] - '0');
    ++i;
  }
  if (i < format.size()) verb.letter = format[i++];
  return verb;
}

// %s, %v and %w: text, an error's text, a bool as a word, an integer in decimal.
void AppendText(std::string& out, const FormatArg& arg, const Verb& verb) {
  switch (arg.type()) {
    case FormatArg::Type::kText:
      // Text is appended as it is; the width only affects integers.
      out += arg.as_text();
      break;
    case FormatArg::Type::kError:
      out += arg.as_error()->text();
      break;
    case FormatArg::Type::kBool:
      out += arg.as_unsigned() != 0 ? "true" : "false";
      break;
    case FormatArg::Type::kSigned:
    case FormatArg::Type::kUnsigned:
      AppendInteger(out, arg, verb, 10);
      break;
    case FormatArg::Type::kNone:
      AppendBad(out, verb.letter, "MISSING");
      break;
  }
}

// Appends `arg` formatted by `verb`.
void AppendArg(std::string& out, const FormatArg& arg, const Verb& verb) {
  switch (verb.letter) {
    case 'd':
    case 'x':
      if (IsInteger(arg)) {
        AppendInteger(out, arg, verb, verb.letter == 'd' ? 10 : 16);
      } else {
        AppendBad(out, verb.letter, "BADTYPE");
      }
      break;
    case 's':
    case 'v':
    case 'w':
      AppendText(out, arg, verb);
      break;
    case 'q':
      if (arg.type() == FormatArg::Type::kText) {
        out += Quote(arg.as_text());
      } else if (arg.type() == FormatArg::Type::kError) {
        out += Quote(arg.as_error()->text());
      } else {
        AppendBad(out, 'q', "BADTYPE");
      }
      break;
    default:
      AppendBad(out, verb.letter, "BADVERB");
      break;
  }
}

}  // namespace

std::string Sprintf(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size();) {
    char c = format[i++];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Checked before ParseVerb so that "%%" prints one percent sign and consumes no argument.
    if (i < format.size() && format[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    Verb verb = ParseVerb(format, i);
    if (verb.star) {
      if (next >= args.size() || !IsInteger(args[next])) {
        AppendBad(out, verb.letter, "BADWIDTH");
        if (next < args.size()) ++next;
        continue;
      }
      // The width argument comes before the value, so `next` now points at the value to print.
      verb.width = static_cast<int>(args[next++].as_signed());
    }
    // For example, "%d of %d" with the single argument 3 gives "3 of %!d(MISSING)". Surplus
    // arguments are ignored.
    if (next >= args.size()) {
      AppendBad(out, verb.letter, "MISSING");
      continue;
    }
    AppendArg(out, args[next++], verb);
  }
  return out;
}

const Error* FirstWrapped(std::string_view format, std::span<const FormatArg> args) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size();) {
    if (format[i++] != '%') continue;
    if (i < format.size() && format[i] == '%') {
      ++i;
      continue;
    }
    Verb verb = ParseVerb(format, i);
    // A star takes an argument of its own: in "%0*d: %w" the width is argument 0, the number 1 and
    // the error 2. Without this step the %w would be matched with the number.
    if (verb.star) ++next;
    if (next >= args.size()) return nullptr;
    const FormatArg& arg = args[next++];
    if (verb.letter == 'w' && arg.type() == FormatArg::Type::kError) return arg.as_error();
  }
  return nullptr;
}

std::int64_t DisplaySeconds(std::int64_t nanoseconds) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  // Covers zero and negative durations too, which also show as 1.
  if (nanoseconds <= kSecond) return 1;
  // Rounds up through the remainder, so 1,500,000,000 ns gives 2 and exactly 2,000,000,000 ns
  // stays 2. Adding almost a second before dividing could overflow near the largest value.
  return nanoseconds / kSecond + (nanoseconds % kSecond != 0 ? 1 : 0);
}

}  // namespace tovix
