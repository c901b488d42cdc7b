// One open record: stages, output, finishing and following.
#include <algorithm>
#include <vector>

#include "activity/log_internal.h"
#include "base/atomic_file.h"
#include "base/scope_exit.h"

namespace tovix::activity {

namespace {

constexpr std::string_view kStageApproved = "approved";
constexpr std::string_view kStageExecuting = "execution-entered";
// A log is flushed early each time this much more was written to it.
constexpr std::int64_t kWritebackStep = 8 << 20;

TimePoint now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Flushes and closes one log; the first error wins. A log that was never written to needs
// no flush (a flush of a clean file still costs the device a cache flush): it holds no
// data, and its creation is already durable, since createRecord made it before job.json,
// whose directory flush covers it.
Result<void> sealFile(UniqueFd& file, std::int64_t written) {
  if (!file.valid()) return Ok();
  // The close follows even a failed flush, so the descriptor is given up either way.
  Result<void> synced = written > 0 ? syncFile(file.get(), "fsync") : Ok();
  Result<void> closed = file.Close();
  return synced ? closed : synced;
}

// Saves a stage to job.json first and to memory second. The output lock is held throughout, which
// keeps finish from ending the record halfway; log.mu is released during the disk write so that
// the rest of the archive isn't held up by it.
Result<void> mark(const std::shared_ptr<RecordState>& state, std::string_view stage) {
  if (!state) return Ok();
  RecordState& rec = *state;
  LogState& log = *rec.log;
  std::lock_guard out(rec.out_mu);
  if (rec.finished) return Ok();
  Meta meta;
  bool waiting = false;
  {
    std::lock_guard lock(log.mu);
    meta = rec.meta;
    waiting = rec.waiting;
  }
  // Repeating the current stage writes nothing. Approval counts only while the record waits for
  // it, so a late or unneeded approval is accepted without effect.
  if (stage == meta.last_stage || (stage == kStageApproved && !waiting)) return Ok();
  meta.last_stage = stage;
  meta.approved = meta.approved || stage == kStageApproved;
  Result<void> written = WriteFileAtomic(rec.path + "/" + kJobFile, encodeMeta(meta));
  std::lock_guard lock(log.mu);
  // On failure rec.meta still has the old stage, so the same call can be tried again instead of
  // being dismissed as a repeat.
  if (!written) {
    log.problem = "无法保存任务阶段：" + written.error().text();
    log.status_changes.Bump();
    return Errorf("无法保存任务阶段：%w", written.error());
  }
  rec.meta.last_stage = meta.last_stage;
  rec.meta.approved = meta.approved;
  if (stage == kStageApproved) {
    rec.waiting = false;
    ++log.live_version;
    log.status_changes.Bump();
  } else {
    rec.executing = true;
  }
  return Ok();
}

// Ends the record once: the first caller's outcome is stored, and a later call waits for it and
// then returns Ok, even if that first save failed. Locks are taken in the order finish_mu, out_mu,
// log.mu.
Result<void> finish(const std::shared_ptr<RecordState>& state, RecordOutcome outcome) {
  if (!state) return Ok();
  RecordState& rec = *state;
  LogState& log = *rec.log;
  std::lock_guard finishing(rec.finish_mu);
  // Once finished, no output is taken any more: the logs and sizes are final and are
  // flushed below without the output lock.
  UniqueFd stdout_file;
  UniqueFd stderr_file;
  protocol::Offsets sizes;
  Result<void> save = Ok();
  {
    std::lock_guard out(rec.out_mu);
    if (rec.finished) return Ok();
    // Set in the same lock hold that moves the descriptors out, so archiveOutput refuses new data
    // before it could reach an emptied file.
    rec.finished = true;
    stdout_file = std::move(rec.stdout_file);
    stderr_file = std::move(rec.stderr_file);
    sizes = rec.sizes;
    save = rec.save_error;
    std::lock_guard lock(log.mu);
    outcome.approved = outcome.approved || rec.meta.approved;
    outcome.executing =
        rec.executing && !(outcome.outcome && outcome.outcome->state == "not-started");
  }
  outcome.ended = now();
  Result<void> out_sealed = sealFile(stdout_file, sizes.stdout_bytes);
  Result<void> err_sealed = sealFile(stderr_file, sizes.stderr_bytes);
  // A Result<void> tests true on success, so `save` keeps the earliest error: output writing, then
  // stdout, then stderr.
  if (save) save = out_sealed;
  if (save) save = err_sealed;
  if (!save) {
    outcome.save_error = save.error().text();
    if (outcome.outcome) outcome.outcome->audit_incomplete = true;
  }
  // Written after both logs are sealed, because the outcome has to say whether that worked. It is
  // written even when sealing failed, so the record still gets its result.
  Result<void> written = WriteFileAtomic(rec.path + "/" + kResultFile, encodeOutcome(outcome));
  Result<void> sealed = Ok();
  if (!save && !written) {
    sealed =
        Errorf("未能完整保存操作记录：%w",
               Error(save.error().text() + "\n" + written.error().text()).WithCause(save.error()));
  } else if (!save || !written) {
    sealed = Errorf("未能完整保存操作记录：%w", !save ? save.error() : written.error());
  }
  {
    std::lock_guard lock(log.mu);
    if (!sealed) log.problem = sealed.error().text();
    // Leaving the active list and entering the index happen under one hold of the lock, so whoever
    // takes it finds the record in one of the two.
    std::erase_if(log.active, [&](const auto& r) { return r.get() == &rec; });
    ++log.live_version;
    ++log.history_version;
    log.status_changes.Bump();
    log.insertIndexLocked(rec.meta.id);
    if (log.draining && log.active.empty()) log.drained.notify_all();
  }
  rec.updates.Notify();
  return sealed;
}

}  // namespace

// Reasons are tested before states and `failed` comes last, so the most specific label wins: a
// denied task that is also "not-started" reads as denied, and a timed-out one with a non-zero code
// as timed out.
std::string statusLabel(const protocol::Outcome& outcome, bool failed) {
  if (outcome.reason == "denied") return "已拒绝";
  if (outcome.reason == "approval-expired") return "批准超时";
  if (outcome.reason == "restricted") return "权限拦截";
  if (outcome.state == "timed-out") return "已超时";
  if (outcome.state == "canceled") return "已取消";
  if (outcome.state == "not-started") return "未执行";
  if (outcome.state == "result-unknown") return "结果未知";
  if (failed) return "失败";
  return "已完成";
}

std::uint64_t Record::id() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->log->mu);
  return state_->meta.id;
}

