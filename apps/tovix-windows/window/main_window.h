// The App's main window: a header, the update bar, the connection settings, the access
// card for this device, the partner card and a footer, all drawn from device snapshots.
//
// Threads: every member is touched on the UI thread only. A 200 ms timer takes a snapshot
// and redraws only the controls whose inputs changed since the last drawing (an unchanged
// snapshot costs one State and one comparison); the handlers call the device's
// dispatchers directly, which start their own work and return at once. The approval and
// review dialogs are opened from the refresh, after it returns, so that the timer keeps
// running in the dialog's nested event loop.
#pragma once

#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "activity_window.h"
#include "approval_dialog.h"
#include "desktop/device.h"
#include "shared.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace tovix::window {

class ElidedLabel;

struct WindowOptions {
  Env env;
  // Refresh period; tests may stop the timer and call Refresh themselves.
  std::chrono::milliseconds period{200};
  // Clock of the approval countdown in Unix milliseconds; empty: the system clock.
  std::function<std::int64_t()> now{};
  // Replaces the folder browser of the permission editor (tests).
  std::function<QString(QWidget*)> choose_folder{};
};

class MainWindow : public QWidget {
 public:
  MainWindow(desktop::Device& device, WindowOptions options);
  ~MainWindow() override;

  // Builds nothing new: draws the first snapshot, shows its start-up message, and starts
  // the timer.
  void Start();
  // One refresh (see the class comment).
  void Refresh();
  // How many refreshes drew something (tests).
  std::uint64_t Redraws() const { return redraws_; }
  // The approval or review dialog that is open, if any.
  ApprovalDialog* OpenDialog() const { return dialog_; }
  // The activity windows, null until first opened.
  ActivityWindow* LiveWindow() const { return live_window_.get(); }
  ActivityWindow* HistoryWindow() const { return history_window_.get(); }
  // Opens the history window; `reset` starts it over on the list's first page.
  void OpenHistory(bool reset);
  void OpenLive();
  void StopTimer();

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Sets the program icon once the window has been drawn: decoding it is not needed for
  // the first frame.
  void paintEvent(QPaintEvent* event) override;

 private:
  void build();
  void buildHeader(QVBoxLayout* layout);
  void buildSettings(QVBoxLayout* layout);
  QWidget* buildAccessCard();
  void buildIncoming(QVBoxLayout* card);
  QWidget* buildPartnerCard();
  QWidget* buildPartnerInputs(QWidget* card);
  QFrame* buildPartnerIdBox(QWidget* parent);
  QWidget* buildPartnerConnected(QWidget* card);
  void buildFooter(QVBoxLayout* layout);
  void connectHandlers();
  void connectAccessHandlers();
  void connectPartnerHandlers();

  void draw(const desktop::State& s);
  void drawAccess(const desktop::State& s, bool first);
  void drawIncoming(const desktop::State& s, bool first);
  void drawPartner(const desktop::State& s, bool first);
  void drawSettings(const desktop::State& s, bool first);
  void drawUpdates(const desktop::State& s, bool first);
  void updateConnectButton();

  void openApproval();
  void openReview();
  void runDialog(std::unique_ptr<ApprovalDialog> dialog);
  bool modalUp() const;

  void onMcp();
  void onMode(int index);
  void onAllow(bool checked);
  void onCopyConnection();
  void onRotate();
  void onRecent();
  void onConnect();
  void onCopyGuide();
  void copyFresh(const std::function<std::string(const desktop::State&)>& pick);

  desktop::Device& device_;
  WindowOptions options_;
  std::optional<desktop::State> last_;
  std::vector<desktop::RecentDevice> partners_;
  bool mode_guard_ = false;
  std::optional<std::chrono::steady_clock::time_point> copied_until_;
  std::optional<std::chrono::steady_clock::time_point> mcp_until_;
  std::uint64_t last_approval_ = 0;
  std::uint64_t last_review_ = 0;
  std::uint64_t drawn_session_ = 0;
  ApprovalDialog* dialog_ = nullptr;
  std::uint64_t redraws_ = 0;
  bool icon_set_ = false;
  QTimer* timer_ = nullptr;
  // Made on first use, then only hidden and shown; they use options_.env.
  std::unique_ptr<ActivityWindow> history_window_;
  std::unique_ptr<ActivityWindow> live_window_;

  // Header and update bar.
  QPushButton* mcp_ = nullptr;
  QPushButton* live_ = nullptr;
  QPushButton* history_ = nullptr;
  QWidget* update_bar_ = nullptr;
  ElidedLabel* update_text_ = nullptr;
  QPushButton* update_now_ = nullptr;
  // Connection settings.
  QComboBox* mode_ = nullptr;
  QWidget* relay_bar_ = nullptr;
  ElidedLabel* relay_summary_ = nullptr;
  QPushButton* relay_toggle_ = nullptr;
  QWidget* relay_editor_ = nullptr;
  QLineEdit* relay_field_ = nullptr;
  QPushButton* relay_apply_ = nullptr;
  // Access card.
  QCheckBox* allow_ = nullptr;
  QWidget* incoming_ = nullptr;
  QLabel* phase_ = nullptr;
  QPushButton* copy_connection_ = nullptr;
  QPushButton* disconnect_guest_ = nullptr;
  QWidget* pending_row_ = nullptr;
  QLabel* pending_text_ = nullptr;
  QPushButton* view_requests_ = nullptr;
  QWidget* code_row_ = nullptr;
  QLabel* code_ = nullptr;
  QLabel* countdown_ = nullptr;
  QPushButton* copy_code_ = nullptr;
  QWidget* address_row_ = nullptr;
  QLabel* address_ = nullptr;
  QPushButton* copy_address_ = nullptr;
  QLabel* incoming_detail_ = nullptr;
  ElidedLabel* device_id_ = nullptr;
  QPushButton* copy_id_ = nullptr;
  QPushButton* rotate_id_ = nullptr;
  QLabel* permission_title_ = nullptr;
  QPushButton* edit_permission_ = nullptr;
  ElidedLabel* directory_ = nullptr;
  QWidget* review_row_ = nullptr;
  QPushButton* view_review_ = nullptr;
  // Partner card.
  QLabel* badge_ = nullptr;
  QWidget* inputs_ = nullptr;
  QLineEdit* partner_id_ = nullptr;
  QPushButton* recent_ = nullptr;
  QLineEdit* partner_address_ = nullptr;
  QLineEdit* partner_code_ = nullptr;
  QPushButton* connect_ = nullptr;
  QLabel* recent_error_ = nullptr;
  QWidget* connected_ = nullptr;
  ElidedLabel* peer_name_ = nullptr;
  QLabel* peer_line_ = nullptr;
  QLabel* waiting_ = nullptr;
  QPushButton* disconnect_peer_ = nullptr;
  QPushButton* copy_guide_ = nullptr;
  QLabel* partner_detail_ = nullptr;
  // Footer.
  QLabel* activity_error_ = nullptr;
  QPushButton* check_update_ = nullptr;
  ElidedLabel* update_status_ = nullptr;
};

// Runs the main window for `device` until it is closed, the update's quit signal fires or
// the process receives SIGINT or SIGTERM (blocked in every thread by the caller). A
// QApplication must exist.
Result<void> RunMainWindow(desktop::Device& device, Env env);

}  // namespace tovix::window
