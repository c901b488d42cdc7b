// `tovix mcp`: the MCP server over standard input and output. Every tool call becomes one
// request to the running App over the local control socket; the server holds no partner
// connection and no archive of its own.
//
// Threads: Serve reads its input on the caller's thread; tool calls and submitted jobs run
// on threads of their own (session.h, tasks.h). All of them end before Serve returns.
#pragma once

#include <string>
#include <vector>

#include "agentmcp/exchange.h"
#include "agentmcp/session.h"
#include "agentmcp/tasks.h"
#include "base/context.h"
#include "base/result.h"

namespace tovix::agentmcp {

inline constexpr std::string_view kServerName = "tovix";
extern const std::string_view kInstructions;

// Test seams and limits, fixed in the product.
struct ServeOptions {
  int input_fd = 0;
  int output_fd = 1;
  Dialer dial{};  // absent: the current user's socket (DialLocal)
  CallLimits calls{};
  TrackerLimits tasks{};
};

// The thirteen tools, in the order they are listed, over `tracker` and the App.
std::vector<Tool> Tools(Tracker& tracker, const Dialer& dial, const CallLimits& limits);

// Serves until the input ends (an orderly shutdown: calls in flight and tracked jobs are
// cancelled, their socket connections closed) or `ctx` ends. Returns the input's read
// error, if any.
Result<void> Serve(const Context& ctx, const ServeOptions& options = {});

}  // namespace tovix::agentmcp
