// Code point tables generated from the Unicode Character Database
// (tools/gen_unicode_tables.py writes unicode_tables.cpp). Used by base/utf8.h.
#pragma once

#include <span>

namespace tovix::unicode_tables {

// An inclusive range of code points.
struct RuneRange {
  char32_t first;
  char32_t last;
};

// Sorted, disjoint ranges of the printable code points: general categories L, M, N, P, S
// and U+0020.
std::span<const RuneRange> PrintRanges();

// Sorted, disjoint ranges of the code points in categories Cc, Cf, Zl and Zp.
std::span<const RuneRange> ControlFormatSeparatorRanges();

// True when `rune` lies in one of `ranges` (binary search).
bool InRanges(std::span<const RuneRange> ranges, char32_t rune);

}  // namespace tovix::unicode_tables
