/*
 * Builds the widgets of the history and live windows and turns user input into archive queries.
 * The form is created on the first Open, and both kinds share one detail area; the history kind
 * adds a list and pagers, the live kind a picker and a terminal tab. Handlers change query_ and
 * then force a Refresh, which reads the archive and redraws. Since redrawing sets the same
 * controls that the handlers listen to, the updating_ flag marks changes made by code so that they
 * are not taken for clicks.
 */
#include "activity_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "base/scope_exit.h"

namespace tovix::window {
namespace {

// These must match the order of the addTab calls in buildLive; activity_window_refresh.cpp has its
// own copies to keep in step.
constexpr int kTerminalTab = 0;
constexpr int kTasksTab = 1;

// Returns the widget it was given, so a `new` expression can be named in place without losing its
// type.
template <typename W>
W* named(W* widget, const QString& object, const QString& accessible = {}) {
  widget->setObjectName(object);
  if (!accessible.isEmpty()) widget->setAccessibleName(accessible);
  return widget;
}

// Archive texts (titles, commands, statuses) are plain text, never markup.
QLabel* plainLabel(QWidget* parent, const QString& text = {}) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// Starts hidden, so an empty label takes no room in the layout until a redraw has text for it.
QLabel* wrapping(QWidget* parent, const QString& object) {
  QLabel* label = named(plainLabel(parent), object);
  label->setWordWrap(true);
  label->hide();
  return label;
}

// With `points` at 0 the widget keeps its current size and only the weight changes.
void bold(QWidget* widget, int points = 0) {
  QFont font = widget->font();
  if (points > 0) font.setPointSize(points);
  font.setBold(true);
  widget->setFont(font);
}

QPlainTextEdit* textBox(QWidget* parent, const QString& object, const QString& name) {
  auto* box = named(new QPlainTextEdit(parent), object, name);
  box->setReadOnly(true);
  box->setFont(FixedFont(10));
  // A permanent scroll bar keeps the text width constant, so lines do not wrap anew once the
  // output outgrows the box.
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  return box;
}

}  // namespace

// The widgets and their connections survive a close, so the next Open shows the same form. While
// it is hidden, Refresh returns at once.
void ActivityForm::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
}

// No widgets are made here. `device` and `env` are kept as references and must outlive the window;
// the one cancelable context serves all of its lookups.
ActivityWindow::ActivityWindow(desktop::Device& device, const Env& env, Kind kind,
                               std::function<void()> open_history)
    : device_(device),
      env_(env),
      kind_(kind),
      open_history_(std::move(open_history)),
      log_(device.Activity()),
      lookup_ctx_(WithCancel(Background())) {}

ActivityWindow::~ActivityWindow() {
  lookup_ctx_.cancel();
  // The worker posts its result through a raw pointer to the form, so it must have ended before
  // the form is reset.
  if (lookup_thread_.joinable()) lookup_thread_.join();
  form_.reset();  // queued lookup results addressed to the form are dropped with it
}

void ActivityWindow::build() {
  form_ = std::make_unique<ActivityForm>();
  // A lookup carries the id of the form it started from, and finishLookup drops results whose id
  // no longer matches.
  ++form_id_;
  updating_ = true;
  const ScopeExit done([this] { updating_ = false; });
  form_->setObjectName(kind_ == Kind::kHistory ? QStringLiteral("historyWindow")
                                               : QStringLiteral("liveWindow"));
  form_->setWindowIcon(ProgramIcon());
  SetBackground(form_.get(), env_.palette.canvas);
  if (kind_ == Kind::kHistory) {
    buildHistory();
  } else {
    buildLive();
  }
  // Handlers come last, so filling combo boxes and adding tabs above cannot trigger them while
  // other controls are still null.
  connectHandlers();
}

void ActivityWindow::buildHistory() {
  form_->setWindowTitle(QStringLiteral("tovix · 操作记录"));
  auto* layout = new QVBoxLayout(form_.get());
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(8);
  auto* splitter = named(new QSplitter(Qt::Horizontal, form_.get()), QStringLiteral("splitter"));
  splitter->setHandleWidth(12);
  auto* sidebar = new QWidget(splitter);
  SetBackground(sidebar, env_.palette.surface);
  sidebar->setMinimumWidth(244);
  auto* side = new QVBoxLayout(sidebar);
  auto* heading = plainLabel(sidebar, QStringLiteral("任务"));
  bold(heading, 11);
  side->addWidget(heading);
  list_ = named(new QListWidget(sidebar), QStringLiteral("historyList"), QStringLiteral("历史任务"));
  // Long titles are cut with an ellipsis (the full text is the item's tool tip).
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setTextElideMode(Qt::ElideRight);
  side->addWidget(list_, 1);
  // A fresh query drops the chosen record, its output page and its stream, because the record on
  // display belongs to the list page being left.
  buildPager(list_pager_, sidebar, QStringLiteral("记录列表"), [this](int page) {
    query_ = activity::Query{.id = 0, .list_page = page};
    Refresh(true);
  });
  side->addWidget(list_pager_.row);
  splitter->addWidget(sidebar);
  QWidget* detail = buildDetail(splitter);
  detail->setMinimumWidth(400);
  splitter->addWidget(detail);
  // Index 1 is the detail side: it takes the extra width when the window grows, while the sidebar
  // has no stretch of its own.
  splitter->setStretchFactor(1, 3);
  layout->addWidget(splitter, 1);
  form_->resize(950, 650);
  // The minimum leaves room for both sides: 244 + 12 for the handle + 400 + 2 * 16 of margins =
  // 688, below 760.
  form_->setMinimumSize(760, 420);
}

