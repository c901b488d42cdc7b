/*
 * Decodes, encodes and classifies code points in UTF-8 text. DecodeRune holds the rules for valid
 * sequences, and validation, trimming and decoding from the end are built on it. Failure is
 * reported as kRuneError with size 1, so callers test the size as well as the rune. The character
 * classes use short direct checks or a binary search in range tables.
 */
#include "base/utf8.h"

#include <algorithm>
#include <cstdint>

#include "base/unicode_tables.h"

namespace tovix {
namespace {

constexpr std::size_t kMaxRuneBytes = 4;

bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes the last code point of `text`, with the same rules as DecodeRune.
DecodedRune DecodeLastRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  std::size_t end = text.size();
  std::size_t start = end - 1;
  if (static_cast<unsigned char>(text[start]) < 0x80) {
    return {static_cast<unsigned char>(text[start]), 1};
  }
  // Steps back over continuation bytes, but at most to the fourth byte from the end, since no
  // sequence is longer.
  std::size_t limit = end > kMaxRuneBytes ? end - kMaxRuneBytes : 0;
  while (start > limit && IsContinuation(static_cast<unsigned char>(text[start]))) --start;
  DecodedRune decoded = DecodeRune(text.substr(start));
  // The sequence found must end exactly at the end of the text. For C3 A9 80 the walk reaches C3,
  // which decodes with size 2 and not 3, so the last byte alone counts as invalid.
  if (start + decoded.size != end) return {kRuneError, 1};
  return decoded;
}

}  // namespace

namespace unicode_tables {

bool InRanges(std::span<const RuneRange> ranges, char32_t rune) {
  // Finds the first range that starts above `rune`; as the ranges are sorted and disjoint, only
  // the one before it can hold the rune. With 41-5A and 61-7A, 5F lands on the second range and
  // fails against 5A.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), rune,
                             [](char32_t value, const RuneRange& r) { return value < r.first; });
  if (it == ranges.begin()) return false;
  return rune <= std::prev(it)->last;
}

}  // namespace unicode_tables

DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  // Length and the allowed range of the second byte for each lead byte; the narrowed
  // ranges after E0, ED, F0 and F4 refuse overlong forms, surrogates and values above
  // U+10FFFF.
  std::size_t size = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Reached by stray continuation bytes, by C0 and C1, which could only start overlong forms,
    // and by F5 and above, which would exceed U+10FFFF.
    return {kRuneError, 1};
  }
  // Must precede the reads below, which would otherwise run past the end of a truncated sequence.
  if (text.size() < size) return {kRuneError, 1};
  if (byte(1) < low || byte(1) > high) return {kRuneError, 1};
  for (std::size_t i = 2; i < size; ++i) {
    if (!IsContinuation(byte(i))) return {kRuneError, 1};
  }

  // The mask keeps the payload bits of the lead byte: 1F, 0F or 07 for sizes 2, 3 and 4. E2 82 AC
  // starts as 2, grows to 82 and ends as U+20AC.
  char32_t rune = lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) rune = (rune << 6) | (byte(i) & 0x3F);
  return {rune, size};
}

bool ValidRune(char32_t rune) {
  return rune <= kMaxRune && (rune < 0xD800 || rune > 0xDFFF);
}

void AppendRune(std::string& out, char32_t rune) {
  if (!ValidRune(rune)) rune = kRuneError;
  const auto put = [&](std::uint32_t value) { out.push_back(static_cast<char>(value)); };
  if (rune < 0x80) {
    put(rune);
  } else if (rune < 0x800) {
    // The lead byte takes the high bits and each following byte six more: U+00E9 gives C3 A9.
    put(0xC0 | (rune >> 6));
    put(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    put(0xE0 | (rune >> 12));
    put(0x80 | ((rune >> 6) & 0x3F));
    put(0x80 | (rune & 0x3F));
  } else {
    put(0xF0 | (rune >> 18));
    put(0x80 | ((rune >> 12) & 0x3F));
    put(0x80 | ((rune >> 6) & 0x3F));
    put(0x80 | (rune & 0x3F));
  }
}

bool ValidUtf8(std::string_view text) {
  while (!text.empty()) {
    if (static_cast<unsigned char>(text[0]) < 0x80) {
      text.remove_prefix(1);
      continue;
    }
    DecodedRune decoded = DecodeRune(text);
    // A U+FFFD that is really in the text decodes with size 3 and is accepted.
    if (decoded.rune == kRuneError && decoded.size == 1) return false;
    text.remove_prefix(decoded.size);
  }
  return true;
}

bool ValidText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && ValidUtf8(text);
}

bool IsControlFormatOrSeparator(char32_t rune) {
  return unicode_tables::InRanges(unicode_tables::ControlFormatSeparatorRanges(), rune);
}

bool IsPrint(char32_t rune) {
  if (rune >= 0x20 && rune < 0x7F) return true;
  return unicode_tables::InRanges(unicode_tables::PrintRanges(), rune);
}

bool IsSpace(char32_t rune) {
  // The White_Space property of PropList.txt; it has not changed since Unicode 6.3.
  switch (rune) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      return rune >= U'\u2000' && rune <= U'\u200A';
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune first = DecodeRune(text);
    if (!IsSpace(first.rune)) break;
    text.remove_prefix(first.size);
  }
  while (!text.empty()) {
    // Decoding whole code points from the end matters for spaces of several bytes: U+3000 has to
    // go as three bytes at once.
    DecodedRune last = DecodeLastRune(text);
    if (!IsSpace(last.rune)) break;
    text.remove_suffix(last.size);
  }
  return text;
}

}  // namespace tovix
