// The main window's refresh: compares the snapshot with the last drawn one and touches
// only the controls whose inputs changed.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "elided_label.h"
#include "main_window.h"

namespace tovix::window {
namespace {

using Clock = std::chrono::steady_clock;

// Sets a control from its view model: visibility, enabled state and tool tip.
void apply(QPushButton* control, const desktop::ControlVM& vm) {
  control->setVisible(vm.visible);
  control->setEnabled(vm.enabled);
  control->setToolTip(Q(vm.hint));
}

// Looks at these three fields only; a change in any other part of the activity status does not
// cause a redraw through this test.
bool equalActivity(const activity::Status& a, const activity::Status& b) {
  return a.active == b.active && a.waiting == b.waiting && a.error == b.error;
}

// A guest counts as busy from "awaiting-connection" on, not only once connected. drawUpdates uses
// this to block installing an update, and draw uses it to notice when that block changes.
bool guestBusy(const desktop::State& s) {
  return s.incoming.phase == "connected" || s.incoming.phase == "awaiting-connection";
}

}  // namespace

// Works in a fixed order: expire the copied labels, take one snapshot, serve or plan a dialog,
// refresh the activity windows, then draw if the snapshot differs from last_. The labels and
// activity windows come before the comparison because they must move on even when the snapshot is
// unchanged.
void MainWindow::Refresh() {
  const Clock::time_point now = Clock::now();
  if (copied_until_ && now >= *copied_until_) {
    copied_until_.reset();
    copy_connection_->setText(QStringLiteral("复制连接信息"));
  }
  if (mcp_until_ && now >= *mcp_until_) {
    mcp_until_.reset();
    mcp_->setText(QStringLiteral("MCP 配置"));
  }
  const desktop::State s = device_.State();
  enum class Plan { kNone, kApproval, kReview } plan = Plan::kNone;
  if (dialog_ != nullptr) {
    // This branch runs from the timer inside the dialog's own event loop. A false result from the
    // dialog's Refresh makes it cancel, and no other dialog is planned while one is open.
    if (dialog_->Visible() && !dialog_->Refresh(s)) dialog_->Cancel();
  } else if (s.incoming.approval && s.incoming.approval->id > last_approval_) {
    plan = Plan::kApproval;
  } else if (s.local_review && s.local_review->id > last_review_) {
    plan = Plan::kReview;
  }
  if (history_window_) history_window_->Refresh(false);
  if (live_window_) live_window_->Refresh(false);
  if (!last_ || !s.Equal(*last_)) {
    draw(s);
    ++redraws_;
    // Stored after draw, which needs the previous snapshot in last_ to find the differences.
    last_ = s;
  }
  // The dialog runs its own event loop: open it after this refresh has returned.
  if (plan == Plan::kApproval) {
    QMetaObject::invokeMethod(this, [this] { openApproval(); }, Qt::QueuedConnection);
  } else if (plan == Plan::kReview) {
    QMetaObject::invokeMethod(this, [this] { openReview(); }, Qt::QueuedConnection);
  }
}

void MainWindow::draw(const desktop::State& s) {
  // A previous snapshot without an ID also counts as a first drawing, so everything is drawn in
  // full until one with an ID has been shown. It is also true whenever last_ is empty, which is
  // why the helpers may dereference last_ behind a test of `first`.
  const bool first = !last_ || last_->id.empty();
  const desktop::State none;
  const desktop::State& old = last_ ? *last_ : none;
  if (first || s.id != old.id) {
    device_id_->SetFullText(Q(s.id));
    device_id_->setToolTip(Q(s.id));
  }
  if (first || s.recent != old.recent) {
    // onRecent offers this copy, so the menu matches the last drawn list. Without a recent list it
    // becomes empty and the error line is hidden.
    partners_ = s.recent ? s.recent->items : std::vector<desktop::RecentDevice>{};
    const QString error = s.recent ? Q(s.recent->error) : QString();
    recent_error_->setText(error);
    recent_error_->setVisible(!error.isEmpty());
  }
  recent_->setEnabled(s.partner_panel.recent_enabled);
  review_row_->setVisible(s.access_panel.local_review.visible);
  incoming_->setVisible(s.access_panel.incoming_visible);
  drawAccess(s, first);
  drawSettings(s, first);
  if (s.access_panel.incoming_visible) drawIncoming(s, first);
  if (first || !(s.partner_panel == old.partner_panel) || !(s.outgoing == old.outgoing)) {
    drawPartner(s, first);
  }
  if (first || !equalActivity(s.activity, old.activity) ||
      !(s.connection_bar.live_button == old.connection_bar.live_button)) {
    activity_error_->setText(Q(s.activity.error));
    activity_error_->setVisible(!s.activity.error.empty());
    if (!s.connection_bar.live_button.text.empty()) {
      live_->setText(Q(s.connection_bar.live_button.text));
    }
  }
  // These are the inputs of drawUpdates. Anything more it reads from the snapshot must be added
  // here, or its changes will not show.
  if (first || !(s.update == old.update) || s.outgoing.phase != old.outgoing.phase ||
      guestBusy(s) != guestBusy(old)) {
    drawUpdates(s, first);
  }
  relay_apply_->setEnabled(s.connection_bar.relay_apply_enabled);
  // Runs last, after drawSettings and drawPartner may have rewritten the fields it reads.
  updateConnectButton();
}

void MainWindow::drawAccess(const desktop::State& s, bool first) {
  const desktop::AccessPanelVM& a = s.access_panel;
  const desktop::ControlVM& toggle = a.allow_toggle;
  allow_->setChecked(toggle.checked);
  allow_->setEnabled(toggle.enabled);
  allow_->setToolTip(Q(toggle.hint));
  edit_permission_->setEnabled(a.permission.edit_button.enabled);
  edit_permission_->setToolTip(Q(a.permission.edit_button.hint));
  rotate_id_->setEnabled(a.rotate_id.enabled);
  rotate_id_->setToolTip(Q(a.rotate_id.hint));
  if (first || !(a.permission == last_->access_panel.permission)) {
    permission_title_->setText(Q(a.permission.mode_title));
    directory_->SetFullText(Q(a.permission.directory));
    directory_->setToolTip(Q(a.permission.directory));
    directory_->setVisible(a.permission.directory_visible);
  }
}

// Called only while the incoming area is visible. On a first drawing it compares against an empty
// view model and `first` forces each block; afterwards each block is redrawn only when its own
// part of the view model differs.
void MainWindow::drawIncoming(const desktop::State& s, bool first) {
  const desktop::AccessPanelVM& a = s.access_panel;
  const desktop::AccessPanelVM none;
  const desktop::AccessPanelVM& o = first ? none : last_->access_panel;
  if (first || !(a.phase == o.phase)) {
    phase_->setText(Q(a.phase.text));
    SetTextColor(phase_, options_.env.palette.Tone(a.phase.tone));
  }
  if (first || !(a.direct_address == o.direct_address)) {
    address_->setText(Q(a.direct_address.address));
    address_row_->setVisible(a.direct_address.visible);
  }
  if (first || !(a.pairing_code == o.pairing_code)) {
    code_->setText(Q(a.pairing_code.code));
    code_row_->setVisible(a.pairing_code.visible);
    countdown_->setText(Q(a.pairing_code.countdown));
  }
  if (first || !(a.copy_connection == o.copy_connection)) apply(copy_connection_, a.copy_connection);
  if (first || !(a.disconnect_guest == o.disconnect_guest)) {
    disconnect_guest_->setVisible(a.disconnect_guest.visible);
    disconnect_guest_->setEnabled(a.disconnect_guest.enabled);
  }
  if (first || !(a.detail == o.detail)) {
    incoming_detail_->setText(Q(a.detail.text));
    incoming_detail_->setVisible(a.detail.visible);
  }
  pending_row_->setVisible(a.pending.visible);
  if (a.pending.visible && (first || !a.pending.Equal(o.pending))) {
    pending_text_->setText(Q(a.pending.text));
    // An empty button text keeps the label the button already has.
    if (!a.pending.button_text.empty()) view_requests_->setText(Q(a.pending.button_text));
    view_requests_->setEnabled(a.pending.enabled);
  }
}

void MainWindow::drawSettings(const desktop::State& s, bool first) {
  const desktop::ConnectionBarVM& bar = s.connection_bar;
  mode_->setEnabled(bar.mode_enabled);
  if (first || s.mode != last_->mode) {
    // setCurrentIndex emits currentIndexChanged, which calls onMode. The guard stops a mode
    // reported by the device from being sent back to it as a user's choice.
    mode_guard_ = true;
    mode_->setCurrentIndex(s.mode == "relay" ? 1 : 0);
    mode_guard_ = false;
    relay_bar_->setVisible(bar.relay_bar_visible);
    // Choosing "relay" with no relay set opens the editor at once. This happens only when the mode
    // changes, so the toggle button's choice is not overridden by later snapshots.
    relay_editor_->setVisible(s.mode == "relay" && s.relay.empty());
    partner_address_->setVisible(s.partner_panel.direct_address_visible);
    partner_code_->clear();
  }
  if (first || s.relay != last_->relay || bar.relay_summary != last_->connection_bar.relay_summary ||
      bar.relay_tooltip != last_->connection_bar.relay_tooltip) {
    // The field is rewritten only when the relay itself changes. A new summary or tool tip alone
    // must not wipe what the user is typing.
    if (first || s.relay != last_->relay) relay_field_->setText(Q(s.relay));
    relay_field_->setPlaceholderText(Q(bar.relay_placeholder));
    relay_summary_->SetFullText(Q(bar.relay_summary));
    relay_summary_->setToolTip(Q(bar.relay_tooltip));
  }
}

void MainWindow::drawPartner(const desktop::State& s, bool /*first*/) {
  const desktop::PartnerPanelVM& p = s.partner_panel;
  inputs_->setVisible(!p.connected);
  connected_->setVisible(p.connected);
  badge_->setVisible(p.status_badge.visible);
  // Fills in the partner's ID once per session; drawn_session_ remembers which one was done. Later
  // snapshots of the same session leave the fields alone, and a typed address survives only if it
  // was entered for the same ID.
  if ((p.connected || p.connecting) && s.outgoing.session_id != drawn_session_) {
    drawn_session_ = s.outgoing.session_id;
    const QString id = Q(s.outgoing.id);
    if (partner_id_->text().trimmed().compare(id, Qt::CaseInsensitive) != 0) {
      partner_address_->clear();
    }
    partner_id_->setText(id);
    partner_code_->clear();
  }
  if (p.connected) {
    badge_->setText(Q(p.status_badge.text));
    SetTextColor(badge_, options_.env.palette.Tone(p.status_badge.tone));
    peer_name_->SetFullText(Q(p.peer_name));
    peer_name_->setToolTip(Q(p.peer_name));
    QStringList parts;
    if (!p.peer_permission.empty()) parts << Q(p.peer_permission);
    if (!p.peer_version_text.empty()) parts << Q(p.peer_version_text);
    peer_line_->setText(parts.join(QStringLiteral(" · ")));
    peer_line_->setVisible(!parts.isEmpty());
    // Also undoes the "copied" label set by onCopyGuide, which has no deadline of its own and
    // lasts until the partner card is next drawn.
    copy_guide_->setText(QStringLiteral("复制操作说明"));
  }
  for (QLineEdit* field : {partner_id_, partner_address_, partner_code_}) {
    field->setEnabled(p.inputs_enabled);
  }
  partner_detail_->setText(Q(p.detail.text));
  SetTextColor(partner_detail_, p.detail_tone == "warning" ? options_.env.palette.red
                                                           : options_.env.palette.muted);
  partner_detail_->setVisible(p.detail.visible);
  waiting_->setVisible(p.waiting_approval.visible);
  waiting_->setText(Q(p.waiting_approval.text));
}

// Shows an update either in the bar or in the footer status, never in both. The bar serves a known
// version that is available, in progress or failed; the footer serves the outcome of a check.
void MainWindow::drawUpdates(const desktop::State& s, bool /*first*/) {
  const desktop::UpdateStatus& u = s.update;
  const Palette& palette = options_.env.palette;
  const bool busy = u.phase == "checking" || u.phase == "downloading" || u.phase == "applying";
  check_update_->setVisible(u.enabled);
  check_update_->setText(u.phase == "checking" ? QStringLiteral("正在检查…") : QStringLiteral("检查更新"));
  check_update_->setEnabled(!busy);
  // An error belongs in the bar only when a version is known. A failure with latest version "2.1"
  // shows there in red; with an empty version the bar stays hidden and the message goes to the
  // footer.
  const bool bar = u.enabled && (u.phase == "available" || u.phase == "downloading" ||
                                 u.phase == "applying" || (u.phase == "error" && !u.latest_version.empty()));
  update_bar_->setVisible(bar);
  QString text = QStringLiteral("发现新版本 v") + Q(u.latest_version);
  QColor color = palette.blue;
  update_text_->setToolTip(Q(u.notes));
  if (u.phase == "downloading") {
    // Version "1.4.0" at progress 37 gives "正在下载 v1.4.0（37%）".
    text = QStringLiteral("正在下载 v%1（%2%）").arg(Q(u.latest_version)).arg(u.progress);
  } else if (u.phase == "applying") {
    text = Q(u.message);
  } else if (u.phase == "error") {
    text = Q(u.message);
    color = palette.red;
  }
  update_text_->SetFullText(text);
  SetTextColor(update_text_, color);
  // Any outgoing phase but "idle" blocks the install, including one still connecting, because
  // applying the update restarts the App.
  const bool connected = s.outgoing.phase != "idle" || guestBusy(s);
  update_now_->setEnabled(!busy && !connected);
  update_now_->setToolTip(connected ? QStringLiteral("请先断开当前连接后再更新")
                                    : QStringLiteral("下载校验并重启应用完成更新"));
  const bool status = u.enabled && !bar && !u.message.empty() &&
                      (u.phase == "up-to-date" || u.phase == "error");
  update_status_->SetFullText(Q(u.message));
  SetTextColor(update_status_, u.phase == "error" ? palette.red : palette.muted);
  update_status_->setVisible(status);
}

// Called on each edit of the ID or code and at the end of draw. It combines a fresh snapshot with
// the text in the fields, which no snapshot contains, so comparing snapshots alone could not keep
// the button right.
void MainWindow::updateConnectButton() {
  const desktop::State s = device_.State();
  const desktop::ControlVM vm = desktop::PartnerConnectButtonState(
      s.partner_panel.configured, s.partner_panel.connecting, S(partner_id_->text()),
      S(partner_code_->text()));
  if (connect_->text() != Q(vm.text)) connect_->setText(Q(vm.text));
  connect_->setEnabled(vm.enabled);
}

bool MainWindow::modalUp() const { return QApplication::activeModalWidget() != nullptr; }

// Reached from Refresh through the event queue and from the requests button. Since things may have
// changed by then, it takes a new snapshot and checks again for an empty queue, an open dialog or
// another modal window. Returning early leaves the id unrecorded, so a later refresh can plan it
// again.
void MainWindow::openApproval() {
  const desktop::State s = device_.State();
  const std::vector<host::Approval>& queue = s.access_panel.pending.queue;
  if (queue.empty() || dialog_ != nullptr || modalUp()) return;
  // The maximum keeps the mark from going back: with the mark at 7, opening request 5 from the
  // button leaves it at 7, so 6 and 7 do not pop up again.
  last_approval_ = std::max(last_approval_, queue.front().id);
  runDialog(std::make_unique<ApprovalDialog>(device_, options_.env, queue.front(), std::nullopt,
                                             options_.now));
}

void MainWindow::openReview() {
  const desktop::State s = device_.State();
  if (!s.local_review || dialog_ != nullptr || modalUp()) return;
  // Recorded before the dialog runs, because the timer goes on calling Refresh while it is open.
  last_review_ = std::max(last_review_, s.local_review->id);
  runDialog(std::make_unique<ApprovalDialog>(device_, options_.env, std::nullopt, s.local_review,
                                             options_.now));
}

// Owns the dialog for the whole nested loop. dialog_ is only a borrowed pointer, through which
// Refresh and closeEvent reach the dialog meanwhile; it is cleared before the object is destroyed
// and before an error is shown.
void MainWindow::runDialog(std::unique_ptr<ApprovalDialog> dialog) {
  dialog_ = dialog.get();
  Result<void> ran = dialog->Run(this);
  dialog_ = nullptr;
  if (!ran) options_.env.ShowError(this, ran.error());
}

}  // namespace tovix::window
