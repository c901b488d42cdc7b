// The history and live views: reading records back from disk (hostile input), folding in
// stages and remote lookups, list rows, the detail pane and output pages.
#include <algorithm>
#include <ctime>

#include "activity/display.h"
#include "activity/local_time.h"
#include "activity/log_internal.h"
#include "base/utf8.h"

namespace tovix::activity {

namespace {

constexpr std::string_view kInterruptedStatus = "记录中断";
constexpr std::string_view kInterruptedMessage = "未记录到任务结束，已收到的输出仍然保留。";
constexpr std::string_view kRunning = "运行中";

// Flooring puts a fraction before the epoch in the second that contains it: -0.5 s becomes -1, not
// 0. The result is empty when the calendar conversion fails.
std::string localTime(TimePoint t, const char* format) {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::optional<std::tm> tm = localCalendar(secs);
  if (!tm) return "";
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &*tm);
  return std::string(buf, n);
}

// In UTF-8, bytes of the form 10xxxxxx continue a character and cannot start one, so
// readOutputPage can find a cut character at either edge of a page.
bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The row title's preview: safe text, white space runs collapsed to one space, the ends
// trimmed, at most 32 characters.
std::string preview(std::string_view text) {
  const std::string shown = display(text);
  std::string collapsed;
  bool pending_space = false;
  for (std::string_view rest = shown; !rest.empty();) {
    const DecodedRune r = DecodeRune(rest);
    if (IsSpace(r.rune)) {
      // The space is held back until another visible character follows, which drops trailing white
      // space. Leading white space is dropped because nothing has been collected yet.
      pending_space = !collapsed.empty();
    } else {
      if (pending_space) collapsed += ' ';
      pending_space = false;
      collapsed.append(rest.substr(0, r.size));
    }
    rest.remove_prefix(r.size);
  }
  std::size_t runes = 0;
  for (std::size_t i = 0; i < collapsed.size();
       i += DecodeRune(std::string_view(collapsed).substr(i)).size) {
    // `i` stands at the start of the 33rd character here, so the cut keeps 32 whole characters. A
    // text of exactly 32 is returned without the ellipsis.
    if (++runes > 32) return collapsed.substr(0, i) + "…";
  }
  return collapsed;
}

Item makeItem(const Meta& meta, std::string_view status) {
  Item item;
  item.id = meta.id;
  item.title = meta.direction + " · " + preview(meta.job.text);
  if (meta.started) item.time = localTime(*meta.started, "%Y-%m-%d %H:%M:%S");
  item.status = status;
  return item;
}

// Shared by History and Live. Text from the job, the peer and the stored messages goes through
// display before it joins the overview.
Detail makeDetail(const Meta& meta, const RecordOutcome& outcome, bool can_recover) {
  std::string overview = meta.direction;
  if (!meta.peer.empty()) overview += "至 " + display(meta.peer);
  if (meta.started) overview += " · " + localTime(*meta.started, "%Y-%m-%d %H:%M:%S");
  if (outcome.ended) overview += " – " + localTime(*outcome.ended, "%H:%M:%S");
  // A valid structured outcome takes precedence over the plain exit code, even when it adds no
  // text. The fallback below it skips running and unsubmitted jobs, for which an unknown exit code
  // would mislead.
  if (outcome.outcome && outcome.outcome->Valid()) {
    if (outcome.outcome->exit) {
      overview += Sprintf(" · 进程退出码 %d", *outcome.outcome->exit);
    } else if (outcome.outcome->state == "result-unknown") {
      overview += " · 远端退出码未知";
    }
  } else if (outcome.status != kRunning && outcome.reason != "not-submitted") {
    overview +=
        outcome.exit_code ? Sprintf(" · 退出码 %d", *outcome.exit_code) : " · 远端退出码未知";
  }
  overview += "\n工作目录：" + display(meta.directory) + Sprintf(" · 超时 %d 秒", meta.job.timeout);
  if (!meta.job.sandbox.empty()) overview += " · 沙箱 " + meta.job.sandbox;
  if (outcome.approved) overview += " · 已手动批准";
  if (!outcome.message.empty()) overview += "\n" + display(outcome.message);
  // A concrete save error replaces the generic incomplete notice, so at most one of the two lines
  // appears.
  if (!outcome.save_error.empty()) {
    overview += "\n记录不完整：" + display(outcome.save_error);
  } else if (outcome.outcome && outcome.outcome->audit_incomplete) {
    overview += "\n记录不完整";
  }
  Detail detail;
  detail.id = meta.id;
  detail.kind = meta.job.kind;
  detail.status = outcome.status;
  detail.overview = std::move(overview);
  detail.input = display(meta.job.text);
  detail.request_id = meta.job.request_id;
  // Lookup depends on a missing exit code, while can_recover comes from the caller: foldRemote
  // decides it for stored records, and Live passes false.
  detail.can_lookup = meta.recoverable && !outcome.exit_code && outcome.reason != "not-submitted";
  detail.can_recover = can_recover;
  return detail;
}

// Reads one 64 KiB page of an output log; a character cut by the page boundary is shown
// whole on the earlier page.
Result<OutputPage> readOutputPage(const std::string& directory, const char* name, int page) {
  Result<UniqueFd> dir = openDirectory(directory);
  if (!dir) return dir.error();
  std::int64_t size = 0;
  Result<UniqueFd> file = openRegularAt(dir->get(), name, FileAccess::kRead, &size, "操作输出文件不可读取");
  if (!file) return file.error();
  OutputPage out;
  // Besides saving a read, this return keeps the clamp below from getting an upper bound of -1.
  if (size <= 0) return out;
  // Rounds up: 65536 bytes make one page, 65537 make two.
  const std::int64_t pages = (size + kOutputPageSize - 1) / kOutputPageSize;
  out.pages = static_cast<int>(std::min<std::int64_t>(pages, INT32_MAX));
  out.page = std::clamp(page, 0, out.pages - 1);
  // The spare bytes let the read reach past the page boundary. A UTF-8 character has at most 4
  // bytes, so at most 3 of them can lie beyond it.
  std::string buffer(kOutputPageSize + 4, '\0');
  Result<std::size_t> got =
      readAt(file->get(), buffer.data(), buffer.size(), std::int64_t{out.page} * kOutputPageSize);
  if (!got) return got.error();
  const std::size_t n = *got;
  // Skips the bytes that the previous page already showed. If a 3-byte character starts at offset
  // 65535, page 0 extends its end to 65538 and page 1 begins at its own index 2. Both loops stop
  // after 3 bytes, so the two pages agree even on invalid text.
  std::size_t begin = 0;
  if (out.page > 0) {
    while (begin < 3 && begin < n && isContinuation(buffer[begin])) ++begin;
  }
  const std::size_t limit = std::min<std::size_t>(n, kOutputPageSize);
  std::size_t end = limit;
  while (end < n && end < limit + 3 && isContinuation(buffer[end])) ++end;
  // A last page holding nothing but the tail of a character ends with begin equal to end and stays
  // empty.
  if (begin < end) out.text.assign(buffer, begin, end - begin);
  return out;
}

}  // namespace