void ActivityWindow::buildLive() {
  form_->setWindowTitle(QStringLiteral("tovix · 实时"));
  auto* layout = new QVBoxLayout(form_.get());
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(8);
  tabs_ = named(new QTabWidget(form_.get()), QStringLiteral("liveTabs"));
  auto* terminal_page = named(new QWidget(tabs_), QStringLiteral("terminalPage"));
  SetBackground(terminal_page, env_.palette.canvas);
  terminal_ = std::make_unique<TerminalPanel>(device_, env_);
  terminal_->Build(terminal_page, open_history_);
  // The same detail area as in the history window; buildDetail and its helpers leave out or add
  // controls by kind_.
  tasks_tab_ = buildDetail(tabs_);
  tasks_tab_->setObjectName(QStringLiteral("tasksPage"));
  // The order of these two calls gives the tabs the indexes kTerminalTab and kTasksTab.
  tabs_->addTab(terminal_page, QStringLiteral("终端"));
  tabs_->addTab(tasks_tab_, QStringLiteral("任务"));
  layout->addWidget(tabs_, 1);
  form_->resize(790, 650);
  form_->setMinimumSize(550, 420);
}

// The click handlers keep the address of `pager`, so it must stay put as long as its row exists;
// both pagers are members of this non-copyable window. `go` receives a zero-based page, and the
// buttons that would leave the range are disabled by drawPager.
void ActivityWindow::buildPager(Pager& pager, QWidget* parent, const QString& name,
                                std::function<void(int)> go) {
  pager.row = named(new QWidget(parent), name + QStringLiteral("分页"));
  auto* h = new QHBoxLayout(pager.row);
  h->setContentsMargins(0, 0, 0, 0);
  h->addStretch(1);
  pager.prev = named(new QPushButton(QStringLiteral("‹"), pager.row), name + QStringLiteral("上一页"),
                     name + QStringLiteral("上一页"));
  pager.label = named(plainLabel(pager.row), name + QStringLiteral("页码"));
  pager.next = named(new QPushButton(QStringLiteral("›"), pager.row), name + QStringLiteral("下一页"),
                     name + QStringLiteral("下一页"));
  for (QPushButton* b : {pager.prev, pager.next}) b->setMinimumWidth(30);
  h->addWidget(pager.prev);
  h->addWidget(pager.label);
  h->addWidget(pager.next);
  pager.row->hide();
  // The page is read when clicked: the pager holds the page last drawn.
  Pager* self = &pager;
  QObject::connect(pager.prev, &QPushButton::clicked, pager.row, [self, go] { go(self->page - 1); });
  QObject::connect(pager.next, &QPushButton::clicked, pager.row, [self, go] { go(self->page + 1); });
}

// `page` counts from 0 and the label from 1. Page 0 of 3 reads "1 / 3" with only the next button
// enabled; page 2 reads "3 / 3", and 2 + 1 < 3 fails, so next is off. With 0 or 1 pages the whole
// row is hidden.
void ActivityWindow::drawPager(Pager& pager, int page, int pages) {
  pager.page = page;
  pager.row->setVisible(pages > 1);
  pager.label->setText(QStringLiteral("%1 / %2").arg(page + 1).arg(pages));
  pager.prev->setEnabled(page > 0);
  pager.next->setEnabled(page + 1 < pages);
}

QWidget* ActivityWindow::buildDetail(QWidget* parent) {
  auto* area = new QWidget(parent);
  SetBackground(area, env_.palette.canvas);
  auto* layout = new QVBoxLayout(area);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(8);
  // The history window chooses its record in the sidebar list instead, so picker_ stays null there
  // and code using it must check the kind or the pointer.
  if (kind_ == Kind::kLive) {
    picker_ = named(new QComboBox(area), QStringLiteral("picker"), QStringLiteral("运行中的任务"));
    picker_->hide();
    layout->addWidget(picker_);
  }
  buildDetailHeader(area, layout);
  buildOutput(area, layout);
  return area;
}