std::string Record::path() const {
  return state_ ? state_->path : std::string();
}

Result<void> Record::MarkApproved() {
  return mark(state_, kStageApproved);
}
Result<void> Record::MarkExecuting() {
  return mark(state_, kStageExecuting);
}

Result<void> Record::Observe(const protocol::Frame& frame) {
  return archiveOutput(frame.kind, crypto::AsText(frame.data));
}

// Groups the frames by stream so that each stream is archived in one call. Frames out A, err B,
// out C become A and C together, then B: order holds within a stream, not between them. Other
// kinds are dropped, and a stdout error leaves stderr unwritten.
Result<void> Record::ObserveAll(std::span<const protocol::Frame> frames) {
  std::vector<std::string_view> parts;
  parts.reserve(frames.size());
  for (std::uint8_t kind : {protocol::kFrameStdout, protocol::kFrameStderr}) {
    parts.clear();
    for (const protocol::Frame& frame : frames) {
      if (frame.kind == kind) parts.push_back(crypto::AsText(frame.data));
    }
    if (Result<void> archived = archiveOutput(kind, parts); !archived) return archived;
  }
  return Ok();
}

Result<void> Record::archiveOutput(std::uint8_t kind, std::string_view data) {
  return archiveOutput(kind, std::span<const std::string_view>(&data, 1));
}

Result<void> Record::archiveOutput(std::uint8_t kind, std::span<const std::string_view> parts) {
  std::size_t total = 0;
  for (std::string_view part : parts) total += part.size();
  if (total == 0 || !state_) return Ok();
  RecordState& rec = *state_;
  std::lock_guard out(rec.out_mu);
  if (rec.finished) return Error("操作记录已结束");
  if (kind != 1 && kind != 2) return Ok();
  // Despite its name, save_error tests true while there is no error. After the first failure
  // neither space nor file is tried again, and each later call returns that same error.
  if (rec.save_error) {
    if (Result<void> space = rec.log->space.reserve(total, false); !space) {
      rec.save_error = space.error();
    }
  }
  if (rec.save_error) {
    UniqueFd& file = kind == 1 ? rec.stdout_file : rec.stderr_file;
    std::size_t n = 0;
    Result<void> written = writePartsCounting(file.get(), parts, &n);
    // `n` is what reached the file, even if the write then failed, so sizes, tail and followers
    // still take in a partial write before the error is kept.
    if (n > 0) {
      std::int64_t& size = kind == 1 ? rec.sizes.stdout_bytes : rec.sizes.stderr_bytes;
      size += static_cast<std::int64_t>(n);
      std::int64_t& started =
          kind == 1 ? rec.writeback_started.stdout_bytes : rec.writeback_started.stderr_bytes;
      // With writes of 3 MiB the size goes 3, 6, 9: the first flush is asked for at 9, and the
      // next at 18, the first size at least 8 beyond it.
      if (size - started >= kWritebackStep) {
        rec.log->writeback.Request(file.get());
        started = size;
      }
      {
        std::lock_guard lock(rec.log->mu);
        Transcript& tail = kind == 1 ? rec.stdout_tail : rec.stderr_tail;
        // Appends just the bytes that landed: for parts of 4 and 5 bytes with n = 6, the whole
        // first part and 2 bytes of the second.
        for (std::size_t i = 0, left = n; i < parts.size() && left > 0; ++i) {
          const std::string_view landed = parts[i].substr(0, left);
          tail.Append(landed);
          left -= landed.size();
        }
        ++rec.log->live_version;
      }
      rec.updates.Notify();
    }
    if (!written) rec.save_error = written.error();
  }
  if (!rec.save_error) return Errorf("无法保存操作输出：%w", rec.save_error.error());
  return Ok();
}

