/*
 * Feeds Quote a table of inputs and compares each result with a fixed literal, then checks that
 * Sprintf's %q gives the same escaping in the middle of a format string.
 */
#include <gtest/gtest.h>

#include "base/format.h"

namespace tovix {
namespace {

// Expected values are the outputs of Go's strconv.Quote.
TEST(QuoteTest, MatchesGo) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // The third input needs its length spelled out, because a view built from the bare literal would
  // stop at the NUL: a (1), NUL (1), U+200B (3), 0xFF (1) and the emoji (4) make 10 bytes.
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {std::string_view("a\x00\u200b\xff\U0001F600", 10), "\"a\\x00\\u200b\\xff😀\""},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"\"'", R"("\"'")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\u263a", R"("☺")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\x04", R"("\x04")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\x7f", R"("\x7f")"},
      {"\u0085\u00ad\u2028\u202e\ufeff", R"("\u0085\u00ad\u2028\u202e\ufeff")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\ufffd", R"("�")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"中文 ok", R"("中文 ok")"},
      {"\u0301", R"("́")"},  // combining mark: printable
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.input), c.want);
}

TEST(QuoteTest, IsTheQVerb) {
  EXPECT_EQ(Sprintf("名称 %q 无效", "a\nb"), "名称 \"a\\nb\" 无效");
}

}  // namespace
}  // namespace tovix