// A bad job file fails the whole read, since nothing can be shown without it. A bad or absent
// result file merely turns the record into an interrupted one.
Result<ReadRecord> readEntry(const std::string& root, std::uint64_t id) {
  const std::string path = root + "/" + std::to_string(id);
  Result<UniqueFd> dir = openDirectory(path);
  if (!dir) return dir.error();
  Result<std::string> text = readFileAt(dir->get(), kJobFile, kJsonLimit);
  if (!text) return text.error();
  Result<Meta> meta = decodeMeta(*text);
  if (!meta) return meta.error();
  // The stored ID must match the directory name because History later builds the folder path from
  // the ID in the metadata.
  if (meta->id != id || !meta->started) return Error("invalid job metadata");
  ReadRecord record{.meta = std::move(*meta), .outcome = {}, .can_recover = false};

  bool complete = false;
  if (Result<std::string> result = readFileAt(dir->get(), kResultFile, kJsonLimit)) {
    if (Result<RecordOutcome> outcome = decodeOutcome(*result)) {
      // An end time and a status are both required; a result that decodes but lacks either counts
      // as interrupted.
      complete = outcome->ended.has_value() && !outcome->status.empty();
      if (complete) record.outcome = std::move(*outcome);
    }
  }
  if (!complete) {
    record.outcome = RecordOutcome{};
    record.outcome.status = kInterruptedStatus;
    record.outcome.message = kInterruptedMessage;
  }

  RecordOutcome& outcome = record.outcome;
  const Meta& m = record.meta;
  // The last confirmed stage matters while the exit code is unknown. An interrupted record then
  // shows the interruption message followed by the stage on a new line.
  if (outcome.reason != "not-submitted" &&
      (!outcome.exit_code || (outcome.outcome && outcome.outcome->state == "result-unknown"))) {
    outcome.approved = outcome.approved || (m.approved && m.last_stage == "execution-entered");
    const std::string label(protocol::Label(m.last_stage));
    // The "approved" stage is left out when the outcome is already marked approved, as makeDetail
    // prints that itself.
    if (!label.empty() && !(outcome.approved && m.last_stage == "approved")) {
      if (!outcome.message.empty()) outcome.message += "\n";
      outcome.message += "最后确认：" + label;
    }
  }
  // Must come last: foldRemote can replace the message, including the stage line just added.
  foldRemote(path, record);
  return record;
}

