// Quote: Go's strconv.Quote.
#include "base/format.h"
#include "base/utf8.h"

namespace tovix {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Works from the top hex digit down and ignores bits above the requested digits: 0x1B with two
// digits uses shifts 4 and 0 and appends "1b".
void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

void AppendEscapedRune(std::string& out, char32_t rune) {
  // Tested before IsPrint, because both characters are printable and would otherwise go out
  // unescaped, so a quote would end the quoted text early.
  if (rune == U'"' || rune == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (IsPrint(rune)) {
    AppendRune(out, rune);
    return;
  }
  switch (rune) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (rune < U' ' || rune == 0x7F) {
    out += "\\x";
    AppendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    AppendHex(out, rune, 4);
  } else {
    out += "\\U";
    AppendHex(out, rune, 8);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    DecodedRune decoded = DecodeRune(text);
    // Size 1 tells an invalid byte from a real U+FFFD, which decodes with size 3. The raw byte is
    // written, so 0xFF gives \xff.
    if (decoded.size == 1 && decoded.rune == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else {
      AppendEscapedRune(out, decoded.rune);
    }
    text.remove_prefix(decoded.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace tovix
