// The modal dialogs owned by the main window: the approval dialog (a partner's job or
// access request, or an agent's settings change waiting for the local user, with a live
// countdown) and the permission editor. UI thread only; while a dialog runs modally the
// main window's timer keeps refreshing it through the nested event loop.
#pragma once

#include <QDialog>
#include <chrono>
#include <functional>
#include <optional>

#include "base/result.h"
#include "desktop/device.h"
#include "host/permission.h"
#include "shared.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tovix::window {

class ApprovalDialog {
 public:
  // Answers `request` (a partner's approval) or `review` (an agent's change); exactly one
  // is set. `now` gives Unix milliseconds (the system clock when empty).
  ApprovalDialog(desktop::Device& device, const Env& env, std::optional<host::Approval> request,
                 std::optional<desktop::LocalReview> review,
                 std::function<std::int64_t()> now = {});
  ~ApprovalDialog();
  ApprovalDialog(const ApprovalDialog&) = delete;
  ApprovalDialog& operator=(const ApprovalDialog&) = delete;

  // Builds the dialog under `owner`, and runs it modally unless the request is already
  // over; returns when it closes.
  Result<void> Run(QWidget* owner);
  // Redraws the countdown from `snapshot`; whether the request is still open with time
  // left. The main window cancels the dialog when this turns false.
  bool Refresh(const desktop::State& snapshot);
  // Closes the dialog without an answer.
  void Cancel();
  bool Visible() const;
  QDialog* Dialog() const { return dialog_; }

 private:
  // What the request's part of the dialog sets for the rest: the approve button's text
  // and the dialog's minimum height.
  struct Body {
    QString yes_text;
    int min_height = 0;
  };
  Result<void> build(QWidget* owner);
  Body buildReview(QVBoxLayout* layout);
  Body buildAccessRequest(QVBoxLayout* layout);
  Body buildJobRequest(QVBoxLayout* layout);
  void buildAnswerRow(QVBoxLayout* layout, const QString& yes_text);
  void answer(bool approve);

  desktop::Device& device_;
  const Env& env_;
  std::optional<host::Approval> request_;
  std::optional<desktop::LocalReview> review_;
  std::function<std::int64_t()> now_;
  QDialog* dialog_ = nullptr;
  QLabel* remaining_ = nullptr;
  QPushButton* later_ = nullptr;
  QPushButton* no_ = nullptr;
  QPushButton* yes_ = nullptr;
};

// The title shown for a permission mode ("all", "approval", "workspace"; else empty).
QString PermissionTitle(std::string_view mode);

// Runs the permission editor under `owner`; a failed save is shown and the editor stays.
// `choose_folder` replaces the folder browser (tests); empty: the system's browser.
Result<void> EditPermission(QWidget* owner, desktop::Device& device, const Env& env,
                            std::function<QString(QWidget*)> choose_folder = {});

}  // namespace tovix::window
