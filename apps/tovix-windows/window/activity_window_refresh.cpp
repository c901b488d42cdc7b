// The activity windows' redraw from archive snapshots, and the remote lookup.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include "activity_window.h"
#include "base/scope_exit.h"

namespace tovix::window {
namespace {

// Same values as in activity_window.cpp, and both follow the order of the tabs in buildLive.
constexpr int kTerminalTab = 0;
constexpr int kTasksTab = 1;

void setText(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

// Order counts, and so does the status, although it is not part of the row text: a status change
// alone replaces items_ and rebuilds the rows.
bool sameItems(const std::vector<activity::Item>& a, const std::vector<activity::Item>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].title != b[i].title || a[i].time != b[i].time ||
        a[i].status != b[i].status) {
      return false;
    }
  }
  return true;
}

// The texts are compared exactly, so any status not named here, including a new one, is drawn in
// red.
QColor statusColor(const Palette& p, const std::string& status) {
  if (status == "已完成") return p.green;
  if (status == "运行中" || status == "远端结果已核实") return p.blue;
  return p.red;
}

QString detailTitle(const std::string& kind) {
  if (kind == "codex") return QStringLiteral("Codex 任务");
  if (kind == "files") return QStringLiteral("文件操作");
  return QStringLiteral("终端命令");
}

}  // namespace

// Brings the window up to date in three steps: the tab caption, the version check, then one
// snapshot drawn into all controls. Returning early for a hidden form leaves version_ untouched,
// so changes made meanwhile are still noticed later.
void ActivityWindow::Refresh(bool force) {
  if (!form_ || !form_->isVisible()) return;
  if (kind_ == Kind::kLive) {
    const int active = log_.StatusSnapshot().active;
    const QString tab = active > 0 ? QStringLiteral("任务（%1）").arg(active) : QStringLiteral("任务");
    if (tabs_->tabText(kTasksTab) != tab) tabs_->setTabText(kTasksTab, tab);
    // The task count in the caption is already updated, but version_ is not, so the tasks tab does
    // not count as drawn while the terminal is in front.
    if (tabs_->currentIndex() == kTerminalTab) {
      terminal_->Refresh(force);
      return;
    }
  }
  // Versions are read before the snapshot. A change landing between the two leaves version_ behind
  // the archive, which costs one extra redraw instead of a missed one.
  const auto [live_version, history_version] = log_.Versions();
  const std::uint64_t version = kind_ == Kind::kHistory ? history_version : live_version;
  // drawn_ covers the first draw, when the archive's version could equal the initial 0 of
  // version_.
  if (!force && drawn_ && version == version_) return;
  drawn_ = true;
  version_ = version;
  activity::Snapshot snapshot;
  if (kind_ == Kind::kHistory) {
    snapshot = log_.History(query_);
    // Adopts the page the archive returned, which may differ from the one asked for.
    query_.list_page = snapshot.list_page;
  } else {
    snapshot = log_.Live(query_.id);
  }
  updating_ = true;
  // Cleared on every way out, so the handlers work again after the redraw.
  const ScopeExit done([this] { updating_ = false; });
  drawList(snapshot);
  setText(problem_, Q(snapshot.error));
  problem_->setVisible(!snapshot.error.empty());
  const bool has = snapshot.detail.has_value();
  status_->setVisible(has);
  overview_->setVisible(has);
  input_->setVisible(has);
  if (kind_ == Kind::kHistory) {
    stream_->setVisible(has);
    open_folder_->setVisible(has);
  }
  if (has) {
    drawDetail(*snapshot.detail);
  } else {
    drawEmpty();
  }
}

// Rebuilds the rows only when the items differ, then marks the row of the record in the detail
// area. Exactly one of list_ and picker_ exists, so a null list_ means the live window.
void ActivityWindow::drawList(const activity::Snapshot& snapshot) {
  const bool changed = !sameItems(items_, snapshot.items);
  if (changed) {
    items_ = snapshot.items;
    QStringList texts;
    for (const activity::Item& item : items_) {
      // History rows leave out the first five characters of the time; a shorter time gives an
      // empty string.
      texts << (kind_ == Kind::kHistory ? Q(item.time).mid(5) + QStringLiteral("  ") + Q(item.title)
                                        : Q(item.title));
    }
    if (list_ != nullptr) {
      list_->clear();
      list_->addItems(texts);
      for (int i = 0; i < list_->count(); ++i) list_->item(i)->setToolTip(texts[i]);
    } else {
      picker_->clear();
      picker_->addItems(texts);
    }
  }
  // Stays -1, meaning no selection, when there is no detail or its record is not among the listed
  // items.
  int row = -1;
  if (snapshot.detail) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].id == snapshot.detail->id) row = static_cast<int>(i);
    }
  }
  if (list_ != nullptr) {
    // After a rebuild the row is set again even if it looks the same, because clear() dropped the
    // selection.
    if (changed || list_->currentRow() != row) list_->setCurrentRow(row);
    drawPager(list_pager_, snapshot.list_page, snapshot.list_pages);
  } else {
    if (changed || picker_->currentIndex() != row) picker_->setCurrentIndex(row);
    // With a single running task there is nothing to choose, so the picker is hidden.
    picker_->setVisible(items_.size() > 1);
  }
}

