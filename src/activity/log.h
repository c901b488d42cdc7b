// The activity archive: one directory per operation that crossed between two devices,
// with the job, its confirmed stages, both output streams byte for byte and the result.
//
// `Log` and `Record` are handles: copies share one archive or record. A default-made
// handle is absent; every operation accepts an absent handle as the rules below say, so
// callers without an archive need no special cases.
//
// Locks: each record's output lock is taken before the archive lock, never after; the
// space guard's lock is never taken while the archive lock is held. Files are read and
// JSON is written without the archive lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activity/files.h"
#include "activity/records.h"
#include "activity/space.h"
#include "activity/views.h"
#include "base/context.h"
#include "base/result.h"
#include "protocol/frame.h"
#include "protocol/job.h"
#include "protocol/job_status.h"
#include "protocol/offsets.h"
#include "protocol/result.h"
#include "protocol/stream.h"

namespace tovix::activity {

struct LogState;
struct RecordState;
class Record;
class Backfill;

// Direction of a record.
inline constexpr std::string_view kIncoming = "收到";  // received from a partner
inline constexpr std::string_view kOutgoing = "发出";  // sent to a partner

// Identity of the duplicate-request error; callers test it with tovix::Is.
inline constexpr ErrorTag kDuplicateErrorTag{"activity.duplicate"};
// "此任务 ID 已登记，未重复执行", tagged with kDuplicateErrorTag.
Error DuplicateError();

// The archive's state shown in the device state.
struct Status {
  int active = 0;     // open records not waiting for an approval
  int waiting = 0;    // open outgoing records waiting for the partner's approval
  std::string error;  // the archive's problem, else the space warning
};
void WriteJson(JsonObjectWriter& out, const Status& value);
void ReadJson(JsonObjectReader& in, Status& value);

// Hands the final result of a job to `Record::Follow`, once; later results are ignored.
class ResultSlot {
 public:
  void Put(protocol::Result result);

 private:
  friend class Record;
  std::mutex mu_;
  std::optional<protocol::Result> result_;
  std::function<void()> watcher_;
};

// Retention: what `Prune` keeps.
struct RetentionPolicy {
  std::chrono::nanoseconds max_age{0};  // 0 or less: no age rule
  std::int64_t max_bytes = 0;           // 0 or less: no size rule
  int max_records = 0;                  // 0 or less: no count rule
  std::function<TimePoint()> now;       // absent: the system clock
};

struct PruneResult {
  int removed = 0;
  std::int64_t freed_bytes = 0;
  int remaining = 0;
  std::int64_t total_bytes = 0;
  // The first record that could not be deleted; it stays listed and the counts above
  // describe what really happened.
  std::optional<Error> deletion_error;
};

class Log {
 public:
  Log() = default;  // an absent archive

  // Opens (creating it if needed) the archive in `root`. `probe` reports the volume's free
  // space; absent means the real volume of `root`.
  static Result<Log> Open(const std::string& root, SpaceProbe probe = {});

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& root() const;

  Result<Record> Begin(std::string_view direction, std::string_view peer,
                       std::string_view directory, const protocol::Job& job);
  Result<Record> BeginTracked(std::string_view direction, std::string_view peer,
                              std::string_view directory, const protocol::Job& job, bool waiting,
                              std::optional<RequestProof> proof);

  // Refuses new records from now on and waits up to `timeout` for the open ones to
  // finish. True when none is open any more.
  bool Drain(std::chrono::nanoseconds timeout);

  // A copy of the archive's status (named apart from the Snapshot type of the views).
  activity::Status StatusSnapshot() const;
  // A counter that moves on every change of StatusSnapshot, and a wait until it is above
  // `since`: the version then, or the current one when `ctx` ends first. Free space has no
  // event: a wait samples it every SpaceGuard::kSampleAge, and so does every snapshot, and
  // a changed warning moves the version. An absent archive stays at 0.
  std::uint64_t Version() const;
  std::uint64_t WaitChange(const Context& ctx, std::uint64_t since) const;
  // (live version, history version): change counters the views poll.
  std::pair<std::uint64_t, std::uint64_t> Versions() const;

  // The views. They never fail; problems are in the Snapshot's error.
  Snapshot History(const Query& query) const;
  Snapshot Live(std::uint64_t id) const;

