// Retention: removes whole finished records by age, then the oldest beyond a count and a
// total size. Open records and records being backfilled are never touched.
#include <filesystem>
#include <set>

#include "activity/log_internal.h"

namespace tovix::activity {

namespace {

// The start of a record: "started" of its job.json, else its directory's modification
// time, else the time its ID encodes.
std::optional<TimePoint> recordTimestamp(const std::string& path, std::uint64_t id) {
  if (Result<UniqueFd> dir = openDirectory(path)) {
    if (Result<std::string> text = readFileAt(dir->get(), kJobFile, kJsonLimit)) {
      if (Result<Meta> meta = decodeMeta(*text); meta && meta->started) return meta->started;
    }
  }
  if (Result<PathInfo> info = inspectPath(path)) {
    return TimePoint(std::chrono::seconds(info->modified.seconds) +
                     std::chrono::nanoseconds(info->modified.nanoseconds));
  }
  // An ID of 0 or above INT64_MAX can't be a signed nanosecond count. Such a record gets no start,
  // so the age limit passes it by, though the count and size limits can still take it.
  if (id != 0 && id <= static_cast<std::uint64_t>(INT64_MAX)) {
    return TimePoint(std::chrono::nanoseconds(static_cast<std::int64_t>(id)));
  }
  return std::nullopt;
}

// The bytes of every non-directory entry below `path`; links are not followed and
// unreadable entries are skipped.
std::int64_t recordDirSize(const std::string& path) {
  namespace fs = std::filesystem;
  std::int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  // An iteration error ends the walk, and the sum so far is returned, so the size can be lower
  // than what is on disk.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    Result<PathInfo> info = inspectPath(it->path());
    if (info && !info->directory) total += info->size;
  }
  return total;
}

struct Candidate {
  std::uint64_t id;
  std::optional<TimePoint> start;
  std::int64_t size;
};

}  // namespace

Result<PruneResult> Log::Prune(const RetentionPolicy& policy) const {
  PruneResult result;
  if (!state_) return result;
  LogState& log = *state_;
  // Held to the end, deletions included, so the active list and the backfills can't change between
  // being read here and the directories being removed.
  std::lock_guard lock(log.mu);
  const TimePoint now = policy.now ? policy.now()
                                   : std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now());
  if (Result<void> scanned = log.refreshIndexLocked(); !scanned) return scanned.error();

  std::set<std::uint64_t> protected_ids(log.backfills.begin(), log.backfills.end());
  for (const auto& r : log.active) protected_ids.insert(r->meta.id);

  // Filled in the index's order, newest first, so kept.back() is the oldest record left.
  std::vector<Candidate> kept;
  std::vector<Candidate> marked;
  std::int64_t total = 0;
  std::int64_t freed = 0;
  for (std::uint64_t id : log.index.ids) {
    // Skipped records count toward neither `total` nor kept.size(), so the limits apply to the
    // other records alone.
    if (protected_ids.contains(id)) continue;
    const std::string path = log.recordPath(id);
    Candidate c{.id = id, .start = recordTimestamp(path, id), .size = recordDirSize(path)};
    total += c.size;
    // The age must exceed the limit: a record exactly at max_age stays, as does one whose start
    // lies in the future.
    if (policy.max_age.count() > 0 && c.start && now - *c.start > policy.max_age) {
      total -= c.size;
      freed += c.size;
      marked.push_back(c);
    } else {
      kept.push_back(c);
    }
  }
  // A limit of zero or less is off. With sizes 40, 30 and 50, newest first, and max_bytes 100, the
  // total of 120 drops the 50 and the loop stops at 70.
  while (!kept.empty() &&
         ((policy.max_records > 0 && kept.size() > static_cast<std::size_t>(policy.max_records)) ||
          (policy.max_bytes > 0 && total > policy.max_bytes))) {
    total -= kept.back().size;
    freed += kept.back().size;
    marked.push_back(kept.back());
    kept.pop_back();
  }

  std::set<std::uint64_t> deleted;
  std::int64_t deleted_bytes = 0;
  std::int64_t failed_bytes = 0;
  for (const Candidate& c : marked) {
    std::error_code ec;
    std::filesystem::remove_all(log.recordPath(c.id), ec);
    // A failed removal doesn't stop the others. The first error is reported inside the result, and
    // the record keeps its place in the index.
    if (ec) {
      if (!result.deletion_error) {
        result.deletion_error = SystemError(ec.value(), "remove " + log.recordPath(c.id));
      }
      failed_bytes += c.size;
      continue;
    }
    deleted.insert(c.id);
    deleted_bytes += c.size;
  }
  if (!deleted.empty()) {
    std::erase_if(log.index.ids, [&](std::uint64_t id) { return deleted.contains(id); });
    log.noteDirectoryChangeLocked();
    ++log.history_version;
  }
  // The sums so far assumed that every marked record would go. If 30 and 20 bytes were marked and
  // the 20 failed, freed falls from 50 to 30 and total gets its 20 back.
  if (result.deletion_error) {
    freed = deleted_bytes;
    total += failed_bytes;
  }
  result.removed = static_cast<int>(deleted.size());
  result.freed_bytes = freed;
  result.remaining = static_cast<int>(log.index.ids.size());
  result.total_bytes = total;
  return result;
}

}  // namespace tovix::activity
