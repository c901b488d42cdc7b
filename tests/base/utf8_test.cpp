/*
 * Pins the UTF-8 helpers at their boundaries: decoding and encoding at the ends of each sequence
 * length, validity of whole strings, character classes and space trimming. Tables hold input and
 * expected result, and failures on strings print the input through Quote so that broken bytes stay
 * readable. The class tables are also checked directly, by range and then code point by code
 * point, because the rows of a hand-written table can only sample them.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/unicode_tables.h"

namespace tovix {
namespace {

TEST(Utf8Test, DecodeRuneFollowsGo) {
  struct Case {
    std::string_view input;
    char32_t rune;
    // How far a reader should advance. It is 0 only for empty input and 1 for a bad sequence, so a
    // loop still moves on; with kRuneError in rune, it also tells an encoded U+FFFD from an error.
    std::size_t size;
  };
  // Valid rows take both sides of the length limits: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
  // 0x10000. In e4 b8 ad the payload bits are 4, 0x38 and 0x2D, so 0x4000 + 0xE00 + 0x2D = 0x4E2D,
  // and the z after them is left unread.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD is three bytes long
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xe4\xb8\xadz", 0x4E2D, 3},
      // Invalid: one byte at a time.
      {"\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
      {"\xc0\x80", kRuneError, 1},          // overlong NUL
      {"\xc1\xbf", kRuneError, 1},          // overlong
      {"\xe0\x9f\xbf", kRuneError, 1},      // overlong
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},  // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xed\xbf\xbf", kRuneError, 1},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", kRuneError, 1},  // U+110000
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},  // truncated
      {"\xe2\x28\xa1", kRuneError, 1},
      {"\xf0\x90\x80", kRuneError, 1},
  };
  for (const Case& c : cases) {
    DecodedRune got = DecodeRune(c.input);
    EXPECT_EQ(got.rune, c.rune) << Quote(c.input);
    EXPECT_EQ(got.size, c.size) << Quote(c.input);
  }
}

TEST(Utf8Test, ValidUtf8AndValidText) {
  struct Case {
    std::string_view input;
    bool valid_utf8;
    bool valid_text;
  };
  // The columns differ in one row, the one with a NUL: well-formed UTF-8 but not acceptable text.
  // Its length of 3 is explicit since the literal would otherwise end after a.
  const Case cases[] = {
      {"", true, true},
      {"plain ascii", true, true},
      {"中文和 emoji 😀", true, true},
      {std::string_view("a\0b", 3), true, false},
      {"\xef\xbf\xbd", true, true},
      {"abc\xff", false, false},
      {"\xc0\x80", false, false},
      {"\xed\xa0\x80\xed\xb0\x80", false, false},  // a surrogate pair in CESU-8
      {"\xf4\x90\x80\x80", false, false},
      {"\xe4\xb8", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUtf8(c.input), c.valid_utf8) << Quote(c.input);
    EXPECT_EQ(ValidText(c.input), c.valid_text) << Quote(c.input);
  }
}

TEST(Utf8Test, AppendRuneRoundTripsAndReplacesInvalid) {
  for (char32_t rune : {U'\0', U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF},
                        char32_t{0x800}, char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFF},
                        char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string encoded;
    AppendRune(encoded, rune);
    DecodedRune decoded = DecodeRune(encoded);
    EXPECT_EQ(decoded.rune, rune);
    // Equal sizes show that decoding used up all the bytes that were appended.
    EXPECT_EQ(decoded.size, encoded.size());
  }
  for (char32_t rune :
       {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string encoded;
    AppendRune(encoded, rune);
    EXPECT_EQ(encoded, "\xef\xbf\xbd");
    EXPECT_FALSE(ValidRune(rune));
  }
}

TEST(Utf8Test, CharacterClasses) {
  struct Case {
    char32_t rune;
    bool print;
    bool control_format_separator;
  };
  // The classes exclude each other but do not cover everything: U+00A0, U+3000 and the unassigned
  // U+0378 are in neither.
  const Case cases[] = {
      {U'a', true, false},      {U' ', true, false},    {U'~', true, false},
      {0x00, false, true},      {U'\t', false, true},   {0x1F, false, true},
      {0x7F, false, true},      {0x85, false, true},    {0x9F, false, true},
      {0xA0, false, false},    // no-break space: Zs, not printable
      {0xAD, false, true},     // soft hyphen: Cf
      {0x0300, true, false},   // combining grave accent: Mn
      {0x0378, false, false},  // unassigned
      {0x200B, false, true},    {0x200E, false, true},  {0x202E, false, true},
      {0x2028, false, true},    {0x2029, false, true},  {0x2066, false, true},
      {0x3000, false, false},   {0xFEFF, false, true},  {0xFFFD, true, false},
      {0x4E2D, true, false},    {0x3400, true, false},  // first of a First/Last block
      {0x4DBF, true, false},    {0x9FFF, true, false},  {0xD800, false, false},
      {0xE000, false, false},   {0x1F600, true, false}, {0x31350, true, false},
      {0xE0001, false, true},   {0xE007F, false, true}, {0x10FFFF, false, false},
      {0x110000, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPrint(c.rune), c.print) << std::hex << static_cast<std::uint32_t>(c.rune);
    EXPECT_EQ(IsControlFormatOrSeparator(c.rune), c.control_format_separator)
        << std::hex << static_cast<std::uint32_t>(c.rune);
  }
}

TEST(Utf8Test, GeneratedTablesAreSortedDisjointAndDoNotOverlap) {
  for (auto ranges :
       {unicode_tables::PrintRanges(), unicode_tables::ControlFormatSeparatorRanges()}) {
    ASSERT_FALSE(ranges.empty());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_LE(ranges[i].first, ranges[i].last);
      EXPECT_LE(ranges[i].last, kMaxRune);
      if (i > 0) {
        // Touching ranges must have been merged: after 0-5 a range may start at 7 but not at 6.
        EXPECT_GT(ranges[i].first, ranges[i - 1].last + 1);  // merged and ordered
      }
    }
  }
  for (char32_t rune = 0; rune <= kMaxRune; ++rune) {
    // ASSERT stops at the first overlap; EXPECT could print a failure for a great many code
    // points.
    ASSERT_FALSE(IsPrint(rune) && IsControlFormatOrSeparator(rune))
        << std::hex << static_cast<std::uint32_t>(rune);
  }
}

TEST(Utf8Test, TrimSpaceFollowsGo) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // Trimming works on whole runes from both ends and stops at anything that is not space, broken
  // bytes included: x, space, 0xC0, space loses just the final space.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\n \t\t\r\r\n\n ", ""},
      {" \t\r\n x\t\t\r\r\n\n ", "x"},
      {" \u2000\t\r\n x\t\t\r\r\ny\n \u3000", "x\t\t\r\r\ny"},
      {"1 \t\r\n2", "1 \t\r\n2"},
      {" x\x80", "x\x80"},
      {" x\xc0", "x\xc0"},
      {"x \xc0\xc0 ", "x \xc0\xc0"},
      {"x \xc0 ", "x \xc0"},
      {"x \xe2\x80", "x \xe2\x80"},  // a cut-off U+2000 is not space
      {"x ☺ ", "x ☺"},
      {"\u00a0x\u0085", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not White_Space
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.input), c.want) << Quote(c.input);
}

}  // namespace
}  // namespace tovix
