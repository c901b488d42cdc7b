/*
 * Builds error values that link to their causes, and searches those chains. The builders run on an
 * rvalue, so calls chain on a temporary or an explicitly moved error, and each hands the changed
 * object back by value. The queries share FindInChain, which walks from the outermost error
 * inwards, so when several nodes match, the outer one decides. The factories use the builders to
 * preset the kind or errno that these queries look for.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace tovix {

Error Error::WithKind(ErrorKind kind) && {
  kind_ = kind;
  return std::move(*this);
}

Error Error::WithCode(std::string code) && {
  code_ = std::move(code);
  return std::move(*this);
}

Error Error::WithRetryAfter(std::chrono::nanoseconds delay) && {
  retry_after_ = delay;
  return std::move(*this);
}

Error Error::WithTag(const ErrorTag& tag) && {
  // Only the address is kept, so the tag must outlive every copy of this error.
  tag_ = &tag;
  return std::move(*this);
}

Error Error::WithErrno(int value) && {
  errno_ = value;
  return std::move(*this);
}

Error Error::WithCause(Error cause) && {
  // The cause moves into a shared const node, so copies of this error share one cause instead of
  // duplicating the chain.
  cause_ = std::make_shared<const Error>(std::move(cause));
  return std::move(*this);
}

const Error* FindInChain(const Error& error, const std::function<bool(const Error&)>& match) {
  for (const Error* node = &error; node != nullptr; node = node->cause()) {
    if (match(*node)) return node;
  }
  return nullptr;
}

bool Is(const Error& error, const ErrorTag& tag) {
  return FindInChain(error, [&](const Error& e) { return e.tag() == &tag; }) != nullptr;
}

bool HasKind(const Error& error, ErrorKind kind) {
  return FindInChain(error, [&](const Error& e) { return e.kind() == kind; }) != nullptr;
}

std::string_view CodeOf(const Error& error) {
  // The returned view points into the matching node, so it must not outlive the error that was
  // passed in.
  const Error* node = FindInChain(error, [](const Error& e) { return !e.code().empty(); });
  return node == nullptr ? std::string_view() : std::string_view(node->code());
}

std::chrono::nanoseconds RetryAfterOf(const Error& error) {
  // Matches on the code, not the delay: a delay set on a node without a code is passed over.
  const Error* node = FindInChain(error, [](const Error& e) { return !e.code().empty(); });
  return node == nullptr ? std::chrono::nanoseconds(0) : node->retry_after();
}

int ErrnoOf(const Error& error) {
  const Error* node = FindInChain(error, [](const Error& e) { return e.sys_errno() != 0; });
  return node == nullptr ? 0 : node->sys_errno();
}

bool IsCanceled(const Error& error) { return HasKind(error, ErrorKind::kCanceled); }

bool IsDeadlineExceeded(const Error& error) {
  return HasKind(error, ErrorKind::kDeadlineExceeded);
}

bool IsTimeout(const Error& error) {
  return FindInChain(error, [](const Error& e) {
           return e.kind() == ErrorKind::kTimeout || e.kind() == ErrorKind::kDeadlineExceeded;
         }) != nullptr;
}

Error CanceledError() { return Error("context canceled").WithKind(ErrorKind::kCanceled); }

Error DeadlineExceededError() {
  return Error("context deadline exceeded").WithKind(ErrorKind::kDeadlineExceeded);
}

Error EofError() { return Error("EOF").WithKind(ErrorKind::kEof); }

Error UnexpectedEofError() { return Error("unexpected EOF").WithKind(ErrorKind::kUnexpectedEof); }

Error ShortWriteError() { return Error("short write").WithKind(ErrorKind::kShortWrite); }

Error SystemError(int errno_value, std::string_view operation) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  std::string message = ::strerror_r(errno_value, buffer, sizeof buffer);
  if (!message.empty()) {
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  // With "connect" and ETIMEDOUT this gives "connect: connection timed out"; an empty operation
  // leaves the message alone, without a colon.
  std::string text = operation.empty() ? message : std::string(operation) + ": " + message;
  Error error = Error(std::move(text)).WithErrno(errno_value);
  if (errno_value == ETIMEDOUT) error = std::move(error).WithKind(ErrorKind::kTimeout);
  return error;
}

Error TransientConnectionError(Error cause) {
  // Copied, not moved, because `cause` itself is still needed whole as the wrapped node.
  std::string text = cause.text();
  return Error(std::move(text))
      .WithKind(ErrorKind::kTransientConnection)
      .WithCause(std::move(cause));
}

}  // namespace tovix
