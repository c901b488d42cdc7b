// The error value used everywhere in tovix.
//
// An Error carries the text shown to people (Chinese, shown unchanged), and optionally:
// a protocol code, a retry-after delay, a wrapped cause that stays reachable, an identity
// tag for errors that callers recognise by identity, a kind for the conditions that retry
// and cancellation rules look for, the errno of a failed system call, and a typed payload:
// data a caller decides on (an SSH channel-open refusal's reason, a job's Result), kept as
// a value of its own type rather than written into the text or the code.
//
// Errors are plain values: copying one is cheap (the cause and the payload are shared and
// immutable).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"

namespace tovix {

// An identity tag. Errors that callers must recognise by identity (for example the
// archive's duplicate-request error) carry a pointer to one static tag; `Is` compares
// addresses, never texts.
struct ErrorTag {
  std::string_view name;
};

// Conditions that generic rules look for anywhere in a chain.
enum class ErrorKind : std::uint8_t {
  kPlain,
  kCanceled,             // the operation's context was cancelled ("context canceled")
  kDeadlineExceeded,     // the context's deadline passed ("context deadline exceeded")
  kTimeout,              // a network operation reported a timeout
  kTemporaryResolution,  // name resolution failed, marked temporary
  kEof,                  // end of stream ("EOF")
  kUnexpectedEof,        // stream ended inside a unit ("unexpected EOF")
  kShortWrite,           // a write accepted fewer bytes without error ("short write")
  kTransientConnection,  // wraps a cause and marks it worth a retry; text is the cause's
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // Protocol code of this node (empty when none); see CodeOf for the chain.
  const std::string& code() const { return code_; }
  std::chrono::nanoseconds retry_after() const { return retry_after_; }
  const ErrorTag* tag() const { return tag_; }
  // errno of the failed system call at this node, 0 when none.
  int sys_errno() const { return errno_; }
  // The wrapped cause, nullptr when none.
  const Error* cause() const { return cause_.get(); }
  // This node's payload when it holds a T, else nullptr; see PayloadOf for the chain.
  template <typename T>
  const T* payload() const {
    return payload_ ? std::any_cast<T>(payload_.get()) : nullptr;
  }

  // Builders. Each returns the modified error.
  Error WithKind(ErrorKind kind) &&;
  Error WithCode(std::string code) &&;
  Error WithRetryAfter(std::chrono::nanoseconds delay) &&;
  Error WithTag(const ErrorTag& tag) &&;
  Error WithErrno(int value) &&;
  Error WithCause(Error cause) &&;
  template <typename T>
  Error WithPayload(T value) && {
    payload_ = std::make_shared<const std::any>(std::move(value));
    return std::move(*this);
  }

 private:
  std::string text_;
  std::string code_;
  std::chrono::nanoseconds retry_after_{0};
  const ErrorTag* tag_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> payload_;
  int errno_ = 0;
  ErrorKind kind_ = ErrorKind::kPlain;
};

// Go-style fmt.Errorf: formats `format` with Sprintf (base/format.h). The first Error
// argument consumed by a %w verb becomes the cause; its text appears in place.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
  std::string text = Sprintf(format, std::span<const FormatArg>(list, sizeof...(Args)));
  const Error* cause = FirstWrapped(format, std::span<const FormatArg>(list, sizeof...(Args)));
  Error error(std::move(text));
  if (cause != nullptr) error = std::move(error).WithCause(*cause);
  return error;
}

// Walks the chain from `error` through each cause; returns the first node for which
// `match` holds, or nullptr.
const Error* FindInChain(const Error& error, const std::function<bool(const Error&)>& match);

// The payload of the first node in the chain that holds a T, or nullptr. The pointer lives
// as long as any copy of that node.
template <typename T>
const T* PayloadOf(const Error& error) {
  for (const Error* node = &error; node != nullptr; node = node->cause()) {
    if (const T* value = node->payload<T>()) return value;
  }
  return nullptr;
}

// True when the chain holds an error carrying `tag`.
bool Is(const Error& error, const ErrorTag& tag);
// True when the chain holds an error of `kind`.
bool HasKind(const Error& error, ErrorKind kind);
// The first non-empty protocol code in the chain, or empty.
std::string_view CodeOf(const Error& error);
// The retry-after of the first node with a code in the chain, or 0.
std::chrono::nanoseconds RetryAfterOf(const Error& error);
// The first errno in the chain, or 0.
int ErrnoOf(const Error& error);

// True when the chain holds a cancellation (not a deadline).
bool IsCanceled(const Error& error);
// True when the chain holds an expired deadline.
bool IsDeadlineExceeded(const Error& error);
// True when the chain reports a timeout: an expired deadline or a network timeout.
bool IsTimeout(const Error& error);

// The standard errors, with the texts of their Go counterparts.
Error CanceledError();          // "context canceled"
Error DeadlineExceededError();  // "context deadline exceeded"
Error EofError();               // "EOF"
Error UnexpectedEofError();     // "unexpected EOF"
Error ShortWriteError();        // "short write"

// A failed system call: "<operation>: <errno text in lower case>" with the errno kept.
// Timeouts (ETIMEDOUT, EAGAIN on a socket with a deadline) are marked kTimeout by callers
// that know the context.
Error SystemError(int errno_value, std::string_view operation);

// Wraps `cause` as a transient connection error: same text, cause reachable, marked
// worth a retry.
Error TransientConnectionError(Error cause);

}  // namespace tovix