// Folds in the partner's stored answer. If that file is absent, unreadable or does not fit this
// request ID, the local outcome stays as it is and can_recover keeps the value set from local
// data.
void foldRemote(const std::string& dir, ReadRecord& record) {
  const Meta& meta = record.meta;
  RecordOutcome& outcome = record.outcome;
  if (!meta.recoverable || outcome.reason == "not-submitted") return;
  record.can_recover = meta.job.replay && (!outcome.exit_code || !outcome.save_error.empty());
  // With a known exit code and no output to recover, the remote file is not consulted.
  if (!record.can_recover && outcome.exit_code) return;
  Result<UniqueFd> base = openDirectory(dir);
  if (!base) return;
  Result<std::string> text = readFileAt(base->get(), kRemoteFile, kJsonLimit);
  if (!text) return;
  Result<protocol::JobStatus> status = decodeRemote(*text);
  if (!status || !status->Valid(meta.job.request_id)) return;
  const bool synced = status->output_synced;
  // Synced output settles the local save error too, even if the job has not reached a terminal
  // state.
  if (synced) {
    record.can_recover = false;
    outcome.save_error.clear();
  }
  // A terminal answer overrides the local status, exit code and outcome. The generic status set
  // first remains when the answer carries no structured outcome.
  if (status->Terminal()) {
    outcome.status = "远端结果已核实";
    outcome.exit_code = status->exit;
    outcome.outcome = status->outcome;
    if (status->outcome) {
      outcome.status = statusLabel(*status->outcome, status->exit.value_or(0) != 0);
    }
    outcome.message = synced ? "已同步远端保存的输出。" : "本机保留中断前收到的输出。";
    // Setting the reason to "not-submitted" makes makeDetail drop the exit code text and the
    // lookup offer. The summary comes from a copy with the sync flag cleared; the stored answer is
    // not changed.
    if (status->state == "not-started") {
      protocol::JobStatus unsynced = *status;
      unsynced.output_synced = false;
      outcome.reason = "not-submitted";
      outcome.message = unsynced.Summary();
      record.can_recover = false;
    }
  } else if (synced || !status->last_stage.empty()) {
    // The job has not ended, so the message changes but the status and exit code stay.
    outcome.message = status->Summary();
  }
}

