// The App's side of the local control socket: accepting connections, reading and
// classifying each request line, and answering it through the job service (jobs, lookups,
// recoveries) or the control handler (actions for the device model).
//
// Threads: ServeJobs runs on the caller's thread and starts one std::jthread per served
// connection, plus one watcher per request that reads from the client and cancels the
// request when the client sends anything more or closes its end. At most
// `max_connections` connections and `max_remote_calls` remote calls are served at once;
// both places are taken without waiting. The job service and the control handler are
// called from the connection threads, several at a time, and must be safe for that. No
// lock of this module is held while calling them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "local/conn.h"
#include "local/pipe.h"
#include "protocol/job.h"
#include "protocol/job_status.h"
#include "protocol/local.h"
#include "protocol/result.h"

namespace tovix::local {

inline constexpr std::string_view kBusyText = "本机 tovix 服务繁忙，请稍后再试";
inline constexpr std::string_view kInvalidText = "本机任务请求无效";
inline constexpr std::string_view kNoControlText = "本机 App 不支持 MCP，请更新 tovix";
inline constexpr std::string_view kRemoteCallsBusyText = "本机已有 4 个远端调用，请稍后再试";

// What a lookup or recovery gives back: the status (sent to the client when it has a
// request ID, even beside an error) and the error, if the call failed.
struct StatusReply {
  protocol::JobStatus status{};
  std::optional<Error> error{};
};

// The controller's side, as the socket needs it. The App wires its connection manager in:
// RunTarget passes `out` on as the manager's deadline writer (SetWriteDeadline has the
// same signature) and turns a returned error into its failure result; Lookup and Recover
// return the status and error of the manager's lookup and recovery.
class JobService {
 public:
  virtual ~JobService() = default;

  // Runs `job` on the current session (only while `target`, when given, still names it),
  // writing its frames and, on success, its result to `out`. Nothing when the result was
  // written; otherwise the failure result to report (the controller's failureResult of
  // the run's error).
  virtual std::optional<protocol::Result> RunTarget(
      const Context& ctx, const std::optional<protocol::SessionTarget>& target, ReplyWriter& out,
      protocol::Job job) = 0;
  // Looks up the job with this task ID on the partner that received it.
  virtual StatusReply Lookup(const Context& ctx, const std::string& task_id) = 0;
  // Looks it up and copies its missing output into the archive.
  virtual StatusReply Recover(const Context& ctx, const std::string& task_id) = 0;
};

// The device model's handler of control actions: gets the request's context (it ends when
// the client leaves) and the raw "control" JSON; returns the reply value already encoded
// as compact JSON, or an error whose text goes to the client.
using LocalControl =
    std::function<Result<std::string>(const Context& ctx, const JsonRaw& control)>;

// Limits and waits, fixed in the product; tests shorten them.
struct ServeOptions {
  std::size_t max_connections = 12;
  std::size_t max_remote_calls = 4;
  std::chrono::milliseconds request_line_timeout{5000};
  std::chrono::milliseconds busy_reply_timeout{100};
  std::chrono::milliseconds reply_write_timeout{5000};    // lookups, recoveries, control
  std::chrono::milliseconds failure_write_timeout{2000};  // a failed job's result
};

// Serves connections from `listener` until accepting fails; the end of `ctx` closes the
// listener. Returns once every connection it started has been served. `control` may be
// empty (an App without a control handler).
void ServeJobs(const Context& ctx, Listener& listener, JobService& service,
               const LocalControl& control, const ServeOptions& options = {});

// Writes the reply to a control request: the handler's value as kind-1 frames and a
// successful result, or the handler's error as a failed result.
void writeLocalReply(Conn& conn, const Result<std::string>& reply,
                     std::chrono::milliseconds write_timeout);

}  // namespace tovix::local