  // Host side of a controller's lookup: the state of the incoming job behind `secret`.
  protocol::JobStatus RemoteStatus(crypto::ByteView secret) const;
  // Host side of a replay: sends the requested output range of a finished incoming job.
  // `allowed` decides whether the current access may read that job (job, its directory).
  Result<void> Replay(
      const Context& cancel, const protocol::ReplayRequest& request, protocol::Writer& writer,
      const std::function<bool(const protocol::Job&, const std::string&)>& allowed) const;

  // Controller side: the proof kept for an outgoing request, a partner's answer to store,
  // and the pull of missing output.
  Result<RequestProof> Proof(std::string_view request_id) const;
  Result<void> SaveRemote(const protocol::JobStatus& status) const;
  Result<Backfill> BeginBackfill(std::string_view request_id, protocol::Offsets end) const;

  // Removes old finished records by the policy.
  Result<PruneResult> Prune(const RetentionPolicy& policy) const;

 private:
  friend class Record;
  friend class Backfill;
  explicit Log(std::shared_ptr<LogState> state);
  std::shared_ptr<LogState> state_;
  // Shared by the copies of this Log. When the last one goes, the open records leave the
  // archive's list (they stay on disk as interrupted records), which releases the state.
  std::shared_ptr<void> owner_;
};

// One open operation.
class Record {
 public:
  Record() = default;  // an absent record: everything is accepted and discarded

  explicit operator bool() const { return state_ != nullptr; }
  std::uint64_t id() const;
  // The record's directory (empty for an absent record).
  std::string path() const;

  Result<void> MarkApproved();
  Result<void> MarkExecuting();

  // Archives one output frame (kind 1 stdout, kind 2 stderr; other kinds are ignored).
  Result<void> Observe(const protocol::Frame& frame);
  // The same for several frames, in order, with one write per stream: all of them are
  // archived when it succeeds.
  Result<void> ObserveAll(std::span<const protocol::Frame> frames);

  // A byte writer for one stream. `fail` runs once for each write that cannot be archived.
  class Writer final : public protocol::Writer {
   public:
    // Archives `data`; reports all of it written, or the error (nothing counted written).
    Result<std::size_t> Write(std::span<const std::uint8_t> data) override;

   private:
    friend class Record;
    std::shared_ptr<RecordState> state_;
    std::uint8_t kind_ = 0;
    std::function<void(const Error&)> fail_;
  };
  Writer OutputWriter(std::uint8_t kind, std::function<void(const Error&)> fail) const;

  // The space guard's verdict for a fresh sample.
  Result<void> CheckSpace() const;
  // The sticky output failure, if any.
  Result<void> OutputError() const;
  // Bytes archived so far per stream.
  protocol::Offsets Sizes() const;

  // Finishing; only the first call has an effect, later ones succeed.
  Result<void> Complete(const protocol::Result& result);
  void EndWithoutResult(bool canceled, std::string_view message);
  void FailBeforeStart(std::string_view message);

  // Streams the archived output to `writer` as it grows and ends with the result frame
  // once `results` delivers it, after all output archived before it.
  Result<void> Follow(const Context& cancel, protocol::Writer& writer, ResultSlot& results) const;

 private:
  friend class Log;
  Result<void> archiveOutput(std::uint8_t kind, std::string_view data);
  Result<void> archiveOutput(std::uint8_t kind, std::span<const std::string_view> parts);
  explicit Record(std::shared_ptr<RecordState> state) : state_(std::move(state)) {}
  std::shared_ptr<RecordState> state_;
};

// Fills the local logs of an outgoing record with output the partner archived.
class Backfill {
 public:
  Backfill(Backfill&&) noexcept;
  Backfill& operator=(Backfill&&) noexcept;
  ~Backfill();  // closes

  // The offsets to ask the partner to replay from.
  protocol::Offsets Offsets() const { return from_; }
  Result<void> Append(const protocol::Frame& frame);
  Result<void> Finish();
  void Close();

 private:
  friend class Log;
  Backfill() = default;
  std::shared_ptr<LogState> log_;
  std::uint64_t id_ = 0;
  UniqueFd out_, err_;
  protocol::Offsets from_{}, at_{}, end_{};
  bool open_ = false;
};

}  // namespace tovix::activity