Result<std::size_t> Record::Writer::Write(std::span<const std::uint8_t> data) {
  Result<void> observed = Record(state_).archiveOutput(kind_, crypto::AsText(data));
  if (!observed) {
    // Called after archiveOutput has returned and dropped its locks, so the callback may use the
    // record again.
    if (fail_) fail_(observed.error());
    return observed.error();
  }
  return data.size();
}

Record::Writer Record::OutputWriter(std::uint8_t kind,
                                    std::function<void(const Error&)> fail) const {
  Writer writer;
  writer.state_ = state_;
  writer.kind_ = kind;
  writer.fail_ = std::move(fail);
  return writer;
}

Result<void> Record::CheckSpace() const {
  if (!state_) return Ok();
  return state_->log->space.reserve(0, true);
}

Result<void> Record::OutputError() const {
  if (!state_) return Ok();
  std::lock_guard out(state_->out_mu);
  return state_->save_error;
}

protocol::Offsets Record::Sizes() const {
  if (!state_) return {};
  std::lock_guard out(state_->out_mu);
  return state_->sizes;
}

Result<void> Record::Complete(const protocol::Result& result) {
  if (!state_) return Ok();
  std::string kind;
  {
    // Released before finish is called, since finish takes the output lock, which must come before
    // log->mu.
    std::lock_guard lock(state_->log->mu);
    kind = state_->meta.job.kind;
  }
  const protocol::Outcome described = result.Describe(kind != "files");
  const bool failed = result.code != 0 || !result.error.empty() || described.audit_incomplete;
  RecordOutcome outcome;
  outcome.status = statusLabel(described, failed);
  outcome.message = result.error;
  outcome.exit_code = result.code;
  outcome.approved = result.approved;
  outcome.reason = result.reason;
  outcome.outcome = described;
  return finish(state_, std::move(outcome));
}

void Record::EndWithoutResult(bool canceled, std::string_view message) {
  RecordOutcome outcome;
  outcome.status = canceled ? "已取消调用" : "未收到结果";
  outcome.message = message;
  outcome.reason = "result-unknown";
  outcome.outcome = protocol::Outcome{.state = "result-unknown", .reason = "result-unknown"};
  (void)finish(state_, std::move(outcome));
}

void Record::FailBeforeStart(std::string_view message) {
  RecordOutcome outcome;
  outcome.status = "未执行";
  outcome.message = message;
  outcome.reason = "not-submitted";
  // The "not-started" state also makes finish store `executing` as false, whatever stage was
  // marked.
  outcome.outcome = protocol::Outcome{.state = "not-started", .reason = "not-submitted"};
  (void)finish(state_, std::move(outcome));
}

void ResultSlot::Put(protocol::Result result) {
  std::function<void()> watcher;
  {
    std::lock_guard lock(mu_);
    // The first result stays; later ones are dropped without waking anyone.
    if (result_) return;
    result_ = std::move(result);
    watcher = watcher_;
  }
  // Runs on a copy outside mu_, so the slot isn't locked during the call and Follow may clear
  // watcher_ meanwhile.
  if (watcher) watcher();
}

// Sends archived output as it grows and then the result. It reads through its own descriptors, so
// finish closing the record's files doesn't disturb it. New output, the end of the record, a
// stored result and cancellation all wake it through `updates`.
Result<void> Record::Follow(const Context& cancel, protocol::Writer& writer,
                            ResultSlot& results) const {
  if (!state_) return Error("操作记录不存在");
  RecordState& rec = *state_;
  Result<OutputFiles> files = openOutputs(rec.path, OutputMode::kRead);
  if (!files) return files.error();
  std::string buffer;  // sized by send
  protocol::Offsets position{};

  std::shared_ptr<RecordState> keep = state_;
  {
    std::lock_guard lock(results.mu_);
    results.watcher_ = [keep] { keep->updates.Notify(); };
  }
  const ScopeExit unwatch([&results] {
    std::lock_guard lock(results.mu_);
    results.watcher_ = nullptr;
  });
  Context::Registration on_cancel = cancel.on_done([keep] { keep->updates.Notify(); });

  std::optional<protocol::Result> result;
  for (;;) {
    // Must be read before the sizes and the result. If output arrives after the sizes were copied,
    // the sequence moves from, say, 7 to 8, and WaitAfter(7) returns at once instead of sleeping
    // through it.
    const std::uint64_t seen = rec.updates.Seen();
    protocol::Offsets target;
    {
      std::lock_guard out(rec.out_mu);
      target = rec.sizes;
    }
    if (Result<void> sent = send(cancel, writer, *files, position, target, buffer); !sent) {
      return sent;
    }
    // Reached with a result only on the pass after it was picked up, so output archived before the
    // result was put is sent ahead of it.
    if (result) return protocol::WriteResult(writer, *result);
    {
      std::lock_guard lock(results.mu_);
      result = results.result_;
    }
    if (result) continue;  // send what arrived meanwhile, then the result
    if (std::optional<Error> err = cancel.err()) return *err;
    rec.updates.WaitAfter(seen);
  }
}

}  // namespace tovix::activity