Snapshot Log::History(const Query& query) const {
  Snapshot snap;
  if (!state_) return snap;
  std::vector<std::uint64_t> ids;
  {
    // The lock covers the index and the choice of IDs. The record files are read after it is
    // released, so a record may vanish in between and is then reported as unreadable.
    std::lock_guard lock(state_->mu);
    if (Result<void> scanned = state_->refreshIndexLocked(); !scanned) {
      snap.error = Sprintf("无法读取操作记录：%v", scanned.error());
      return snap;
    }
    const std::vector<std::uint64_t>& all = state_->index.ids;
    const int pages = static_cast<int>((all.size() + kListPageSize - 1) / kListPageSize);
    int page = pages == 0 ? 0 : std::clamp(query.list_page, 0, pages - 1);
    if (query.id != 0) {
      // The IDs are sorted in descending order, hence std::greater. A requested ID that is found
      // overrides list_page; one that is not found leaves the clamped page in place.
      auto at = std::lower_bound(all.begin(), all.end(), query.id, std::greater<>());
      if (at != all.end() && *at == query.id)
        page = static_cast<int>((at - all.begin()) / kListPageSize);
    }
    const std::size_t first = static_cast<std::size_t>(page) * kListPageSize;
    for (std::size_t i = first; i < all.size() && i < first + kListPageSize; ++i) {
      ids.push_back(all[i]);
    }
    snap.list_page = page;
    snap.list_pages = pages;
  }

  std::optional<ReadRecord> selected;
  for (std::uint64_t id : ids) {
    Result<ReadRecord> entry = readEntry(state_->root, id);
    if (!entry) {
      snap.error = "有一条记录无法读取：" + std::to_string(id);
      continue;
    }
    snap.items.push_back(makeItem(entry->meta, entry->outcome.status));
    // The first readable record on the page is the default selection, and the requested one
    // replaces it when reached.
    if (!selected || id == query.id) selected = std::move(*entry);
  }
  if (!selected) return snap;

  Detail detail = makeDetail(selected->meta, selected->outcome, selected->can_recover);
  detail.folder = state_->recordPath(selected->meta.id);
  // The output page belongs to the requested record; a default selection starts at page 0.
  const int want = selected->meta.id == query.id ? query.output_page : 0;
  Result<OutputPage> page =
      readOutputPage(detail.folder, query.stderr_stream ? kStderrFile : kStdoutFile, want);
  if (!page) {
    snap.error = Sprintf("无法读取保存的输出：%v", page.error());
  } else {
    detail.output_page = page->page;
    detail.output_pages = page->pages;
    (query.stderr_stream ? detail.stderr_text : detail.stdout_text) = display(page->text);
    // Progress is parsed from the raw text, and just when a single page holds the entire stdout
    // log.
    if (!query.stderr_stream && selected->meta.job.kind == "codex" && page->pages == 1) {
      detail.progress = codexProgress(page->text);
    }
  }
  snap.detail = std::move(detail);
  return snap;
}

Snapshot Log::Live(std::uint64_t id) const {
  Snapshot snap;
  if (!state_) return snap;
  Meta meta;
  Transcript out, err;
  bool found = false;
  {
    std::lock_guard lock(state_->mu);
    std::shared_ptr<RecordState> chosen;
    // Begun records are appended to the active list, so walking it backwards lists the latest
    // first. Waiting records are neither listed nor selectable.
    for (auto it = state_->active.rbegin(); it != state_->active.rend(); ++it) {
      const RecordState& r = **it;
      if (r.waiting) continue;
      snap.items.push_back(makeItem(r.meta, kRunning));
      if (!chosen || r.meta.id == id) chosen = *it;
    }
    if (chosen) {
      found = true;
      // Copies are taken under the lock so that rendering the detail below does not hold up the
      // archive.
      meta = chosen->meta;
      out = chosen->stdout_tail;
      err = chosen->stderr_tail;
    }
  }
  if (!found) return snap;
  RecordOutcome outcome;
  outcome.status = kRunning;
  outcome.approved = meta.approved;
  Detail detail = makeDetail(meta, outcome, false);
  detail.stdout_text = out.Text();
  detail.stderr_text = err.Text();
  if (meta.job.kind == "codex") {
    detail.progress = codexProgress(out.Bytes());
    // The tail no longer holds the earliest output, so the notice goes before the progress parsed
    // from what is left.
    if (out.dropped()) detail.progress.insert(0, kDroppedNotice);
  }
  snap.detail = std::move(detail);
  return snap;
}

}  // namespace tovix::activity
