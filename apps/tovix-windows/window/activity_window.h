// The activity windows: the history window ("操作记录": finished and interrupted operations
// with paging, the selected record, its output by stream and page, its folder, and the
// lookup or recovery of its result on the partner) and the live window ("实时": the
// terminal panel, and the running operations with their growing output).
//
// Threads: UI thread only, except the remote lookup's network call, which runs on the
// window's own thread and hands its result back through a queued call on the form; the
// destructor cancels that call's context and joins the thread before the form goes, so a
// late result is dropped with the form. Refresh reads the archive only when its version
// moved (or when forced) and touches the controls only when their contents changed.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "activity/log.h"
#include "base/context.h"
#include "desktop/device.h"
#include "shared.h"
#include "terminal_panel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QVBoxLayout;

namespace tovix::window {

// The form of an activity window: closing it only hides it.
class ActivityForm : public QWidget {
 protected:
  void closeEvent(QCloseEvent* event) override;
};

class ActivityWindow {
 public:
  enum class Kind { kHistory, kLive };

  // `open_history` (live window only) opens the history window.
  ActivityWindow(desktop::Device& device, const Env& env, Kind kind,
                 std::function<void()> open_history = {});
  ~ActivityWindow();
  ActivityWindow(const ActivityWindow&) = delete;
  ActivityWindow& operator=(const ActivityWindow&) = delete;

  // Creates the form on first use, shows, refreshes and activates it.
  void Open();
  // Redraws from the archive while the form is visible; without `force` only when the
  // archive's version moved.
  void Refresh(bool force);
  // Shows the list's first page with no record chosen (the history window opened from the
  // live window starts over).
  void ResetQuery();
  // Starts the lookup or recovery of the shown record's result on the partner.
  void LookupRemote();
  // The form, null before the first Open.
  QWidget* Form() const { return form_.get(); }
  bool LookupRunning() const { return !looking_up_.empty(); }

 private:
  struct Pager {
    QWidget* row = nullptr;
    QPushButton* prev = nullptr;
    QPushButton* next = nullptr;
    QLabel* label = nullptr;
    int page = 0;
  };

  void build();
  QWidget* buildDetail(QWidget* parent);
  void buildDetailHeader(QWidget* parent, QVBoxLayout* layout);
  void buildOutput(QWidget* parent, QVBoxLayout* layout);
  void buildPager(Pager& pager, QWidget* parent, const QString& name, std::function<void(int)> go);
  void buildHistory();
  void buildLive();
  void connectHandlers();
  static void drawPager(Pager& pager, int page, int pages);

  void select(std::uint64_t id);
  void onTab();
  void openFolder();
  void drawList(const activity::Snapshot& snapshot);
  void drawDetail(const activity::Detail& detail);
  void drawLookup(const activity::Detail& detail);
  void drawOutput(const activity::Detail& detail);
  void drawEmpty();
  void finishLookup(std::uint64_t form_id, const std::string& request_id, const std::string& text);

  desktop::Device& device_;
  const Env& env_;
  const Kind kind_;
  std::function<void()> open_history_;
  activity::Log log_;
  std::unique_ptr<ActivityForm> form_;
  std::uint64_t form_id_ = 0;
  std::unique_ptr<TerminalPanel> terminal_;

  activity::Query query_;
  std::vector<activity::Item> items_;
  std::uint64_t version_ = 0;
  bool drawn_ = false;
  std::uint64_t shown_ = 0;
  std::uint64_t shown_page_record_ = 0;  // the record whose output the box holds
  int shown_page_ = 0;
  bool shown_stderr_ = false;
  bool shown_raw_ = false;
  std::string folder_;
  bool updating_ = false;
  std::string looking_up_;
  std::string lookup_id_;
  QString lookup_label_;
  bool can_recover_ = false;
  CancelableContext lookup_ctx_;
  std::jthread lookup_thread_;

  QTabWidget* tabs_ = nullptr;
  QWidget* tasks_tab_ = nullptr;
  QComboBox* picker_ = nullptr;
  QListWidget* list_ = nullptr;
  QComboBox* stream_ = nullptr;
  QCheckBox* raw_ = nullptr;
  QPushButton* open_folder_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* output_name_ = nullptr;
  QLabel* overview_ = nullptr;
  QWidget* task_row_ = nullptr;
  QLineEdit* task_id_ = nullptr;
  QPushButton* lookup_ = nullptr;
  QLabel* lookup_text_ = nullptr;
  QLabel* problem_ = nullptr;
  QPlainTextEdit* input_ = nullptr;
  QPlainTextEdit* output_ = nullptr;
  Pager list_pager_;
  Pager output_pager_;
};

}  // namespace tovix::window