void ActivityWindow::drawDetail(const activity::Detail& d) {
  // Must be computed before shown_ is overwritten; it also tells SetTranscript below that the
  // input belongs to another record.
  const bool other = d.id != shown_;
  if (other) {
    shown_ = d.id;
    raw_->setChecked(false);
  }
  if (kind_ == Kind::kHistory) {
    // The history window stays on the record it got, even if the query named none. The live window
    // leaves its query as it is.
    query_.id = d.id;
    const int stream = query_.stderr_stream ? 1 : 0;
    if (stream_->currentIndex() != stream) stream_->setCurrentIndex(stream);
    folder_ = d.folder;
    drawPager(output_pager_, d.output_page, d.output_pages);
  }
  const bool codex = d.kind == "codex";
  // The switch makes sense only where there are two views: a codex record with progress text,
  // looking at standard output.
  raw_->setVisible(codex && !d.progress.empty() && !query_.stderr_stream);
  setText(title_, detailTitle(d.kind));
  setText(status_, Q(d.status));
  SetTextColor(status_, statusColor(env_.palette, d.status));
  setText(overview_, Q(d.overview));
  task_row_->setVisible(!d.request_id.empty());
  if (task_id_->text() != Q(d.request_id)) task_id_->setText(Q(d.request_id));
  // Kept for LookupRemote, which decides between recovery and lookup when the button is clicked.
  can_recover_ = d.can_recover;
  drawLookup(d);
  SetTranscript(input_, Q(d.input), other, false);
  drawOutput(d);
}

void ActivityWindow::drawLookup(const activity::Detail& d) {
  if (lookup_ == nullptr) {
    lookup_text_->hide();
    return;
  }
  const bool shown = d.can_lookup || d.can_recover;
  lookup_->setVisible(shown);
  // One lookup runs at a time, so the button is disabled on all records, while the "in progress"
  // text appears only on the record being looked up.
  lookup_->setEnabled(looking_up_.empty());
  const bool mine = !looking_up_.empty() && looking_up_ == d.request_id;
  QString text;
  if (d.can_recover) {
    text = mine ? QStringLiteral("正在同步…") : QStringLiteral("同步远端记录");
  } else {
    text = mine ? QStringLiteral("正在查询…") : QStringLiteral("查询远端结果");
  }
  if (lookup_->text() != text) lookup_->setText(text);
  // A result is shown only beside the record it was fetched for; choosing another record hides it,
  // and returning brings it back.
  const bool result = shown && lookup_id_ == d.request_id && !lookup_label_.isEmpty();
  setText(lookup_text_, result ? lookup_label_ : QString());
  lookup_text_->setVisible(result);
}

