/*
 * Builds coded errors with their user-facing texts and decides whether a failed connection attempt
 * is worth repeating. NewError settles the text once, from the message table or its other sources,
 * and attaches the code, delay and cause. CanRetryConnection goes by kinds, codes and system error
 * numbers, never by the text, and looks for those numbers along the whole chain of causes. The
 * tables are constant, so there is no shared mutable state.
 */
#include "protocol/errors.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tovix::protocol {
namespace {

struct CodeText {
  std::string_view code;
  std::string_view text;
};

constexpr CodeText kMessages[] = {
    {kCodeRelayUnreachable, "无法连接中继"},
    {kCodeRelayBusy, "伙伴正在配对或已有会话，请稍后再试"},
    {kCodeRelayFull, "中继已达连接上限，请稍后再试"},
    {kCodePeerOffline, "伙伴不在线，请确认两端使用同一中继"},
    {kCodeAuthRejected, "伙伴不支持接入申请，请用连接码连接或更新伙伴设备"},
    {kCodeCodeInvalid, "连接码无效、已过期或已使用，请查看伙伴设备的最新连接码"},
    {kCodeRateLimited, "请求过于频繁，请稍后再试"},
    {kCodeUpgradeRequired, "伙伴版本过旧，请升级"},
    {kCodeCooldown, "检测到多次错误尝试，请稍后再试"},
};

constexpr std::array<int, 5> kWindowsConnectionErrors = {10050, 10051, 10054, 10061, 10065};

bool ChainHasErrno(const Error& error, std::span<const int> values) {
  return FindInChain(error, [&](const Error& node) {
           // Zero means the node carries no system error, so it is skipped before the list is
           // searched.
           return node.sys_errno() != 0 &&
                  std::find(values.begin(), values.end(), node.sys_errno()) != values.end();
         }) != nullptr;
}

}  // namespace

std::string_view Message(std::string_view code) {
  for (const CodeText& entry : kMessages) {
    if (entry.code == code) return entry.text;
  }
  // Empty tells NewError that the table has no text, and it moves on to the cause or the code.
  return {};
}

std::string RateLimitedMessage(std::chrono::nanoseconds delay) {
  if (delay <= std::chrono::nanoseconds(0)) return std::string(Message(kCodeRateLimited));
  return Sprintf("请求过于频繁，请 %d 秒后再试", DisplaySeconds(delay.count()));
}

Error NewError(std::string_view code, std::string_view message,
               std::chrono::nanoseconds retry_after, std::optional<Error> cause) {
  std::string text;
  if (!message.empty()) {
    text = message;
  } else if (code == kCodeRateLimited && retry_after > std::chrono::nanoseconds(0)) {
    // Must come before the table lookup: rate_limited has a table text too, which would otherwise
    // hide the delay.
    text = RateLimitedMessage(retry_after);
  } else if (!Message(code).empty()) {
    text = Message(code);
  } else if (cause) {
    text = cause->text();
  } else {
    text = code;
  }
  Error error = Error(std::move(text)).WithCode(std::string(code)).WithRetryAfter(retry_after);
  // The cause is moved from only here, after its text may have been copied above.
  if (cause) error = std::move(error).WithCause(std::move(*cause));
  return error;
}

Error TemporaryConnection(Error error) {
  return TransientConnectionError(std::move(error));
}

std::span<const int> WindowsConnectionErrors() {
  return kWindowsConnectionErrors;
}

bool CanRetryConnection(const Error& error) {
  // These two refusals come first because the same chain may also hold a retryable error: a
  // rate_limited error that wraps a timeout must still give false.
  if (IsCanceled(error)) return false;
  if (CodeOf(error) == kCodeRateLimited) return false;
  if (HasKind(error, ErrorKind::kTransientConnection) || IsTimeout(error) ||
      HasKind(error, ErrorKind::kTemporaryResolution)) {
    return true;
  }
  if (HasKind(error, ErrorKind::kEof) || HasKind(error, ErrorKind::kUnexpectedEof)) return true;
  if (ChainHasErrno(error, ConnectionErrnos())) return true;
  // Both lists are tried on every platform. Linux errno values lie far below 10050, so the Windows
  // numbers cannot match one by accident.
  return ChainHasErrno(error, WindowsConnectionErrors());
}

}  // namespace tovix::protocol
