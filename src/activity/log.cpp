// Opening the archive, beginning records, the history index, status and draining.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "activity/log_internal.h"
#include "base/atomic_file.h"
#include "base/thread_name.h"

namespace tovix::activity {

namespace {

std::uint64_t nowNanos() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

Result<FileTime> modTime(const std::string& path) {
  Result<PathInfo> info = inspectPath(path);
  if (!info) return info.error();
  return info->modified;
}

// A record directory name: a base-10 unsigned 64-bit number other than 0, written the way
// the store writes it (no leading zeros), so the name and the ID always lead to one place.
std::optional<std::uint64_t> parseId(std::string_view name) {
  std::uint64_t id = 0;
  if (name.empty() || name.size() > 20 || name[0] == '0') return std::nullopt;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (ec != std::errc() || end != name.data() + name.size() || id == 0) return std::nullopt;
  return id;
}

// Closes the record's logs and removes what createRecord made.
void removeRecord(RecordState& record) {
  record.stdout_file = UniqueFd();
  record.stderr_file = UniqueFd();
  if (Result<UniqueFd> dir = openDirectory(record.path)) {
    removeAt(dir->get(), kStdoutFile);
    removeAt(dir->get(), kStderrFile);
    removeAt(dir->get(), kJobFile);
  }
  removeDirectory(record.path);
}

// Creates the record directory with both logs open and job.json written; on failure
// removes everything it made.
Result<void> createRecord(RecordState& record) {
  if (Result<void> mkdir = makePrivateDirectory(record.path); !mkdir) return mkdir;
  Result<UniqueFd> dir = openDirectory(record.path);
  Result<void> made = Ok();
  if (!dir) {
    made = dir.error();
  } else {
    for (auto [name, file] : {std::pair{kStdoutFile, &record.stdout_file},
                              std::pair{kStderrFile, &record.stderr_file}}) {
      Result<UniqueFd> created = createExclusiveAt(dir->get(), name);
      if (!created) {
        made = created.error();
        break;
      }
      *file = std::move(*created);
    }
    if (made) made = WriteFileAtomic(record.path + "/" + kJobFile, encodeMeta(record.meta));
  }
  if (!made) removeRecord(record);
  return made;
}

// Claims the request ID and creates the record. Both are written and flushed at once (the
// claim on a thread of its own): they are independent files, and flushes that overlap cost
// the disk about one. Both are durable before this returns, so before the job can run. An
// invalid or already claimed request ID is refused before anything is written; when the
// claim fails anyway, the record is removed again, and a record that cannot be created
// leaves the claim, as the claim alone would. `claim_failed` tells which of the two failed.
Result<void> claimAndCreate(const std::string& root, std::string_view direction,
                            const protocol::Job& job, const Claim& claim, RecordState& record,
                            bool& claim_failed) {
  claim_failed = false;
  if (job.request_id.empty()) return createRecord(record);
  Result<bool> exists = claimExists(root, direction, job.request_id);
  if (!exists || *exists) {
    claim_failed = true;
    return exists ? DuplicateError() : exists.error();
  }
  Result<void> claimed = Ok();
  std::jthread claimer([&] {
    NameThisThread("archive-claim");
    claimed = claimRequest(root, direction, job.request_id, claim);
  });
  Result<void> created = createRecord(record);
  claimer.join();
  if (!claimed) {
    if (created) removeRecord(record);
    claim_failed = true;
    return claimed;
  }
  return created;
}

}  // namespace

std::uint64_t LogState::allocateIdLocked() {
  next_id = std::max(nowNanos(), next_id + 1);
  return next_id;
}

bool LogState::isActiveLocked(std::uint64_t id) const {
  for (const auto& r : active) {
    if (r->meta.id == id) return true;
  }
  return false;
}

Result<void> LogState::refreshIndexLocked() {
  Result<FileTime> stamp = modTime(root);
  if (!stamp) return stamp.error();
  if (index.scanned && *stamp == index.stamp) return Ok();
  std::vector<std::uint64_t> ids;
  Result<void> listed = forEachSubdirectory(
      root, [](std::string_view name) { return parseId(name).has_value(); },
      [&](std::string_view name) {
        const std::uint64_t id = *parseId(name);
        next_id = std::max(next_id, id);
        if (!isActiveLocked(id)) ids.push_back(id);
      });
  if (!listed) return listed;
  std::sort(ids.begin(), ids.end(), std::greater<>());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  index.ids = std::move(ids);
  index.stamp = *stamp;
  index.scanned = true;
  return Ok();
}

void LogState::noteDirectoryChangeLocked() {
  if (Result<FileTime> stamp = modTime(root)) index.stamp = *stamp;
}

void LogState::insertIndexLocked(std::uint64_t id) {
  auto at = std::lower_bound(index.ids.begin(), index.ids.end(), id, std::greater<>());
  if (at != index.ids.end() && *at == id) return;
  index.ids.insert(at, id);
}

Log::Log(std::shared_ptr<LogState> state) : state_(std::move(state)) {
  owner_ = std::shared_ptr<void>(nullptr, [state = state_](void*) {
    std::vector<std::shared_ptr<RecordState>> released;
    {
      std::lock_guard lock(state->mu);
      released.swap(state->active);
      state->drained.notify_all();
      if (!released.empty()) state->status_changes.Bump();
    }
  });
}

Result<Log> Log::Open(const std::string& root, SpaceProbe probe) {
  if (Result<void> made = MakeDirs(root); !made)
    return Errorf("无法打开操作记录：%w", made.error());
  if (Result<PathInfo> info = inspectPath(root); !info || !info->directory) {
    return Errorf("操作记录必须保存在普通目录：%s", root);
  }
  if (Result<void> owned = restrictToOwner(root); !owned) {
    return Errorf("无法保护操作记录：%w", owned.error());
  }
  if (!probe) probe = VolumeSpaceProbe(root);
  auto state = std::make_shared<LogState>(root, std::move(probe));
  std::lock_guard lock(state->mu);
  if (Result<void> scanned = state->refreshIndexLocked(); !scanned) {
    return Errorf("无法索引操作记录：%w", scanned.error());
  }
  return Log(std::move(state));
}

const std::string& Log::root() const {
  static const std::string empty;
  return state_ ? state_->root : empty;
}

Result<Record> Log::Begin(std::string_view direction, std::string_view peer,
                          std::string_view directory, const protocol::Job& job) {
  return BeginTracked(direction, peer, directory, job, false, std::nullopt);
}

Result<Record> Log::BeginTracked(std::string_view direction, std::string_view peer,
                                 std::string_view directory, const protocol::Job& job, bool waiting,
                                 std::optional<RequestProof> proof) {
  if (!state_) {
    if (!job.request_id.empty()) return Error("无法保存任务 ID");
    return Record();
  }
  LogState& log = *state_;
  if (Result<void> space = log.space.reserve(0, true); !space) return space.error();

  std::lock_guard lock(log.mu);
  if (log.draining) return Error("tovix 正在关闭");
  if (Result<void> scanned = log.refreshIndexLocked(); !scanned) return scanned.error();

  Meta meta;
  meta.id = log.allocateIdLocked();
  meta.direction = direction;
  meta.peer = peer;
  meta.directory = !job.dir.empty()     ? job.dir
                   : !directory.empty() ? std::string(directory)
                                        : std::string("用户主目录（默认）");
  meta.job = job;
  meta.started =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  meta.recoverable = proof.has_value();
  if (direction == kIncoming) meta.last_stage = waiting ? "awaiting-approval" : "received";

  const std::uint64_t id = meta.id;
  auto record = std::make_shared<RecordState>(state_, std::move(meta), log.recordPath(id), waiting);

  Claim claim{.record_id = record->meta.id, .proof = std::move(proof)};
  bool claim_failed = false;
  if (Result<void> made = claimAndCreate(log.root, direction, job, claim, *record, claim_failed);
      !made) {
    if (Is(made.error(), kDuplicateErrorTag)) return made.error();
    if (claim_failed) {
      log.problem = "无法登记任务：" + made.error().text();
      log.status_changes.Bump();
      return made.error();
    }
    Error wrapped = Errorf("无法创建操作记录，任务未启动：%w", made.error());
    log.problem = wrapped.text();
    log.status_changes.Bump();
    return wrapped;
  }
  log.active.push_back(record);
  log.noteDirectoryChangeLocked();
  ++log.live_version;
  log.problem.clear();
  log.status_changes.Bump();
  return Record(std::move(record));
}

bool Log::Drain(std::chrono::nanoseconds timeout) {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  state_->draining = true;
  return state_->drained.wait_for(lock, timeout, [&] { return state_->active.empty(); });
}

activity::Status Log::StatusSnapshot() const {
  activity::Status status;
  if (!state_) return status;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& r : state_->active) {
      if (!r->waiting) {
        ++status.active;
      } else if (r->meta.direction == kOutgoing) {
        ++status.waiting;
      }
    }
    status.error = state_->problem;
  }
  // The guard's lock is never taken under the archive lock.
  if (status.error.empty()) {
    status.error = state_->space.warning();
    std::lock_guard lock(state_->warning_mu);
    if (status.error != state_->shown_warning) {
      state_->shown_warning = status.error;
      state_->status_changes.Bump();
    }
  }
  return status;
}

std::uint64_t Log::Version() const { return state_ ? state_->status_changes.Version() : 0; }

std::uint64_t Log::WaitChange(const Context& ctx, std::uint64_t since) const {
  if (!state_) {
    ctx.wait();
    return 0;
  }
  for (;;) {
    const auto next_sample = std::chrono::steady_clock::now() + SpaceGuard::kSampleAge;
    const std::uint64_t version = state_->status_changes.WaitChange(ctx, since, next_sample);
    if (version > since || ctx.is_done()) return version;
    // Free space changes without an event: a fresh snapshot samples it and moves the
    // version when the warning it shows differs.
    (void)StatusSnapshot();
  }
}

std::pair<std::uint64_t, std::uint64_t> Log::Versions() const {
  if (!state_) return {0, 0};
  std::lock_guard lock(state_->mu);
  return {state_->live_version, state_->history_version};
}

}  // namespace tovix::activity
