// Tracking of the jobs the tools run, codex and files submit: each job runs its exchange
// with the App on a thread of its own while the agent reads a small view of it (phase,
// archive IDs, the tails of both output streams, the final result) with the tool task and
// stops it with cancel_task.
//
// Threads and locks: one std::jthread per submitted job; start, task and cancelTask run on
// the tool calls' threads. One mutex guards the task list and every view and tail; it is
// taken briefly (also by the frame handler, once per frame) and never while waiting on
// the socket or for a task. A task's context derives from the tracker's lifetime context,
// not from the tool call's, so a job outlives the call that submitted it; the destructor
// cancels every task and joins its thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentmcp/exchange.h"
#include "base/context.h"
#include "base/signal.h"
#include "protocol/job.h"
#include "protocol/result.h"

namespace tovix::agentmcp {

inline constexpr std::string_view kPhaseSubmitting = "submitting";
inline constexpr std::string_view kPhaseAwaitingApproval = "awaiting_approval";
inline constexpr std::string_view kPhaseRunning = "running";
inline constexpr std::string_view kPhaseCanceling = "canceling";
inline constexpr std::string_view kPhaseFinished = "finished";

inline constexpr std::string_view kNoSessionText = "请从 device_state 获取当前 session_id";
inline constexpr std::string_view kTooManyTasksText = "本机已有 4 个 MCP 任务，请先查看现有任务";
inline constexpr std::string_view kWaitRangeText = "wait_seconds 须在 0 到 20 秒之间";
inline constexpr std::string_view kUnknownCallText = "找不到此 MCP 会话的调用，请查看 activity 操作记录";
inline constexpr std::string_view kUnknownCancelText = "找不到此 MCP 会话的调用";

// What the agent sees of one call.
struct TaskView {
  std::string call_id{};
  std::string kind{};
  std::string device_id{};
  std::string phase{};
  std::string record_id{};
  std::string request_id{};
  std::string stdout_tail{};  // "stdout", only in the answer of the tool task
  std::string stderr_tail{};  // "stderr", likewise
  bool truncated = false;
  std::optional<protocol::Result> result{};
};
void WriteJson(JsonObjectWriter& out, const TaskView& value);
void ReadJson(JsonObjectReader& in, TaskView& value);

struct TrackerLimits {
  std::size_t max_unfinished = 4;
  std::size_t max_kept = 32;
  std::size_t tail_bytes = 12288;
  std::int64_t max_wait_seconds = 20;
  std::chrono::milliseconds grace{90000};  // a task's context ends at its timeout plus this
};

// Every run of bytes that is not valid UTF-8 replaced by one U+FFFD.
std::string ValidUtf8Text(std::string_view bytes);

// Appends `data` to a tail that keeps the last `limit` bytes; true when bytes were dropped.
bool AppendTail(std::string& tail, std::string_view data, std::size_t limit);

class Tracker {
 public:
  Tracker(Context lifetime, Dialer dial, TrackerLimits limits = {});
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Checks and submits `job` for the session, returning the new call's view at once.
  Result<TaskView> start(const Context& call, const std::string& device_id,
                         std::uint64_t session_id, protocol::Job job);
  // The call's view with its tails, after waiting up to `wait_seconds` for it to finish.
  Result<TaskView> task(const Context& call, const std::string& call_id, std::int64_t wait_seconds);
  // Cancels an unfinished call; returns its view without the tails.
  Result<TaskView> cancelTask(const std::string& call_id);

 private:
  struct Task;

  void runTask(const std::shared_ptr<Task>& task, Context ctx, CancelFunc release,
               protocol::LocalRequest request);
  Result<void> onFrameLocked(Task& task, const protocol::Frame& frame);
  std::shared_ptr<Task> findLocked(const std::string& call_id) const;

  const Context lifetime_;
  const Dialer dial_;
  const TrackerLimits limits_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Task>> tasks_;  // in the order they were started
};

}  // namespace tovix::agentmcp