// Picks one text for the box. Progress wins if present and neither raw nor standard error is
// chosen; otherwise history shows the chosen stream, and live joins both under headings. Live
// output "a" with errors "b" becomes the output heading, "a", a blank line, the error heading,
// "b".
void ActivityWindow::drawOutput(const activity::Detail& d) {
  const bool live = kind_ == Kind::kLive;
  const bool codex = d.kind == "codex";
  const bool progress = codex && !d.progress.empty() && !query_.stderr_stream && !raw_->isChecked();
  QString text;
  if (progress) {
    text = Q(d.progress);
  } else if (!live && query_.stderr_stream) {
    text = Q(d.stderr_text);
  } else {
    text = Q(d.stdout_text);
  }
  if (live) {
    setText(output_name_, progress ? QStringLiteral("Codex 进度") : QStringLiteral("实时输出"));
    if (!progress) {
      if (!text.isEmpty()) {
        text = (codex ? QStringLiteral("原始 JSONL") : QStringLiteral("标准输出")) + QStringLiteral("\n") + text;
      }
      if (!d.stderr_text.empty()) {
        if (!text.isEmpty()) text += QStringLiteral("\n\n");
        text += QStringLiteral("标准错误\n") + Q(d.stderr_text);
      }
    }
  }
  if (text.isEmpty()) text = live ? QStringLiteral("等待任务输出…") : QStringLiteral("暂无输出");
  const bool raw = raw_->isChecked();
  // True when the box switches to another record, page, stream or view; false when the same text
  // has merely been read again. The remembered values are updated only after this comparison.
  const bool reset = d.id != shown_page_record_ || d.output_page != shown_page_ ||
                     query_.stderr_stream != shown_stderr_ || raw != shown_raw_;
  shown_page_record_ = d.id;
  shown_page_ = d.output_page;
  shown_stderr_ = query_.stderr_stream;
  shown_raw_ = raw;
  SetTranscript(output_, text, reset, live);
}

void ActivityWindow::drawEmpty() {
  if (kind_ == Kind::kHistory) {
    // Zero pages hides the output pager.
    drawPager(output_pager_, 0, 0);
    setText(title_, QStringLiteral("还没有操作记录"));
    folder_.clear();
  } else {
    const int waiting = log_.StatusSnapshot().waiting;
    setText(title_, waiting > 0 ? QStringLiteral("有 %1 项任务等待伙伴批准").arg(waiting)
                                : QStringLiteral("没有正在运行的任务"));
    setText(output_name_, QStringLiteral("实时输出"));
  }
  task_row_->hide();
  lookup_text_->hide();
  raw_->hide();
  const QString text = kind_ == Kind::kHistory ? QStringLiteral("任务结束后，完整记录会显示在这里。")
                                               : QStringLiteral("等待任务输出…");
  // Resets only when a record was on display before; shown_ is cleared next, so repeated empty
  // redraws do not reset the box again.
  SetTranscript(output_, text, shown_ != 0, kind_ == Kind::kLive);
  shown_ = 0;
  shown_page_record_ = 0;
}

// Does nothing in the live window, before the first Open, while another lookup is pending, or for
// a record without a task ID. Otherwise it marks the lookup as running, redraws, and hands the
// call to a worker thread.
void ActivityWindow::LookupRemote() {
  if (kind_ != Kind::kHistory || !form_ || !looking_up_.empty()) return;
  const std::string request_id = S(task_id_->text());
  if (request_id.empty()) return;
  // Set before the refresh, so the redraw already shows the button disabled and waiting.
  looking_up_ = request_id;
  lookup_id_.clear();
  lookup_label_.clear();
  Refresh(true);
  if (lookup_thread_.joinable()) lookup_thread_.join();  // the previous lookup has ended
  // What the worker needs is copied here on the UI thread; `this` is captured just to be passed on
  // to the queued call.
  const bool recover = can_recover_;
  const std::uint64_t form_id = form_id_;
  QWidget* form = form_.get();
  controller::Manager& peer = device_.Peer();
  const Context ctx = lookup_ctx_.context;
  lookup_thread_ = std::jthread([this, recover, form_id, form, &peer, ctx, request_id] {
    std::string text;
    if (recover) {
      controller::RecoverOutcome outcome = peer.Recover(ctx, request_id);
      // An error takes precedence over a status. With neither, the text is empty and drawLookup
      // shows no result line.
      text = outcome.error ? outcome.error->text() : outcome.status ? outcome.status->Summary() : "";
    } else {
      controller::LookupOutcome outcome = peer.lookupRecord(ctx, request_id);
      text = outcome.error ? outcome.error->text() : outcome.status ? outcome.status->Summary() : "";
    }
    // The queued call runs finishLookup on the form's thread, so window state is never changed
    // from the worker.
    QMetaObject::invokeMethod(
        form, [this, form_id, request_id, text] { finishLookup(form_id, request_id, text); },
        Qt::QueuedConnection);
  });
}

// Clears looking_up_ before the redraw, so the button is enabled again. If the form is hidden by
// now the result is still stored, and the next Open draws it.
void ActivityWindow::finishLookup(std::uint64_t form_id, const std::string& request_id,
                                  const std::string& text) {
  if (!form_ || form_id != form_id_) return;
  looking_up_.clear();
  lookup_id_ = request_id;
  lookup_label_ = Q(text);
  Refresh(true);
}

}  // namespace tovix::window
