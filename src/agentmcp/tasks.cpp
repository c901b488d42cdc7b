/*
 * Runs submitted jobs in the background and keeps a view of each for later polling. start
 * validates a job, lists it and launches a thread; there runTask drives the exchange,
 * onFrameLocked folds frames into the view, and the final result closes the task's signal. task
 * and cancelTask find the job by call ID from other threads. mu_ guards this shared state, and a
 * set view.result is what marks a task as finished.
 */
#include "agentmcp/tasks.h"

#include "base/utf8.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "protocol/device_id.h"

namespace tovix::agentmcp {

struct Tracker::Task {
  TaskView view;
  // Raw bytes, possibly cut inside a character. task() converts them into its own copy of the
  // view, so view.stdout_tail stays empty in here.
  std::string stdout_tail;
  std::string stderr_tail;
  CancelFunc cancel;
  Signal done;
  std::jthread thread;  // joined when the task leaves the list, or by ~Tracker
};

void WriteJson(JsonObjectWriter& out, const TaskView& value) {
  out.Field("call_id", value.call_id);
  out.Field("kind", value.kind);
  out.Field("device_id", value.device_id);
  out.Field("phase", value.phase);
  out.FieldOmitEmpty("record_id", value.record_id);
  out.FieldOmitEmpty("request_id", value.request_id);
  out.FieldOmitEmpty("stdout", value.stdout_tail);
  out.FieldOmitEmpty("stderr", value.stderr_tail);
  out.FieldOmitEmpty("truncated", value.truncated);
  out.FieldOmitEmpty("result", value.result);
}

void ReadJson(JsonObjectReader& in, TaskView& value) {
  in.Field("call_id", value.call_id);
  in.Field("kind", value.kind);
  in.Field("device_id", value.device_id);
  in.Field("phase", value.phase);
  in.Field("record_id", value.record_id);
  in.Field("request_id", value.request_id);
  in.Field("stdout", value.stdout_tail);
  in.Field("stderr", value.stderr_tail);
  in.Field("truncated", value.truncated);
  in.Field("result", value.result);
}

std::string ValidUtf8Text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool in_bad_run = false;
  while (!bytes.empty()) {
    const DecodedRune r = DecodeRune(bytes);
    // Size 1 marks a bad byte; a U+FFFD really present in the input has size 3 and is copied. The
    // bytes "a", FF, FE, "b" become "a", one U+FFFD, "b".
    if (r.rune == kRuneError && r.size == 1) {
      if (!in_bad_run) AppendRune(out, kRuneError);
      in_bad_run = true;
    } else {
      out.append(bytes.substr(0, r.size));
      in_bad_run = false;
    }
    bytes.remove_prefix(r.size);
  }
  return out;
}

bool AppendTail(std::string& tail, std::string_view data, std::size_t limit) {
  if (data.size() >= limit) {
    // The new data alone fills the tail. With limit 4, "abcd" onto an empty tail drops nothing,
    // but onto "x" it pushes out the "x" and returns true.
    const bool dropped = data.size() > limit || !tail.empty();
    tail.assign(data.substr(data.size() - limit));
    return dropped;
  }
  tail.append(data);
  if (tail.size() <= limit) return false;
  // With limit 4, "abc" plus "de" makes 5 bytes, so one is erased and "bcde" remains.
  tail.erase(0, tail.size() - limit);
  return true;
}

namespace {

// 26 characters of the base32 alphabet: 130 random bits.
std::string NewCallID() {
  // 17 bytes give 136 bits, enough for 26 characters of 5 bits; 16 bytes would leave the last
  // character only 3 random bits.
  return crypto::Base32Encode(crypto::RandomBytes(17)).substr(0, 26);
}

}  // namespace

Tracker::Tracker(Context lifetime, Dialer dial, TrackerLimits limits)
    : lifetime_(std::move(lifetime)), dial_(std::move(dial)), limits_(limits) {}

Tracker::~Tracker() {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks.swap(tasks_);
  }
  // Every task is cancelled before the first join, so they wind down together. mu_ is not held,
  // because the workers still need it to record their results.
  for (const auto& task : tasks) task->cancel();
  for (const auto& task : tasks) {
    if (task->thread.joinable()) task->thread.join();
  }
}