void ActivityWindow::buildDetailHeader(QWidget* parent, QVBoxLayout* layout) {
  auto* header = new QHBoxLayout();
  title_ = named(plainLabel(parent), QStringLiteral("title"));
  bold(title_, 13);
  status_ = named(plainLabel(parent), QStringLiteral("status"));
  bold(status_);
  status_->hide();
  header->addWidget(title_);
  header->addWidget(status_);
  header->addStretch(1);
  if (kind_ == Kind::kHistory) {
    open_folder_ = named(new QPushButton(QStringLiteral("打开记录文件夹"), parent), QStringLiteral("openFolder"));
    open_folder_->hide();
    header->addWidget(open_folder_);
  } else {
    auto* recent = named(new QPushButton(QStringLiteral("查看最近记录"), parent), QStringLiteral("viewHistory"));
    QObject::connect(recent, &QPushButton::clicked, parent, [this] {
      // The callback is optional; without one the button does nothing.
      if (open_history_) open_history_();
    });
    header->addWidget(recent);
  }
  layout->addLayout(header);
  overview_ = wrapping(parent, QStringLiteral("overview"));
  layout->addWidget(overview_);

  task_row_ = named(new QWidget(parent), QStringLiteral("taskRow"));
  auto* row = new QHBoxLayout(task_row_);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(plainLabel(task_row_, QStringLiteral("任务 ID")));
  task_id_ = named(new QLineEdit(task_row_), QStringLiteral("taskId"), QStringLiteral("任务 ID"));
  task_id_->setReadOnly(true);
  task_id_->setFont(FixedFont(10));
  row->addWidget(task_id_, 1);
  auto* copy = named(new QPushButton(QStringLiteral("复制 ID"), task_row_), QStringLiteral("copyTaskId"));
  QObject::connect(copy, &QPushButton::clicked, task_row_, [this] {
    // A clipboard failure is not worth a message here.
    Env quiet = env_;
    // The silent alert goes into a copy of the environment, so it affects this one copy action and
    // no other message.
    quiet.alert = [](QWidget*, const QString&, const QString&) {};
    (void)CopyText(quiet, form_.get(), S(task_id_->text()));
  });
  row->addWidget(copy);
  // In the live window lookup_ stays null, which connectHandlers and drawLookup test for.
  if (kind_ == Kind::kHistory) {
    lookup_ = named(new QPushButton(QStringLiteral("查询远端结果"), task_row_), QStringLiteral("lookup"));
    lookup_->hide();
    row->addWidget(lookup_);
  }
  task_row_->hide();
  layout->addWidget(task_row_);
  lookup_text_ = wrapping(parent, QStringLiteral("lookupText"));
  layout->addWidget(lookup_text_);
}

void ActivityWindow::buildOutput(QWidget* parent, QVBoxLayout* layout) {
  input_ = textBox(parent, QStringLiteral("input"), QStringLiteral("命令或任务"));
  input_->setFixedHeight(66);
  input_->hide();
  layout->addWidget(input_);
  auto* options = new QHBoxLayout();
  stream_ = named(new QComboBox(parent), QStringLiteral("stream"), QStringLiteral("输出内容"));
  // The order matters: the stream handler and drawDetail treat index 1 as standard error and index
  // 0 as standard output.
  stream_->addItems({QStringLiteral("标准输出"), QStringLiteral("标准错误")});
  stream_->setMinimumWidth(105);
  stream_->setMaximumWidth(132);
  stream_->hide();
  output_name_ = named(plainLabel(parent, QStringLiteral("实时输出")), QStringLiteral("outputName"));
  bold(output_name_);
  // The live window shows both streams in one text under this caption; the history window has the
  // stream box in its place. The stream box exists in both kinds but stays hidden in the live one.
  output_name_->setVisible(kind_ == Kind::kLive);
  raw_ = named(new QCheckBox(QStringLiteral("原始 JSONL"), parent), QStringLiteral("raw"));
  raw_->hide();
  options->addWidget(stream_);
  options->addWidget(output_name_);
  options->addStretch(1);
  options->addWidget(raw_);
  layout->addLayout(options);
  output_ = textBox(parent, QStringLiteral("output"), QStringLiteral("任务输出"));
  output_->setMinimumHeight(180);
  // A palette without a terminal colour leaves the box in its default colours.
  if (env_.palette.terminal.isValid()) {
    QPalette colors = output_->palette();
    colors.setColor(QPalette::Base, env_.palette.terminal);
    colors.setColor(QPalette::Text, env_.palette.terminal_text);
    output_->setPalette(colors);
  }
  layout->addWidget(output_, 4);
  if (kind_ == Kind::kHistory) {
    buildPager(output_pager_, parent, QStringLiteral("输出"), [this](int page) {
      // Ties the page number to the record on display, since output pages are counted per record.
      query_.id = shown_;
      query_.output_page = page;
      Refresh(true);
    });
    layout->addWidget(output_pager_.row);
  }
  problem_ = wrapping(parent, QStringLiteral("problem"));
  SetTextColor(problem_, env_.palette.red);
  layout->addWidget(problem_);
}

