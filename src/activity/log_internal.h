// Shared state behind the Log and Record handles, for the archive's own source files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "activity/files.h"
#include "activity/log.h"
#include "activity/records.h"
#include "activity/space.h"
#include "activity/transcript.h"
#include "activity/writeback.h"
#include "base/change_counter.h"

namespace tovix::activity {

// IDs of finished records, newest first, and the root's modification time when they
// were listed.
struct HistoryIndex {
  bool scanned = false;
  FileTime stamp;
  std::vector<std::uint64_t> ids;
};

struct LogState {
  LogState(std::string root_path, SpaceProbe probe)
      : root(std::move(root_path)), space(std::move(probe)) {}

  const std::string root;
  SpaceGuard space;     // own lock; never used with `mu` held
  Writeback writeback;  // own lock and thread; takes no other lock
  // Moves with every change of the status snapshot (a leaf lock, bumped with `mu` held
  // or alone).
  ChangeCounter status_changes;
  std::mutex warning_mu;      // guards `shown_warning` alone; taken without `mu`
  std::string shown_warning;  // the space warning of the last snapshot

  mutable std::mutex mu;  // the archive lock: everything below
  std::uint64_t live_version = 0;
  std::uint64_t history_version = 0;
  std::uint64_t next_id = 0;
  HistoryIndex index;
  std::set<std::uint64_t> backfills;
  std::vector<std::shared_ptr<RecordState>> active;  // in the order they began
  std::string problem;
  bool draining = false;
  std::condition_variable drained;  // notified when draining and the last record finished

  // Under mu.
  std::uint64_t allocateIdLocked();
  Result<void> refreshIndexLocked();
  void noteDirectoryChangeLocked();
  void insertIndexLocked(std::uint64_t id);
  bool isActiveLocked(std::uint64_t id) const;
  std::string recordPath(std::uint64_t id) const { return root + "/" + std::to_string(id); }
};

// Wakes followers of a record: every notify is seen by every waiter that started waiting
// before it, so no wake-up is lost whatever the number of followers.
class Changes {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++seq_;
    }
    cv_.notify_all();
  }
  std::uint64_t Seen() {
    std::lock_guard lock(mu_);
    return seq_;
  }
  // Waits until a notify after `seen`; returns the new sequence number.
  std::uint64_t WaitAfter(std::uint64_t seen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return seq_ != seen; });
    return seq_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t seq_ = 0;
};

struct RecordState {
  RecordState(std::shared_ptr<LogState> owner, Meta m, std::string dir, bool wait)
      : log(std::move(owner)), meta(std::move(m)), path(std::move(dir)), waiting(wait) {}

  const std::shared_ptr<LogState> log;

  // Under log->mu.
  Meta meta;
  const std::string path;
  bool waiting;
  bool executing = false;
  Transcript stdout_tail;
  Transcript stderr_tail;

  // Held for the whole of the record's finish (flushing the logs, writing the result), so
  // that a second finish waits for the first; taken before out_mu. The output lock itself
  // is held only briefly there, so the readers of the sizes (the output senders) go on
  // while the logs are flushed.
  std::mutex finish_mu;
  // The output lock: everything below. Taken before log->mu, never after.
  std::mutex out_mu;
  UniqueFd stdout_file;
  UniqueFd stderr_file;
  protocol::Offsets sizes{};
  // Each log's size when its early flush was last asked for (see Writeback).
  protocol::Offsets writeback_started{};
  Result<void> save_error;  // sticky
  bool finished = false;

  Changes updates;  // output written or finished
};

// Reads a record directory's job.json and result.json the way the views do.
struct ReadRecord {
  Meta meta;
  RecordOutcome outcome;
  bool can_recover = false;
};

// The history view's entry reader; also used to find records by request ID.
Result<ReadRecord> readEntry(const std::string& root, std::uint64_t id);
// Folds the partner's stored answer into a record read back from disk.
void foldRemote(const std::string& dir, ReadRecord& record);

// The status label of a task outcome; `failed` marks a non-zero code, an error text or an
// incomplete archive.
std::string statusLabel(const protocol::Outcome& outcome, bool failed);

// Claims: path checks, exclusive creation and reading.
Result<void> claimRequest(const std::string& root, std::string_view direction,
                          std::string_view request_id, const Claim& claim);
Result<Claim> readClaim(const std::string& root, std::string_view direction,
                        std::string_view request_id);
// True when a claim file for the request is present (complete or not); an error for an
// invalid request ID or direction.
Result<bool> claimExists(const std::string& root, std::string_view direction,
                         std::string_view request_id);

// Opens stdout.log and stderr.log of a record directory (read-only, or appending).
struct OutputFiles {
  UniqueFd out;
  UniqueFd err;
  protocol::Offsets sizes{};
};
enum class OutputMode { kRead, kAppend };
Result<OutputFiles> openOutputs(const std::string& directory, OutputMode mode);

// Sends the output between `position` and `target` as frames, each written with one Write
// call; `buffer` is working space (grown as needed, kept by the caller across calls).
Result<void> send(const Context& cancel, protocol::Writer& writer, const OutputFiles& files,
                  protocol::Offsets& position, protocol::Offsets target, std::string& buffer);

// Finds the finished record of `direction` that claimed `request_id`. Under mu.
struct Archived {
  std::string directory;
  ReadRecord record;
};
Result<Archived> archivedRequestLocked(const LogState& log, std::string_view direction,
                                       std::string_view request_id);

}  // namespace tovix::activity
