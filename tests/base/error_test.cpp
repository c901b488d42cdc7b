/*
 * Tests the Error type as a chain of nodes, where an outer error may hold the one that caused it.
 * Free functions such as ErrnoOf, CodeOf and PayloadOf search the chain, whereas member functions
 * look at a single node. Wrapping is chosen by the %w verb of Errorf.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tovix {
namespace {

const ErrorTag kTestTag{"test"};

TEST(ErrorTest, ErrorfWrapsCauseAndKeepsItReachable) {
  // Tag and errno sit only on the inner error, so finding them from the outer one proves that the
  // lookups follow the cause.
  Error inner = Error("磁盘已满").WithTag(kTestTag).WithErrno(ENOSPC);
  Error outer = Errorf("无法保存操作输出：%w", inner);
  EXPECT_EQ(outer.text(), "无法保存操作输出：磁盘已满");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_TRUE(Is(outer, kTestTag));
  EXPECT_EQ(ErrnoOf(outer), ENOSPC);
}

TEST(ErrorTest, PlainVerbsDoNotWrap) {
  Error inner("x");
  // %v copies only the text, so nothing else about the inner error can be reached from the result.
  Error outer = Errorf("a %v b", inner);
  EXPECT_EQ(outer.text(), "a x b");
  EXPECT_EQ(outer.cause(), nullptr);
}

TEST(ErrorTest, CodeAndRetryAfterComeFromFirstCodedNode) {
  Error coded = Error("").WithCode("rate_limited").WithRetryAfter(std::chrono::seconds(3));
  // The coded node lies two wrappers down. An error with no code anywhere gives an empty string.
  Error chain = TransientConnectionError(Errorf("dial: %w", coded));
  EXPECT_EQ(CodeOf(chain), "rate_limited");
  EXPECT_EQ(RetryAfterOf(chain), std::chrono::seconds(3));
  EXPECT_EQ(CodeOf(Error("plain")), "");
}

TEST(ErrorTest, PayloadIsFoundByTypeAnywhereInTheChainAndLeavesTextAndCodeAlone) {
  struct Refusal {
    int reason;
  };
  Error inner = Error("busy").WithPayload(Refusal{4});
  // Each node carries a payload of a different type, so each lookup has to pick by type and not
  // take the first payload it meets.
  Error outer = Errorf("rejected (%w)", inner).WithPayload(std::string("outer"));
  EXPECT_EQ(outer.text(), "rejected (busy)");
  EXPECT_EQ(CodeOf(outer), "");
  ASSERT_NE(PayloadOf<Refusal>(outer), nullptr);
  EXPECT_EQ(PayloadOf<Refusal>(outer)->reason, 4);
  EXPECT_EQ(outer.payload<Refusal>(), nullptr);  // on the cause, not this node
  ASSERT_NE(PayloadOf<std::string>(outer), nullptr);
  EXPECT_EQ(*PayloadOf<std::string>(outer), "outer");
  EXPECT_EQ(PayloadOf<int>(outer), nullptr);
  const Error copy = outer;  // copies share the payload
  // Comparing pointers, not values, shows that the copy refers to the same object.
  EXPECT_EQ(PayloadOf<Refusal>(copy), PayloadOf<Refusal>(outer));
}

TEST(ErrorTest, TransientConnectionKeepsText) {
  // The wrapper adds a kind but no text, and the kind of the wrapped error stays visible.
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
  // ETIMEDOUT counts as a timeout just as an expired deadline does, although it comes from the
  // system.
  EXPECT_TRUE(IsTimeout(SystemError(ETIMEDOUT, "connect")));
}

}  // namespace
}  // namespace tovix
