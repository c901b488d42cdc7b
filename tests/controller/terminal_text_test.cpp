// The terminal output filter and the end labels of commands and terminals.
#include <gtest/gtest.h>

#include "controller/pty_client.h"
#include "protocol/result.h"

namespace tovix::controller {
namespace {

TEST(StripTerminalANSITest, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text\n", "plain text\n"},
      {"a\bb", "b"},
      {"line\n\bx", "line\nx"},               // a backspace never removes a line feed
      {"\b\bx", "x"},                         // nothing to remove
      {"\x1b[31mred\x1b[0m", "red"},          // colour
      {"\x1b[?2004hprompt", "prompt"},        // private mode
      {"\x1b]0;title\x07" "after", "after"},     // window title ended by BEL
      {"\x1b]2;title\x1b\\after", "after"},   // ... or by ESC backslash
      {"\x1b]0;never ends", ""},              // to the end
      {"\x1b(Bx\x1b)0y", "xy"},               // character sets
      {"a\x1b=b", "ab"},                      // ESC and one byte
      {"bell\x07 cr\r\n", "bell cr\n"},
      {"trailing\x1b", "trailing"},
      {"\x1b[", ""},                          // an unfinished control sequence
      {"中文\x1b[1m粗\x1b[m", "中文粗"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stripTerminalANSI(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(TerminalResultTest, Labels) {
  struct Case {
    protocol::Result result;
    bool stopping;
    std::string label;
  };
  const Case cases[] = {
      {{.code = 3}, false, "退出码 3"},
      {{.code = 0}, false, "退出码 0"},
      {{.code = 130, .error = "远端任务已取消", .reason = "canceled"}, false, "已取消"},
      {{.code = 124, .error = "远端任务已超时", .reason = "timed-out"}, false, "执行超时"},
      {{.code = 77, .error = "拒绝", .reason = "denied"}, false, "未执行"},
      {{.code = 125, .error = "未收到远端结果", .reason = "result-unknown"}, true,
       "已请求取消，结果未知"},
      {{.code = 125, .error = "未收到远端结果", .reason = "result-unknown"}, false, "结果未知"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminalResult(c.result, c.stopping), c.label) << c.result.code << c.result.reason;
  }
}

}  // namespace
}  // namespace tovix::controller
