/*
 * Checks the text that protocol errors show to the user and the decision whether a failed
 * connection may be tried again. Errors are built with Error or NewError, often wrapped by Errorf,
 * WithCause or TemporaryConnection, and then read back through text(), CodeOf, RetryAfterOf,
 * HasKind and CanRetryConnection. Wrapping must not hide the code, text or kind of what lies
 * inside, because these readers look past the outermost error.
 */
#include "protocol/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tovix::protocol {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ErrorsTest, MessageTable) {
  EXPECT_EQ(Message(kCodeRelayUnreachable), "无法连接中继");
  EXPECT_EQ(Message(kCodeRelayBusy), "伙伴正在配对或已有会话，请稍后再试");
  EXPECT_EQ(Message(kCodeRelayFull), "中继已达连接上限，请稍后再试");
  EXPECT_EQ(Message(kCodePeerOffline), "伙伴不在线，请确认两端使用同一中继");
  EXPECT_EQ(Message(kCodeAuthRejected), "伙伴不支持接入申请，请用连接码连接或更新伙伴设备");
  EXPECT_EQ(Message(kCodeCodeInvalid), "连接码无效、已过期或已使用，请查看伙伴设备的最新连接码");
  EXPECT_EQ(Message(kCodeRateLimited), "请求过于频繁，请稍后再试");
  EXPECT_EQ(Message(kCodeUpgradeRequired), "伙伴版本过旧，请升级");
  EXPECT_EQ(Message(kCodeCooldown), "检测到多次错误尝试，请稍后再试");
  // An unlisted code gives an empty string, so the displayed text must then come from the cause or
  // from the code itself.
  EXPECT_EQ(Message("nope"), "");
}

TEST(ErrorsTest, TextFollowsFirstMatch) {
  struct Case {
    const char* name;
    Error error;
    std::string want;
  };
  // The order of precedence is the explicit message, the table text for the code, the text of the
  // cause, then the bare code. A rate-limit delay is rounded up to whole seconds, so 1200 ms shows
  // as 2 and 1 ns as 1, not as a wait of 0 seconds.
  const Case cases[] = {
      {"message wins", NewError(kCodeRelayBusy, "自定义", seconds(5), Error("cause")), "自定义"},
      {"rate limited with delay", NewError(kCodeRateLimited, "", milliseconds(1200)),
       "请求过于频繁，请 2 秒后再试"},
      {"rate limited tiny delay", NewError(kCodeRateLimited, "", nanoseconds(1)),
       "请求过于频繁，请 1 秒后再试"},
      {"rate limited without delay", NewError(kCodeRateLimited), "请求过于频繁，请稍后再试"},
      {"table text over cause", NewError(kCodePeerOffline, "", {}, Error("dial failed")),
       "伙伴不在线，请确认两端使用同一中继"},
      {"unknown code with cause", NewError("weird", "", {}, Error("dial failed")), "dial failed"},
      {"unknown code alone", NewError("weird"), "weird"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.want) << c.name;

  const Error coded = NewError(kCodeRateLimited, "", seconds(3), EofError());
  EXPECT_EQ(CodeOf(coded), kCodeRateLimited);
  EXPECT_EQ(RetryAfterOf(coded), seconds(3));
  EXPECT_TRUE(HasKind(coded, ErrorKind::kEof));  // the cause stays reachable
  EXPECT_EQ(CodeOf(Errorf("relay: %w", coded)), kCodeRateLimited);
  EXPECT_EQ(RateLimitedMessage(seconds(0)), "请求过于频繁，请稍后再试");
  // Zero and negative delays both fall back to the wording without a number.
  EXPECT_EQ(RateLimitedMessage(-seconds(1)), "请求过于频繁，请稍后再试");
  EXPECT_EQ(RateLimitedMessage(seconds(60)), "请求过于频繁，请 60 秒后再试");
}

TEST(ErrorsTest, TemporaryConnectionKeepsTextAndCause) {
  const Error wrapped = TemporaryConnection(NewError(kCodeRelayBusy));
  EXPECT_EQ(wrapped.text(), "伙伴正在配对或已有会话，请稍后再试");
  EXPECT_EQ(CodeOf(wrapped), kCodeRelayBusy);
}

TEST(ErrorsTest, CanRetryConnection) {
  const Error timeout = Error("i/o timeout").WithKind(ErrorKind::kTimeout);
  struct Case {
    const char* name;
    Error error;
    bool want;
  };
  // Two refusals outrank the reasons to retry: cancellation, whether it wraps a timeout or is
  // wrapped by one, and the rate-limited code, even when marked transient by TemporaryConnection.
  // The Windows cases carry raw Winsock numbers, which differ from the errno values used in the
  // SystemError cases, so both sets have to be recognised.
  const Case cases[] = {
      {"canceled", CanceledError(), false},
      {"canceled wrapping a timeout", Errorf("dial: %w", CanceledError().WithCause(timeout)),
       false},
      {"timeout wrapping cancellation", Error(timeout).WithCause(CanceledError()), false},
      {"canceled inside a transient error", TemporaryConnection(CanceledError()), false},
      {"rate limited", NewError(kCodeRateLimited), false},
      {"rate limited made transient", TemporaryConnection(NewError(kCodeRateLimited)), false},
      {"transient", TemporaryConnection(Error("relay closed")), true},
      {"network timeout", timeout, true},
      {"deadline", Errorf("dial: %w", DeadlineExceededError()), true},
      {"temporary resolution",
       Error("lookup relay: temporary failure").WithKind(ErrorKind::kTemporaryResolution), true},
      {"eof", EofError(), true},
      {"unexpected eof", Errorf("read: %w", UnexpectedEofError()), true},
      {"connection reset", SystemError(ECONNRESET, "read"), true},
      {"connection refused", SystemError(ECONNREFUSED, "connect"), true},
      {"network unreachable", SystemError(ENETUNREACH, "connect"), true},
      {"host unreachable", SystemError(EHOSTUNREACH, "connect"), true},
      {"network down", SystemError(ENETDOWN, "connect"), true},
      {"windows reset", Error("wsarecv").WithErrno(10054), true},
      {"windows host unreachable", Error("connectex").WithErrno(10065), true},
      {"permission denied", SystemError(EACCES, "connect"), false},
      {"other coded error", NewError(kCodePeerOffline), false},
      {"plain", Error("设备 ID 格式不正确"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(CanRetryConnection(c.error), c.want) << c.name;
}

}  // namespace
}  // namespace tovix::protocol
