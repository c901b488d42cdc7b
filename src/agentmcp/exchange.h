// The one place where the MCP server talks to the App: one request over its own
// connection of the local control socket, frames back until the result. On top of it,
// collecting a reply's output, control actions and the lookup or recovery of a request.
//
// Threads: every call opens its own connection, so calls run on any thread at the same
// time without sharing a stream. Ending the call's context closes its connection from the
// context's cancellation hook; that unblocks a pending read at once and is how the App
// learns that the caller left. Nothing is retried.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agentmcp/records.h"
#include "base/context.h"
#include "base/result.h"
#include "local/conn.h"
#include "protocol/frame.h"
#include "protocol/local.h"
#include "protocol/result.h"

namespace tovix::agentmcp {

inline constexpr std::string_view kCanceledBeforeText = "调用在提交前已取消或超时";
inline constexpr std::string_view kNoAppText = "请先打开本机 tovix App";
inline constexpr std::string_view kCanceledAfterText = "调用已取消或超时，请在操作记录核对结果";
inline constexpr std::string_view kBrokenText = "本机会话中断，请在操作记录核对结果：%v";
inline constexpr std::string_view kTooLargeText = "本机响应超出大小限制";
inline constexpr std::string_view kOldAppText = "请更新并重新打开本机 tovix App，当前版本不支持 MCP";
inline constexpr std::string_view kBadAnswerText = "本机 App 返回了无效的 MCP 结果";
inline constexpr std::string_view kBadRequestIDText = "请提供完整的远端任务 request_id";
inline constexpr std::string_view kNoStatusText = "未收到可用的远端任务状态";

// Output collected for a control action or lookup is capped at this many bytes.
inline constexpr std::size_t kMaxCollected = 524288;

// Connects to the App (local::DialLocal in the program; tests pass their own socket).
using Dialer = std::function<Result<std::unique_ptr<local::Conn>>(const Context&)>;
// Gets every frame before the result; an error ends the exchange.
using FrameHandler = std::function<Result<void>(const protocol::Frame&)>;

// How long each kind of call may take, counted from the tool call's own context.
struct CallLimits {
  std::chrono::milliseconds control{5000};
  std::chrono::milliseconds review{65000};  // the App waits up to 60 s for its user
  std::chrono::milliseconds lookup{10000};
  std::chrono::milliseconds recover{130000};
};

// Sends `request` and relays the reply's frames to `on_frame`; always ends in a Result
// that tells a request that never reached the App ("not-submitted") from one whose
// outcome is unknown ("result-unknown").
protocol::Result exchange(const Context& ctx, const Dialer& dial, const FrameHandler& on_frame,
                          const protocol::LocalRequest& request);

struct Collected {
  protocol::Result result{};
  std::string output{};  // the stdout frames' data
};
// exchange with the stdout frames gathered (at most kMaxCollected bytes).
Collected collect(const Context& ctx, const Dialer& dial, const protocol::LocalRequest& request);

// Sends a control action and returns the App's answer as compact JSON of an object.
Result<std::string> control(const Context& ctx, const Dialer& dial, const CallLimits& limits,
                            const AgentRequest& request);

// remote_result (recover false) and recover_result (recover true).
Result<LookupAnswer> lookup(const Context& ctx, const Dialer& dial, const CallLimits& limits,
                            const std::string& request_id, bool recover);

// The App's activity snapshot with the record IDs of its items and detail turned into
// decimal text; every other member stays as the App sent it.
Result<std::string> ActivityView(std::string_view snapshot);

}  // namespace tovix::agentmcp
