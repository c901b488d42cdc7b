/*
 * Tests the two steps between raw job output and the text on screen. Transcript keeps the last
 * kCapacity bytes in memory and notes whether older ones were dropped; display replaces control
 * characters and invalid UTF-8 with visible marks.
 */
#include <gtest/gtest.h>

#include <string>

#include "activity/display.h"
#include "activity/transcript.h"

namespace tovix::activity {
namespace {

// Passing the bytes written so far as start continues the alphabet across writes. 26 does not
// divide 65536, so bytes misplaced by a whole buffer length also show up.
std::string pattern(std::size_t n, std::size_t start = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (start + i) % 26);
  return s;
}

TEST(Transcript, KeepsTheLastBytesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    bool dropped;
  };
  // Filling the buffer exactly drops nothing. Two writes of 40000 make 80000 bytes, so the first
  // 14464 are lost and the order must survive the wrap.
  const Case cases[] = {
      {"one write over capacity", {70000}, true},
      {"exactly capacity", {65536}, false},
      {"two writes wrap", {40000, 40000}, true},
      {"small writes below capacity", {10, 20, 30}, false},
      {"full then full", {65536, 65536}, true},
      {"wrap several times", {30000, 30000, 30000, 30000, 1}, true},
  };
  for (const Case& c : cases) {
    Transcript t;
    std::string all;
    for (std::size_t n : c.writes) {
      const std::string p = pattern(n, all.size());
      all += p;
      t.Append(p);
    }
    const std::string want =
        all.size() > Transcript::kCapacity ? all.substr(all.size() - Transcript::kCapacity) : all;
    EXPECT_EQ(t.Bytes(), want) << c.name;
    EXPECT_EQ(t.dropped(), c.dropped) << c.name;
    EXPECT_EQ(t.Text(), (c.dropped ? std::string(kDroppedNotice) : "") + want) << c.name;
  }
}

TEST(Display, FiltersControlsAndInvalidText) {
  struct Case {
    std::string in, want;
  };
  // A CR LF pair gives one newline and a lone CR gives another, so "\r\r\n" yields two. Invalid
  // UTF-8 costs one replacement mark per byte, not per sequence.
  const Case cases[] = {
      {"a\r\nb\rc\x1b", "a\nb\nc\u241b"},
      {"tab\there\nnext", "tab\there\nnext"},
      {"\r\r\n", "\n\n"},
      {std::string("nul\0x", 5), "nul\u2400x"},
      {"del\x7f", "del\u2421"},
      {"\u202e", "\ufffd"},
      {"\u009b", "\ufffd"},
      {"\u061c\u200e\u200f\u202a\u2066\u2069", "\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd"},
      {"\xff\xfe", "\ufffd\ufffd"},
      {"\xe4\xb8", "\ufffd\ufffd"},            // cut multi-byte character
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // encoded surrogate
      {"\xc0\xaf", "\ufffd\ufffd"},            // overlong
      {"中文 ✓ 😀", "中文 ✓ 😀"},
  };
  for (const Case& c : cases) EXPECT_EQ(display(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tovix::activity