Result<TaskView> Tracker::start(const Context& call, const std::string& device_id,
                                std::uint64_t session_id, protocol::Job job) {
  if (auto err = call.err()) return *err;
  auto canonical = protocol::ParseID(device_id);
  if (!canonical) return std::move(canonical).error();
  if (session_id == 0) return Error(std::string(kNoSessionText));
  if (Result<void> valid = job.Validate(); !valid) return std::move(valid).error();

  std::shared_ptr<Task> dropped;
  auto task = std::make_shared<Task>();
  TaskView copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t unfinished = 0;
    for (const auto& t : tasks_) unfinished += t->view.result ? 0 : 1;
    if (unfinished >= limits_.max_unfinished) return Error(std::string(kTooManyTasksText));
    // Makes room by dropping the oldest finished task. With the default limits one exists: of 32
    // kept tasks, at most 3 are unfinished at this point.
    if (tasks_.size() >= limits_.max_kept) {
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if ((*it)->view.result) {
          dropped = *it;
          tasks_.erase(it);
          break;
        }
      }
    }
    // With the default grace of 90 seconds, a 60-second job gets 150 seconds in all.
    auto [ctx, cancel] = WithTimeout(
        lifetime_, std::chrono::seconds(job.timeout) +
                       std::chrono::duration_cast<Context::Clock::duration>(limits_.grace));
    task->cancel = cancel;
    task->view = TaskView{.call_id = NewCallID(),
                          .kind = job.kind,
                          .device_id = *canonical,
                          .phase = std::string(kPhaseSubmitting)};
    protocol::LocalRequest request;
    static_cast<protocol::Job&>(request) = std::move(job);
    request.target = protocol::SessionTarget{.device_id = *canonical, .session_id = session_id};
    tasks_.push_back(task);
    copy = task->view;
    // Started under mu_, so the worker cannot publish a result, and the task cannot be chosen for
    // dropping, before task->thread is assigned.
    task->thread = std::jthread([this, task, ctx = ctx, cancel = cancel,
                                 request = std::move(request)]() mutable {
      runTask(task, std::move(ctx), cancel, std::move(request));
    });
  }
  // The dropped task has finished; its thread only has its context left to release.
  if (dropped && dropped->thread.joinable()) dropped->thread.join();
  return copy;
}

void Tracker::runTask(const std::shared_ptr<Task>& task, Context ctx, CancelFunc release,
                      protocol::LocalRequest request) {
  auto on_frame = [this, &task](const protocol::Frame& frame) -> Result<void> {
    std::lock_guard<std::mutex> lock(mu_);
    return onFrameLocked(*task, frame);
  };
  protocol::Result result = exchange(ctx, dial_, on_frame, request);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The result's own request ID wins; if it has none, the one learned from a job info frame is
    // filled in, so view and result agree.
    if (!result.request_id.empty()) {
      task->view.request_id = result.request_id;
    } else {
      result.request_id = task->view.request_id;
    }
    result.outcome = result.Describe(task->view.kind != protocol::kKindFiles);
    task->view.result = std::move(result);
    task->view.phase = std::string(kPhaseFinished);
    // Closed under mu_ after the result is stored, so a waiter that wakes and then locks mu_ sees
    // the finished view.
    task->done.close();
  }
  release();
}

Result<void> Tracker::onFrameLocked(Task& task, const protocol::Frame& frame) {
  TaskView& view = task.view;
  if (frame.kind == protocol::kFrameStdout || frame.kind == protocol::kFrameStderr) {
    // Canceling is sticky: late output must not turn the phase back to running. Only runTask moves
    // it on, to finished.
    if (view.phase != kPhaseCanceling) view.phase = std::string(kPhaseRunning);
    std::string& tail = frame.kind == protocol::kFrameStdout ? task.stdout_tail : task.stderr_tail;
    if (AppendTail(tail, crypto::AsText(frame.data), limits_.tail_bytes)) view.truncated = true;
    return Ok();
  }
  if (frame.kind != protocol::kFrameLocalJobInfo) return Ok();
  auto info = DecodeJson<protocol::LocalJobInfo>(crypto::AsText(frame.data));
  if (!info) return std::move(info).error();
  if (info->record_id != 0) {
    view.record_id = std::to_string(info->record_id);
    view.request_id = info->request_id;
  }
  if (!info->phase.empty() && view.phase != kPhaseCanceling) view.phase = info->phase;
  return Ok();
}

std::shared_ptr<Tracker::Task> Tracker::findLocked(const std::string& call_id) const {
  for (const auto& task : tasks_) {
    if (task->view.call_id == call_id) return task;
  }
  return nullptr;
}

Result<TaskView> Tracker::task(const Context& call, const std::string& call_id,
                               std::int64_t wait_seconds) {
  if (wait_seconds < 0 || wait_seconds > limits_.max_wait_seconds) {
    return Error(std::string(kWaitRangeText));
  }
  std::shared_ptr<Task> task;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The shared pointer keeps the Task alive during the unlocked wait, even if start drops it
    // from the list meanwhile.
    task = findLocked(call_id);
  }
  if (!task) return Error(std::string(kUnknownCallText));
  if (wait_seconds > 0) {
    auto [waiting, stop] = WithTimeout(call, std::chrono::seconds(wait_seconds));
    task->done.wait(waiting);
    stop();
    // Running out of wait_seconds is no error, and the current view is returned; only the end of
    // the caller's own context is.
    if (auto err = call.err()) return *err;
  }
  std::lock_guard<std::mutex> lock(mu_);
  TaskView view = task->view;
  view.stdout_tail = ValidUtf8Text(task->stdout_tail);
  view.stderr_tail = ValidUtf8Text(task->stderr_tail);
  return view;
}

Result<TaskView> Tracker::cancelTask(const std::string& call_id) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Task> task = findLocked(call_id);
  if (!task) return Error(std::string(kUnknownCancelText));
  // A finished task keeps its phase and result. Otherwise this only requests the stop and returns
  // without waiting; runTask records the outcome later.
  if (!task->view.result) {
    task->view.phase = std::string(kPhaseCanceling);
    task->cancel();
  }
  return task->view;
}

}  // namespace tovix::agentmcp
