// The tool table: names, descriptions, annotations, inputs, and what each sends to the App.
#include "agentmcp/serve.h"

namespace tovix::agentmcp {
namespace {

// Adapts a typed result to what Tool::call returns. An error passes through unencoded, so the
// session can report its text with isError.
template <typename T>
Result<std::string> Encoded(Result<T> value) {
  if (!value) return std::move(value).error();
  return EncodeJson(*value);
}

// A timeout of 0 stands for 60 seconds; other values pass unchanged, and the job is validated
// later in Tracker::start.
protocol::Job RunJob(const ShellInput& in) {
  return protocol::Job{.kind = std::string(protocol::kKindRun),
                       .dir = in.directory,
                       .text = in.command,
                       .timeout = in.timeout_seconds == 0 ? 60 : in.timeout_seconds};
}

// A timeout of 0 becomes 900 seconds, which the tracker's default grace extends to 990. An empty
// sandbox becomes kSandboxReadOnly, so wider access has to be requested explicitly.
protocol::Job CodexJob(const CodexInput& in) {
  return protocol::Job{.kind = std::string(protocol::kKindCodex),
                       .dir = in.directory,
                       .text = in.prompt,
                       .timeout = in.timeout_seconds == 0 ? 900 : in.timeout_seconds,
                       .sandbox = in.sandbox.empty() ? std::string(protocol::kSandboxReadOnly)
                                                     : in.sandbox};
}

// The file request travels as JSON inside the job's text, and the job's dir is left unset.
protocol::Job FilesJob(const FilesInput& in) {
  protocol::FileRequest request{.action = in.action, .path = in.path, .content = in.content};
  // Only a listing gets a default path; for other actions an empty path is passed on as it is.
  if (request.action == protocol::kActionList && request.path.empty()) request.path = ".";
  return protocol::Job{.kind = std::string(protocol::kKindFiles),
                       .text = EncodeJson(request),
                       .timeout = in.timeout_seconds == 0 ? 60 : in.timeout_seconds};
}

}  // namespace

namespace {

using Act = std::function<Result<std::string>(const Context&, AgentRequest)>;

// The device and connection tools: answered by the App.
void AddDeviceTools(std::vector<Tool>& tools, const Act& act) {
  // The boolean is read_only, which ToolsList publishes as both readOnlyHint and idempotentHint,
  // so it must match what the handler does. act is captured by copy because the handler runs long
  // after this function's reference has ended.
  tools.push_back(MakeTool<Empty>(
      "device_state",
      "Show local device ID, connection mode, incoming approvals, outgoing "
      "peer/platform/sessionId, and task counts. Does not disclose the local pairing code.",
      true, [act](const Context& ctx, const Empty&) {
        return act(ctx, {.action = std::string(kActionState)});
      }));
  tools.push_back(MakeTool<Empty>(
      "recent_devices",
      "List successfully connected devices by name and full ID. Select one by passing its ID "
      "to connect. Contains no pairing codes.",
      true, [act](const Context& ctx, const Empty&) {
        return act(ctx, {.action = std::string(kActionRecent)});
      }));
  tools.push_back(MakeTool<AgentConnect>(
      "connect",
      "Connect to a chosen device using LAN discovery, a direct IPv4:port, or an HTTPS relay. "
      "With no code the partner must approve. Starts one attempt; check device_state for its "
      "outcome. Explicit transport settings apply to this attempt only.",
      false, [act](const Context& ctx, const AgentConnect& in) {
        // MakeTool has already decoded the arguments, so the handler forwards the whole record in
        // the request field that belongs to its action.
        return act(ctx, {.action = std::string(kActionConnect), .connect = in});
      }));
  tools.push_back(MakeTool<protocol::SessionTarget>(
      "disconnect",
      "Cancel a pending connection request or disconnect the exact outgoing session "
      "identified by device_id and session_id.",
      false, [act](const Context& ctx, const protocol::SessionTarget& in) {
        return act(ctx, {.action = std::string(kActionDisconnect), .target = in});
      }));
  // Published as local_action but sent as kActionReview. While a person decides, only this call's
  // thread waits; the session's reading thread goes on serving other requests.
  tools.push_back(MakeTool<AgentChange>(
      "local_action",
      "Ask the local tovix user to change access, permissions, preferred mode or relay, rotate "
      "the ID, disconnect incoming access, or share connection information. Waits up to 60 "
      "seconds for a human decision. Use share_connection only when the user asks for a "
      "shareable invitation.",
      false, [act](const Context& ctx, const AgentChange& in) {
        return act(ctx, {.action = std::string(kActionReview), .change = in});
      }));
}

// The job tools and their follow-up: tracked by this MCP process.
void AddJobTools(std::vector<Tool>& tools, Tracker& tracker) {
  // The job tools hold tracker by reference, so it must outlive the session that runs them. ctx
  // matters only until start returns: cancelling the tool call afterwards does not stop the job,
  // which takes cancel_task.
  tools.push_back(MakeTool<ShellInput>(
      "run",
      "Submit a shell command to the specifically identified partner/session, subject to its "
      "approval policy. Returns a call_id; use task for progress, output, and exit status.",
      false, [&tracker](const Context& ctx, const ShellInput& in) {
        return Encoded(tracker.start(ctx, in.device_id, in.session_id, RunJob(in)));
      }));
  tools.push_back(MakeTool<CodexInput>(
      "codex",
      "Delegate a task to Codex CLI on the connected partner. Requires an authorized Codex CLI "
      "there. Defaults to read-only; follow JSONL progress with task or activity.",
      false, [&tracker](const Context& ctx, const CodexInput& in) {
        return Encoded(tracker.start(ctx, in.device_id, in.session_id, CodexJob(in)));
      }));
  tools.push_back(MakeTool<FilesInput>(
      "files",
      "Operate on the directory shared by the partner in workspace mode. Returns a call_id. "
      "The partner checks each path and operation.",
      false, [&tracker](const Context& ctx, const FilesInput& in) {
        return Encoded(tracker.start(ctx, in.device_id, in.session_id, FilesJob(in)));
      }));
  tools.push_back(MakeTool<TaskInput>(
      "task",
      "Read the current state, recent stdout/stderr, archive IDs and final result of a call "
      "from this MCP process. Optionally wait briefly for completion. Full output stays in "
      "activity history.",
      true, [&tracker](const Context& ctx, const TaskInput& in) {
        // ctx bounds only the wait: cancelling this call ends the waiting with an error and leaves
        // the job running.
        return Encoded(tracker.task(ctx, in.call_id, in.wait_seconds));
      }));
  // The answer to cancelling an unfinished job shows the phase canceling, not the outcome; a later
  // task call shows finished and the result.
  tools.push_back(MakeTool<CallID>(
      "cancel_task",
      "Request cancellation of one task submitted by this MCP process. Check task and activity "
      "for the outcome; cancellation does not undo changes.",
      false, [&tracker](const Context&, const CallID& in) {
        return Encoded(tracker.cancelTask(in.call_id));
      }));
}

// The archive's tools: the App's activity and the original partner's results.
void AddRecordTools(std::vector<Tool>& tools, const Act& act, const Dialer& dial,
                    const CallLimits& limits) {
  tools.push_back(MakeTool<AgentActivity>(
      "activity",
      "List active tasks or operation history on this App. Pass record_id as an exact string "
      "to read details and paginated output. Includes GUI, CLI and MCP activity on this device.",
      true, [act](const Context& ctx, const AgentActivity& in) -> Result<std::string> {
        // Unlike the device tools, this one reshapes the App's answer with ActivityView. The
        // lambda names its return type so that the error and the view both convert to
        // Result<std::string>.
        auto snapshot = act(ctx, {.action = std::string(kActionActivity), .activity = in});
        if (!snapshot) return std::move(snapshot).error();
        return ActivityView(*snapshot);
      }));
  // This tool and recover_result share lookup and differ in its last argument: false only reads,
  // while true also updates local history, hence their different read_only flags.
  tools.push_back(MakeTool<TaskID>(
      "remote_result",
      "Look up the result of an existing request_id on the original paired device. Does not "
      "run the task again.",
      true, [dial, limits](const Context& ctx, const TaskID& in) {
        return Encoded(lookup(ctx, dial, limits, in.request_id, false));
      }));
  tools.push_back(MakeTool<TaskID>(
      "recover_result",
      "Sync a known task result and missing output from the original paired device to local "
      "history, without running the task again.",
      false, [dial, limits](const Context& ctx, const TaskID& in) {
        return Encoded(lookup(ctx, dial, limits, in.request_id, true));
      }));
}

}  // namespace

// The order of the calls below is the order in tools/list. Names must be unique across the three
// groups, because Session::callTool takes the last match and would hide an earlier tool.
std::vector<Tool> Tools(Tracker& tracker, const Dialer& dial, const CallLimits& limits) {
  // dial and limits are copied, since act lives on inside the tools after these reference
  // parameters are gone.
  const Act act = [dial, limits](const Context& ctx, AgentRequest request) {
    return control(ctx, dial, limits, request);
  };
  std::vector<Tool> tools;
  AddDeviceTools(tools, act);
  AddJobTools(tools, tracker);
  AddRecordTools(tools, act, dial, limits);
  return tools;
}

}  // namespace tovix::agentmcp
