// UTF-8 decoding, encoding and validation with Go's rules, and the Unicode character
// classes the system needs (from tables generated out of the Unicode Character Database).
//
// Valid UTF-8 here is exactly Go's: shortest form only, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovix {

inline constexpr char32_t kRuneError = U'\uFFFD';  // stands for invalid input
inline constexpr char32_t kMaxRune = U'\U0010FFFF';

// One decoded code point and the number of bytes it took.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};

// Decodes the first code point of `text`. Like Go's utf8.DecodeRuneInString: an empty text
// gives {kRuneError, 0}; an invalid, overlong, surrogate or truncated sequence gives
// {kRuneError, 1}, so a caller that advances by `size` always makes progress.
DecodedRune DecodeRune(std::string_view text);

// True when `rune` is a Unicode scalar value: at most U+10FFFF and not a surrogate.
bool ValidRune(char32_t rune);

// Appends the UTF-8 encoding of `rune`; a rune that is not valid appends U+FFFD.
void AppendRune(std::string& out, char32_t rune);

// True when `text` is entirely valid UTF-8.
bool ValidUtf8(std::string_view text);

// True when `text` is valid UTF-8 and holds no NUL byte.
bool ValidText(std::string_view text);

// True for the Unicode general categories Cc (controls), Cf (format characters such as
// U+200B and the bidirectional overrides), Zl and Zp (line and paragraph separators).
bool IsControlFormatOrSeparator(char32_t rune);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020. Other
// spaces, controls, format characters, surrogates, private use and unassigned code points
// are not printable.
bool IsPrint(char32_t rune);

// Go's unicode.IsSpace: the Unicode White_Space property.
bool IsSpace(char32_t rune);

// Go's strings.TrimSpace: `text` without leading and trailing White_Space characters.
// Invalid bytes are not space and stop the trimming.
std::string_view TrimSpace(std::string_view text);

}  // namespace tovix