// Connects controls to queries once all of them exist. Each handler that a redraw could set off
// checks updating_ first; without that, setCurrentRow or setChecked inside Refresh would start
// another Refresh. The form, or a child of it, is the context object, so the connections end with
// it.
void ActivityWindow::connectHandlers() {
  QWidget* form = form_.get();
  if (list_ != nullptr) {
    QObject::connect(list_, &QListWidget::currentRowChanged, form, [this](int row) {
      // Row numbers index items_, which drawList fills in the same order as the list. An emptied
      // list reports row -1, which is ignored.
      if (!updating_ && row >= 0 && static_cast<std::size_t>(row) < items_.size()) select(items_[row].id);
    });
  }
  if (picker_ != nullptr) {
    QObject::connect(picker_, &QComboBox::currentIndexChanged, form, [this](int row) {
      if (!updating_ && row >= 0 && static_cast<std::size_t>(row) < items_.size()) select(items_[row].id);
    });
  }
  QObject::connect(stream_, &QComboBox::currentIndexChanged, form, [this](int index) {
    if (updating_) return;
    query_.id = shown_;
    // Page numbers of one stream mean nothing in the other, so a switch starts at the first page.
    query_.output_page = 0;
    query_.stderr_stream = index == 1;
    Refresh(true);
  });
  QObject::connect(raw_, &QCheckBox::toggled, form, [this] {
    // The raw view changes the drawing and not the query. The archive's version has not moved, so
    // the redraw must be forced.
    if (!updating_) Refresh(true);
  });
  if (open_folder_ != nullptr) {
    QObject::connect(open_folder_, &QPushButton::clicked, form, [this] { openFolder(); });
  }
  if (lookup_ != nullptr) {
    QObject::connect(lookup_, &QPushButton::clicked, form, [this] { LookupRemote(); });
  }
  if (tabs_ != nullptr) {
    QObject::connect(tabs_, &QTabWidget::currentChanged, form, [this] { onTab(); });
  }
}

// A newly chosen record opens on the first page of its standard output; the list page is kept.
void ActivityWindow::select(std::uint64_t id) {
  query_.id = id;
  query_.output_page = 0;
  query_.stderr_stream = false;
  Refresh(true);
}

void ActivityWindow::onTab() {
  if (updating_) return;
  Refresh(true);
  // Focus moves after the refresh, and only when the terminal is the tab now in front.
  if (tabs_->currentIndex() == kTerminalTab) terminal_->FocusCommand();
}

void ActivityWindow::openFolder() {
  // drawEmpty clears the folder, so there is nothing to open when no record is shown.
  if (folder_.empty()) return;
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(Q(folder_)))) return;
  if (env_.alert) {
    env_.alert(form_.get(), QStringLiteral("tovix"), QStringLiteral("无法打开记录目录。"));
  } else {
    AlertBox(form_.get(), QStringLiteral("tovix"), QStringLiteral("无法打开记录目录。"));
  }
}

// Changes the query without redrawing; the next forced Refresh, such as the one in Open, applies
// it.
void ActivityWindow::ResetQuery() { query_ = activity::Query{}; }

void ActivityWindow::Open() {
  if (!form_) build();
  // Read before show(), because the tab is chosen and the command line focused only when the
  // window goes from hidden to visible. Opening a window already on screen leaves the user's tab
  // alone.
  const bool was_visible = form_->isVisible();
  form_->show();
  if (kind_ == Kind::kLive && !was_visible) {
    const desktop::State s = device_.State();
    const bool guest = s.incoming.phase == "connected" || s.incoming.phase == "awaiting-connection";
    updating_ = true;
    // Tasks come first when others work on this device and it is not itself connected outward.
    // Outgoing "connected" gives the terminal whatever the incoming phase; otherwise incoming
    // "awaiting-connection" gives the tasks, and any phase outside the two above gives the
    // terminal. The flag keeps onTab from refreshing here, as the forced Refresh follows.
    tabs_->setCurrentIndex(s.outgoing.phase != "connected" && guest ? kTasksTab : kTerminalTab);
    updating_ = false;
  }
  // Must follow show() and the tab choice: Refresh does nothing on a hidden form and draws just
  // the tab in front.
  Refresh(true);
  form_->raise();
  form_->activateWindow();
  if (kind_ == Kind::kLive && !was_visible && tabs_->currentIndex() == kTerminalTab) {
    terminal_->FocusCommand();
  }
}

}  // namespace tovix::window
