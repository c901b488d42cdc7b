/*
 * Rewrites text in one pass, rune by rune: each step decodes the front rune, drops its bytes from
 * the input and appends either those bytes or a visible replacement.
 */
#include "activity/display.h"

#include "base/utf8.h"

namespace tovix::activity {

namespace {

bool isBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    const char32_t r = d.rune;
    const std::string_view bytes = text.substr(0, d.size);
    text.remove_prefix(d.size);
    if (r == U'\r') {
      // The pair counts as one line end: "a\r\nb" becomes "a\nb", not two breaks.
      if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
      out.push_back('\n');
    } else if (r == U'\n' || r == U'\t') {
      out.push_back(static_cast<char>(r));
    } else if (r < 0x20) {
      // The symbols stand in the same order as the controls, so ESC (0x1B) becomes U+241B.
      AppendRune(out, 0x2400 + r);
    } else if (r == 0x7F) {
      AppendRune(out, 0x2421);
    } else if ((r >= 0x80 && r <= 0x9F) || isBidiControl(r) || r == kRuneError) {
      AppendRune(out, kRuneError);  // also each byte of invalid UTF-8
    } else {
      out.append(bytes);
    }
  }
  return out;
}

}  // namespace tovix::activity
