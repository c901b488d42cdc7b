#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tovix {
namespace {

const ErrorTag kTestTag{"test"};

TEST(ErrorTest, ErrorfWrapsCauseAndKeepsItReachable) {
  Error inner = Error("磁盘已满").WithTag(kTestTag).WithErrno(ENOSPC);
  Error outer = Errorf("无法保存操作输出：%w", inner);
  EXPECT_EQ(outer.text(), "无法保存操作输出：磁盘已满");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_TRUE(Is(outer, kTestTag));
  EXPECT_EQ(ErrnoOf(outer), ENOSPC);
}

TEST(ErrorTest, PlainVerbsDoNotWrap) {
  Error inner("x");
  Error outer = Errorf("a %v b", inner);
  EXPECT_EQ(outer.text(), "a x b");
  EXPECT_EQ(outer.cause(), nullptr);
}

TEST(ErrorTest, CodeAndRetryAfterComeFromFirstCodedNode) {
  Error coded = Error("").WithCode("rate_limited").WithRetryAfter(std::chrono::seconds(3));
  Error chain = TransientConnectionError(Errorf("dial: %w", coded));
  EXPECT_EQ(CodeOf(chain), "rate_limited");
  EXPECT_EQ(RetryAfterOf(chain), std::chrono::seconds(3));
  EXPECT_EQ(CodeOf(Error("plain")), "");
}

TEST(ErrorTest, TransientConnectionKeepsText) {
  Error e = TransientConnectionError(EofError());
  EXPECT_EQ(e.text(), "EOF");
  EXPECT_TRUE(HasKind(e, ErrorKind::kTransientConnection));
  EXPECT_TRUE(HasKind(e, ErrorKind::kEof));
}

TEST(ErrorTest, CancellationAndDeadlineAreDistinct) {
  EXPECT_TRUE(IsCanceled(Errorf("op: %w", CanceledError())));
  EXPECT_FALSE(IsCanceled(DeadlineExceededError()));
  EXPECT_TRUE(IsTimeout(DeadlineExceededError()));
  EXPECT_FALSE(IsTimeout(CanceledError()));
  EXPECT_EQ(CanceledError().text(), "context canceled");
  EXPECT_EQ(DeadlineExceededError().text(), "context deadline exceeded");
}

TEST(ErrorTest, SystemErrorKeepsErrnoWithLowerCaseText) {
  Error e = SystemError(ECONNRESET, "read");
  EXPECT_EQ(e.text(), "read: connection reset by peer");
  EXPECT_EQ(e.sys_errno(), ECONNRESET);
  EXPECT_TRUE(IsTimeout(SystemError(ETIMEDOUT, "connect")));
}

}  // namespace
}  // namespace tovix
