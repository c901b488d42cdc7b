// Request proofs, remote status, replay and backfill: looking a finished job up by its
// request ID on either side of a broken connection.
#include <cerrno>

#include "activity/log_internal.h"
#include "base/atomic_file.h"
#include "protocol/request_id.h"

namespace tovix::activity {

namespace {

// Sets a missing file apart from other failures: RemoteStatus reports the first as "unrecorded",
// and Proof words its error differently.
bool isNotFound(const Error& error) {
  return ErrnoOf(error) == ENOENT;
}

std::string requestIdOf(crypto::ByteView secret) {
  return protocol::RequestID(secret);
}

}  // namespace

// Finds a finished record through its claim. The caller holds log.mu. A request still in the
// active list is refused, and errors from readClaim and readEntry pass through unchanged so that
// isNotFound can still recognise ENOENT.
Result<Archived> archivedRequestLocked(const LogState& log, std::string_view direction,
                                       std::string_view request_id) {
  for (const auto& r : log.active) {
    if (r->meta.direction == direction && r->meta.job.request_id == request_id) {
      return Error("该任务仍在运行，等待结束后再同步记录");
    }
  }
  Result<Claim> claim = readClaim(log.root, direction, request_id);
  if (!claim) return claim.error();
  Result<ReadRecord> record = readEntry(log.root, claim->record_id);
  if (!record) return record.error();
  // The claim only names a record number, so the record itself must point back to the same
  // direction and request; otherwise another job's output could be handed out.
  if (record->meta.direction != direction || record->meta.job.request_id != request_id) {
    return Error("记录与任务 ID 不符");
  }
  return Archived{.directory = log.recordPath(claim->record_id), .record = std::move(*record)};
}

// Starts from "interrupted" and replaces it only on better evidence, so a secret of the wrong
// size, a log without state or an unreadable record still yields a status rather than an error.
protocol::JobStatus Log::RemoteStatus(crypto::ByteView secret) const {
  protocol::JobStatus status;
  status.request_id = requestIdOf(secret);
  status.state = "interrupted";
  if (secret.size() != 32 || !state_) return status;
  Result<Archived> archived = Error("");
  {
    // One lock covers the active scan and the archive lookup, so a record cannot leave the active
    // list between them and be missed by both.
    std::lock_guard lock(state_->mu);
    for (const auto& r : state_->active) {
      if (r->meta.direction != kIncoming || r->meta.job.request_id != status.request_id) continue;
      status.state = r->waiting ? "awaiting-approval" : r->executing ? "executing" : "received";
      status.last_stage = r->meta.last_stage;
      return status;
    }
    archived = archivedRequestLocked(*state_, kIncoming, status.request_id);
  }
  if (!archived) {
    if (isNotFound(archived.error())) status.state = "unrecorded";
    return status;
  }
  const Meta& meta = archived->record.meta;
  const RecordOutcome& outcome = archived->record.outcome;
  if (!protocol::Label(meta.last_stage).empty()) status.last_stage = meta.last_stage;
  // An exit code settles the state unless the outcome is "result-unknown". For example, exit code
  // 1 with executing false gives "not-started", with executing true "finished"; without a code the
  // state stays "interrupted".
  if (outcome.exit_code && (!outcome.outcome || outcome.outcome->state != "result-unknown")) {
    status.state = outcome.executing ? "finished" : "not-started";
    status.exit = outcome.exit_code;
    status.reason = outcome.reason;
    status.outcome = outcome.outcome;
  }
  if (meta.job.replay) {
    Result<OutputFiles> files = openOutputs(archived->directory, OutputMode::kRead);
    if (!files) return status;
    status.output = files->sizes;
  }
  return status;
}

Result<void> Log::Replay(
    const Context& cancel, const protocol::ReplayRequest& request, protocol::Writer& writer,
    const std::function<bool(const protocol::Job&, const std::string&)>& allowed) const {
  if (!state_ || request.proof.size() != 32 || !request.from.Within(request.through)) {
    return Error("同步请求无效");
  }
  Result<Archived> archived = Error("");
  {
    std::lock_guard lock(state_->mu);
    archived = archivedRequestLocked(*state_, kIncoming, requestIdOf(request.proof));
  }
  if (!archived || !archived->record.meta.job.replay) return Error("没有可同步的对应任务记录");
  const Meta& meta = archived->record.meta;
  // An empty callback counts as refusal. The check uses the recorded job and directory, not
  // anything from the request.
  if (!allowed || !allowed(meta.job, meta.directory)) {
    return Error("当前接入权限不允许同步此任务的输出");
  }
  Result<OutputFiles> files = openOutputs(archived->directory, OutputMode::kRead);
  if (!files) return Error("远端输出不可读取");
  // The sizes must match exactly: if the request ends at 500 bytes of stdout and the log now holds
  // 520, the replay is refused.
  if (files->sizes.stdout_bytes != request.through.stdout_bytes ||
      files->sizes.stderr_bytes != request.through.stderr_bytes) {
    return Error("远端记录已变化，请重新查询");
  }
  protocol::Offsets position = request.from;
  std::string buffer;  // sized by send
  return send(cancel, writer, *files, position, request.through, buffer);
}

Result<RequestProof> Log::Proof(std::string_view request_id) const {
  if (!state_) return Error("本机没有此任务的查询凭证");
  Result<Claim> claim = readClaim(state_->root, kOutgoing, request_id);
  if (!claim) {
    if (isNotFound(claim.error())) return Error("本机没有此任务的查询凭证");
    return Error("本机任务查询凭证无法读取");
  }
  // The ID is derived from the secret again, so a damaged claim or one filed under the wrong ID is
  // reported as unreadable.
  if (!claim->proof || claim->proof->secret.size() != 32 ||
      requestIdOf(claim->proof->secret) != request_id) {
    return Error("本机任务查询凭证无法读取");
  }
  return *claim->proof;
}

Result<void> Log::SaveRemote(const protocol::JobStatus& status) const {
  if (!state_ || !status.Valid(status.request_id)) return Ok();
  // Passing states are dropped with Ok: "executing" without output is not saved, while
  // "interrupted" is saved once it carries a last stage.
  const bool lasting = status.state == "not-started" || status.state == "finished" ||
                       status.output.has_value() ||
                       (status.state == "interrupted" && !status.last_stage.empty());
  if (!lasting) return Ok();
  Result<Claim> claim = readClaim(state_->root, kOutgoing, status.request_id);
  if (!claim) return claim.error();
  std::lock_guard lock(state_->mu);
  const std::string dir = state_->recordPath(claim->record_id);
  // A saved status already marked as synced must not be replaced by one that is not. If the old
  // file cannot be opened, read or decoded, the new status is written.
  if (!status.output_synced) {
    if (Result<UniqueFd> base = openDirectory(dir)) {
      if (Result<std::string> text = readFileAt(base->get(), kRemoteFile, kJsonLimit)) {
        Result<protocol::JobStatus> old = decodeRemote(*text);
        if (old && old->Valid(status.request_id) && old->output_synced) return Ok();
      }
    }
  }
  if (Result<void> written = WriteFileAtomic(dir + "/" + kRemoteFile, encodeRemote(status));
      !written) {
    return Errorf("无法保存查询到的远端结果：%w", written.error());
  }
  ++state_->history_version;
  return Ok();
}

Result<Backfill> Log::BeginBackfill(std::string_view request_id, protocol::Offsets end) const {
  if (!state_) return Error("此任务不支持同步输出");
  std::lock_guard lock(state_->mu);
  Result<Archived> archived = archivedRequestLocked(*state_, kOutgoing, request_id);
  if (!archived) return archived.error();
  const Meta& meta = archived->record.meta;
  if (!meta.recoverable || !meta.job.replay) return Error("此任务不支持同步输出");
  if (state_->backfills.contains(meta.id)) return Error("此任务正在同步");
  Result<OutputFiles> files = openOutputs(archived->directory, OutputMode::kAppend);
  if (!files) return files.error();
  if (!files->sizes.Within(end)) return Error("本机记录位置与远端不符，未覆盖已保存的输出");
  // Inserted after the last check that can fail, so no early return leaves the ID behind and
  // blocks later attempts; Backfill::Close removes it.
  state_->backfills.insert(meta.id);
  Backfill backfill;
  backfill.log_ = state_;
  backfill.id_ = meta.id;
  backfill.out_ = std::move(files->out);
  backfill.err_ = std::move(files->err);
  backfill.from_ = backfill.at_ = files->sizes;
  backfill.end_ = end;
  backfill.open_ = true;
  return backfill;
}

// Clearing other.open_ moves the duty to close. BeginBackfill returns its local while holding mu,
// and a moved-from object that still closed would lock mu again.
Backfill::Backfill(Backfill&& other) noexcept
    : log_(std::move(other.log_)),
      id_(other.id_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      from_(other.from_),
      at_(other.at_),
      end_(other.end_),
      open_(std::exchange(other.open_, false)) {}

Backfill& Backfill::operator=(Backfill&& other) noexcept {
  if (this != &other) {
    // Must run before log_ and id_ are replaced, since it releases the old record's entry.
    Close();
    log_ = std::move(other.log_);
    id_ = other.id_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    from_ = other.from_;
    at_ = other.at_;
    end_ = other.end_;
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

Backfill::~Backfill() {
  Close();
}

Result<void> Backfill::Append(const protocol::Frame& frame) {
  const std::uint8_t kind = frame.kind;
  const std::string_view data = crypto::AsText(frame.data);
  if (kind != 1 && kind != 2) return Error("无效的同步输出帧");
  if (!open_) return Error("远端输出尚未收齐");
  std::int64_t& at = kind == 1 ? at_.stdout_bytes : at_.stderr_bytes;
  const std::int64_t end = kind == 1 ? end_.stdout_bytes : end_.stderr_bytes;
  // With end 500 and at 480, 20 bytes pass and 21 are refused before anything is written.
  if (static_cast<std::int64_t>(data.size()) > end - at) return Error("同步内容超出远端记录大小");
  if (Result<void> space = log_->space.reserve(data.size(), false); !space) return space;
  const int fd = kind == 1 ? out_.get() : err_.get();
  std::size_t done = 0;
  Result<void> written = writeCounting(fd, data, &done);
  // Counts the bytes written even when the write failed part way, so the position still matches
  // the log.
  at += static_cast<std::int64_t>(done);
  return written;
}

Result<void> Backfill::Finish() {
  if (!open_ || at_.stdout_bytes != end_.stdout_bytes || at_.stderr_bytes != end_.stderr_bytes) {
    return Error("远端输出尚未收齐");
  }
  Result<void> out = syncFile(out_.get(), "fsync stdout.log");
  Result<void> err = syncFile(err_.get(), "fsync stderr.log");
  if (!out && !err) return Error(out.error().text() + "\n" + err.error().text());
  return out ? err : out;
}

// Takes effect once per open backfill. The files close before the ID is released, so a new
// backfill cannot start while these descriptors are open; the version rises only if bytes were
// added.
void Backfill::Close() {
  if (!open_) return;
  open_ = false;
  (void)out_.Close();
  (void)err_.Close();
  std::lock_guard lock(log_->mu);
  log_->backfills.erase(id_);
  if (at_.stdout_bytes != from_.stdout_bytes || at_.stderr_bytes != from_.stderr_bytes) {
    ++log_->history_version;
  }
}

}  // namespace tovix::activity
