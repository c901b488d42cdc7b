/*
 * Builds the main window's widget tree once and opens the two activity windows on demand. The
 * constructor runs build() first, which adds header, settings, access card, partner card, error
 * line and footer from top to bottom, and then connectHandlers(). Parts that depend on state are
 * created at once but start hidden or empty, and their pointers are kept in members so that they
 * can be filled and shown later without rebuilding the layout. Qt's parent links own the widgets,
 * while the live and history windows are held by the main window itself.
 */
#include "main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "elided_label.h"

namespace tovix::window {
namespace {

// `points` must be above zero: there is no value here for keeping the size, unlike in styleFont().
QFont fixedFont(int points, bool bold = false) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSize(points);
  font.setBold(bold);
  return font;
}

// Changes a copy of the widget's font and sets it back, so the family stays. `points` of 0 or less
// keeps the size, as used for text that should only turn bold.
void styleFont(QWidget* widget, int points, bool bold) {
  QFont font = widget->font();
  if (points > 0) font.setPointSize(points);
  font.setBold(bold);
  widget->setFont(font);
}

// Names a control for assistive technology and for tests.
template <typename W>
W* named(W* widget, const QString& object, const QString& accessible = {}) {
  widget->setObjectName(object);
  // Without an accessible name, assistive technology falls back on the text of a button or label,
  // so one is needed mostly for fields and for symbols.
  if (!accessible.isEmpty()) widget->setAccessibleName(accessible);
  return widget;
}

QPushButton* button(const QString& text, QWidget* parent, const QString& object) {
  return named(new QPushButton(text, parent), object);
}

QLabel* label(const QString& text, QWidget* parent, const QColor& color = {}) {
  auto* result = new QLabel(text, parent);
  // A default QColor is invalid, which leaves the label in the normal text colour.
  if (color.isValid()) SetTextColor(result, color);
  return result;
}

// A message line that wraps, hidden until there is something to say, added to `layout`.
QLabel* messageLabel(QWidget* parent, QBoxLayout* layout, const QString& object,
                     const QColor& color = {}) {
  QLabel* result = named(label({}, parent, color), object);
  result->setWordWrap(true);
  // Hidden explicitly, the label stays hidden when its parent is shown, and it takes no room in
  // the layout until someone shows it.
  result->hide();
  layout->addWidget(result);
  return result;
}

// Installs the layout on `parent`, which must not have one yet. Zero margins make a nested row
// line up with its neighbours; a negative spacing keeps the style's own.
QHBoxLayout* row(QWidget* parent, int spacing = -1) {
  auto* layout = new QHBoxLayout(parent);
  layout->setContentsMargins(0, 0, 0, 0);
  if (spacing >= 0) layout->setSpacing(spacing);
  return layout;
}

}  // namespace

MainWindow::MainWindow(desktop::Device& device, WindowOptions options)
    : device_(device), options_(std::move(options)) {
  // Must come before connectHandlers(), so that the widgets exist by then.
  build();
  connectHandlers();
}

// The live window goes before the history window because its callback calls OpenHistory() on this
// object.
MainWindow::~MainWindow() {
  StopTimer();
  live_window_.reset();
  history_window_.reset();
}

// Creates the window on first use and keeps it, so a later call without `reset` finds the query as
// it was left. The reset comes before Open(), so the window opens on the cleared query.
void MainWindow::OpenHistory(bool reset) {
  if (!history_window_) {
    history_window_ = std::make_unique<ActivityWindow>(device_, options_.env, ActivityWindow::Kind::kHistory);
  }
  if (reset) history_window_->ResetQuery();
  history_window_->Open();
}

void MainWindow::OpenLive() {
  if (!live_window_) {
    // The callback lets the live window lead to the history, with the query reset so that an
    // earlier one does not carry over. It captures `this`, which the order in the destructor
    // allows for.
    live_window_ = std::make_unique<ActivityWindow>(device_, options_.env, ActivityWindow::Kind::kLive,
                                                    [this] { OpenHistory(true); });
  }
  live_window_->Open();
}

void MainWindow::build() {
  setObjectName(QStringLiteral("mainWindow"));
  setWindowTitle(QStringLiteral("tovix"));
  SetBackground(this, options_.env.palette.canvas);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 16, 22, 16);
  layout->setSpacing(12);
  resize(566, 548);
  // The window never gets smaller than its contents (so that a line shown later does not
  // squeeze the buttons) nor narrower than 532 pixels.
  layout->setSizeConstraint(QLayout::SetMinimumSize);
  buildHeader(layout);
  buildSettings(layout);
  // The card builders return a widget that is not yet in a layout, while the other build steps add
  // theirs to the layout they are given.
  layout->addWidget(buildAccessCard());
  layout->addWidget(buildPartnerCard());
  activity_error_ =
      messageLabel(this, layout, QStringLiteral("activityError"), options_.env.palette.red);
  // Takes up the spare height, so the cards keep their size and the footer stays at the bottom
  // edge.
  layout->addStretch(1);
  buildFooter(layout);
}

void MainWindow::buildHeader(QVBoxLayout* layout) {
  const Palette& p = options_.env.palette;
  auto* header = new QWidget(this);
  // This sets the window's least width: 532 less the 22-pixel margin on each side gives 488, and
  // the layout adds the margins back. If the margins in build() change, this has to change with
  // them.
  header->setMinimumWidth(532 - 2 * 22);
  auto* h = row(header, 8);
  auto* title = label(QStringLiteral("连接"), header);
  styleFont(title, 17, true);
  h->addWidget(title);
  h->addStretch(1);
  mcp_ = button(QStringLiteral("MCP 配置"), header, QStringLiteral("mcp"));
  live_ = button(QStringLiteral("实时"), header, QStringLiteral("live"));
  history_ = button(QStringLiteral("操作记录"), header, QStringLiteral("history"));
  h->addWidget(mcp_);
  h->addWidget(live_);
  h->addWidget(history_);
  layout->addWidget(header);

  update_bar_ = named(new QWidget(this), QStringLiteral("updateBar"));
  SetBackground(update_bar_, p.surface);
  auto* u = row(update_bar_, 8);
  // Replaces the zero margins from row(), since this bar has a background of its own and its text
  // needs room inside it.
  u->setContentsMargins(12, 8, 12, 8);
  // An elided label, so a long message is shortened instead of widening the window; the stretch
  // gives it all the width beside the button.
  update_text_ = named(new ElidedLabel(Qt::ElideRight, update_bar_), QStringLiteral("updateText"));
  styleFont(update_text_, 0, true);
  SetTextColor(update_text_, p.blue);
  u->addWidget(update_text_, 1);
  update_now_ = button(QStringLiteral("立即更新"), update_bar_, QStringLiteral("updateNow"));
  styleFont(update_now_, 0, true);
  u->addWidget(update_now_);
  update_bar_->hide();
  layout->addWidget(update_bar_);
}

void MainWindow::buildSettings(QVBoxLayout* layout) {
  const Palette& p = options_.env.palette;
  auto* settings = new QWidget(this);
  auto* v = new QVBoxLayout(settings);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(9);
  auto* line = new QWidget(settings);
  auto* h = row(line);
  h->addWidget(label(QStringLiteral("连接方式"), line, p.muted));
  mode_ = named(new QComboBox(line), QStringLiteral("mode"), QStringLiteral("连接方式"));
  mode_->addItems({QStringLiteral("局域网直连"), QStringLiteral("公网中继")});
  mode_->setFixedWidth(116);
  // Adding items to an empty combo box selects the first one. This clears it, so no connection
  // mode is shown as chosen before the real one is set. No handler sees the change, as
  // connectHandlers() has not run yet.
  mode_->setCurrentIndex(-1);
  h->addWidget(mode_);
  // While relay_bar_ is hidden this stretch takes all the spare width; once the bar is shown, the
  // two share it, having the same factor.
  h->addStretch(1);
  relay_bar_ = named(new QWidget(line), QStringLiteral("relayBar"));
  auto* r = row(relay_bar_);
  relay_summary_ = named(new ElidedLabel(Qt::ElideRight, relay_bar_), QStringLiteral("relaySummary"));
  SetTextColor(relay_summary_, p.muted);
  relay_toggle_ = button(QStringLiteral("中继地址…"), relay_bar_, QStringLiteral("relayToggle"));
  r->addWidget(relay_summary_, 1);
  r->addWidget(relay_toggle_);
  relay_bar_->hide();
  h->addWidget(relay_bar_, 1);
  v->addWidget(line);

  // A line of its own below the mode row, hidden as a whole, so the field and its button appear
  // and disappear together.
  relay_editor_ = named(new QWidget(settings), QStringLiteral("relayEditor"));
  auto* e = row(relay_editor_);
  relay_field_ = named(new QLineEdit(relay_editor_), QStringLiteral("relayField"),
                       QStringLiteral("公网中继地址"));
  relay_apply_ = button(QStringLiteral("应用"), relay_editor_, QStringLiteral("relayApply"));
  e->addWidget(relay_field_, 1);
  e->addWidget(relay_apply_);
  relay_editor_->hide();
  v->addWidget(relay_editor_);
  layout->addWidget(settings);
}

// Stacks the card from top to bottom: title with the access switch, the incoming block, the device
// ID, the permission and the review row. The caller places the returned card in the window.
QWidget* MainWindow::buildAccessCard() {
  const Palette& p = options_.env.palette;
  auto* card = named(new QFrame(this), QStringLiteral("accessCard"), QStringLiteral("本设备"));
  SetBackground(card, p.surface);
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(14, 13, 14, 13);
  v->setSpacing(9);

  auto* top = new QHBoxLayout();
  auto* title = label(QStringLiteral("本设备"), card);
  styleFont(title, 12, true);
  top->addWidget(title);
  top->addStretch(1);
  allow_ = named(new QCheckBox(QStringLiteral("允许接入"), card), QStringLiteral("allow"),
                 QStringLiteral("允许接入"));
  styleFont(allow_, 0, true);
  top->addWidget(allow_);
  v->addLayout(top);

  // Called at this point because the order of the calls is the order on screen: the block lands
  // between the title and the device ID.
  buildIncoming(v);

  auto* id_head = new QHBoxLayout();
  id_head->addWidget(label(QStringLiteral("设备 ID"), card, p.muted));
  id_head->addStretch(1);
  copy_id_ = button(QStringLiteral("复制 ID"), card, QStringLiteral("copyId"));
  rotate_id_ = button(QStringLiteral("更换 ID…"), card, QStringLiteral("rotateId"));
  id_head->addWidget(copy_id_);
  id_head->addWidget(rotate_id_);
  auto* id_block = new QVBoxLayout();
  // Tighter than the card's spacing of 9, so that the caption row and the ID below it read as one
  // item.
  id_block->setSpacing(4);
  id_block->addLayout(id_head);
  device_id_ = named(new ElidedLabel(Qt::ElideRight, card), QStringLiteral("deviceId"));
  device_id_->setFont(fixedFont(10));
  device_id_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  id_block->addWidget(device_id_);
  v->addLayout(id_block);

  auto* perm = new QHBoxLayout();
  // Empty until the permission is known; the stretch after it keeps the button at the right edge
  // whatever the text's length.
  permission_title_ = named(label({}, card, p.muted), QStringLiteral("permissionTitle"));
  perm->addWidget(permission_title_);
  perm->addStretch(1);
  edit_permission_ = button(QStringLiteral("权限设置…"), card, QStringLiteral("editPermission"));
  perm->addWidget(edit_permission_);
  v->addLayout(perm);
  // Shortened in the middle, so that both the start of a long path and its last folder stay
  // readable.
  directory_ = named(new ElidedLabel(Qt::ElideMiddle, card), QStringLiteral("directory"));
  SetTextColor(directory_, p.muted);
  directory_->hide();
  v->addWidget(directory_);

  // Hiding this wrapper removes the whole row together with its spacing, which hiding just the
  // button would not do.
  review_row_ = named(new QWidget(card), QStringLiteral("reviewRow"));
  auto* rr = row(review_row_);
  rr->addStretch(1);
  view_review_ = button(QStringLiteral("查看 Agent 请求…"), review_row_, QStringLiteral("viewReview"));
  rr->addWidget(view_review_);
  review_row_->hide();
  v->addWidget(review_row_);
  return card;
}

// Builds the block about access to this device and adds it to the layout of the access card.
// Pending requests, code and address each get a wrapper widget, so each row can be shown or hidden
// without touching the others.
void MainWindow::buildIncoming(QVBoxLayout* card) {
  const Palette& p = options_.env.palette;
  // Created under the window, but adding it to the card's layout below makes the card its parent.
  incoming_ = named(new QWidget(this), QStringLiteral("incoming"));
  auto* v = new QVBoxLayout(incoming_);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(9);

  auto* top = new QHBoxLayout();
  phase_ = named(label({}, incoming_), QStringLiteral("phase"));
  styleFont(phase_, 0, true);
  top->addWidget(phase_);
  top->addStretch(1);
  copy_connection_ = button(QStringLiteral("复制连接信息"), incoming_, QStringLiteral("copyConnection"));
  disconnect_guest_ = button(QStringLiteral("断开接入"), incoming_, QStringLiteral("disconnectGuest"));
  // Only the copy button is visible at first; both share the right end of the row.
  disconnect_guest_->hide();
  top->addWidget(copy_connection_);
  top->addWidget(disconnect_guest_);
  v->addLayout(top);

  pending_row_ = named(new QWidget(incoming_), QStringLiteral("pendingRow"));
  auto* pr = row(pending_row_);
  pending_text_ = named(label({}, pending_row_, p.blue), QStringLiteral("pendingText"));
  styleFont(pending_text_, 0, true);
  view_requests_ = button(QStringLiteral("查看请求…"), pending_row_, QStringLiteral("viewRequests"));
  pr->addWidget(pending_text_);
  pr->addStretch(1);
  pr->addWidget(view_requests_);
  pending_row_->hide();
  v->addWidget(pending_row_);

  code_row_ = named(new QWidget(incoming_), QStringLiteral("codeRow"));
  auto* cr = row(code_row_);
  code_ = named(label({}, code_row_), QStringLiteral("pairingCode"));
  // Fixed-width digits and letters in a large, bold size are easier to read out and compare.
  code_->setFont(fixedFont(14, true));
  code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  countdown_ = named(label({}, code_row_, p.muted), QStringLiteral("countdown"));
  // Reserves room, so the label keeps its size as short countdown texts change length.
  countdown_->setMinimumWidth(40);
  copy_code_ = button(QStringLiteral("复制码"), code_row_, QStringLiteral("copyCode"));
  cr->addWidget(code_);
  cr->addWidget(countdown_);
  cr->addStretch(1);
  cr->addWidget(copy_code_);
  // Not hidden by itself, unlike the pending and address rows, so it appears as soon as the block
  // does.
  v->addWidget(code_row_);

  address_row_ = named(new QWidget(incoming_), QStringLiteral("addressRow"));
  auto* ar = row(address_row_);
  address_ = named(label({}, address_row_, p.muted), QStringLiteral("directAddress"),
                   QStringLiteral("本设备直连地址"));
  address_->setFont(fixedFont(10));
  address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  copy_address_ = button(QStringLiteral("复制直连地址"), address_row_, QStringLiteral("copyAddress"));
  ar->addWidget(address_);
  ar->addStretch(1);
  ar->addWidget(copy_address_);
  address_row_->hide();
  v->addWidget(address_row_);

  incoming_detail_ = messageLabel(incoming_, v, QStringLiteral("incomingDetail"));
  // Hides everything inside. When the block is shown again, the rows that were hidden one by one
  // stay hidden until they are shown themselves.
  incoming_->hide();
  card->addWidget(incoming_);
}

// Holds two panels for one place: the inputs, visible at first, and the connected view, hidden at
// first. Code that switches state has to show one and hide the other.
QWidget* MainWindow::buildPartnerCard() {
  const Palette& p = options_.env.palette;
  auto* card = named(new QFrame(this), QStringLiteral("partnerCard"), QStringLiteral("连接伙伴设备"));
  SetBackground(card, p.surface);
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(14, 13, 14, 13);
  v->setSpacing(9);
  auto* top = new QHBoxLayout();
  auto* title = label(QStringLiteral("连接伙伴设备"), card);
  styleFont(title, 12, true);
  top->addWidget(title);
  top->addStretch(1);
  badge_ = named(label(QStringLiteral("已连接"), card, p.green), QStringLiteral("badge"));
  badge_->hide();
  top->addWidget(badge_);
  v->addLayout(top);

  v->addWidget(buildPartnerInputs(card));
  v->addWidget(buildPartnerConnected(card));
  // Placed outside both panels, so a message can be shown whichever of them is visible.
  partner_detail_ = messageLabel(card, v, QStringLiteral("partnerDetail"), p.red);
  return card;
}

// The partner's ID in one drawn box with the recent-devices button, like a combo box.
QFrame* MainWindow::buildPartnerIdBox(QWidget* parent) {
  auto* id_frame = named(new QFrame(parent), QStringLiteral("partnerIdBox"));
  id_frame->setFrameShape(QFrame::Box);
  id_frame->setLineWidth(1);
  // A plain box frame is drawn in the WindowText colour, and the Window colour fills the
  // background. Setting them to the application's Dark and Base gives the frame an input field's
  // look, so the field and the button seem to be one control.
  QPalette framing = id_frame->palette();
  framing.setColor(QPalette::WindowText, QGuiApplication::palette().color(QPalette::Dark));
  framing.setColor(QPalette::Window, QGuiApplication::palette().color(QPalette::Base));
  id_frame->setPalette(framing);
  // Without this a child widget does not paint its Window colour, and the card would show through
  // behind the button.
  id_frame->setAutoFillBackground(true);
  auto* ib = new QHBoxLayout(id_frame);
  ib->setContentsMargins(5, 1, 1, 1);
  ib->setSpacing(0);
  partner_id_ = named(new QLineEdit(id_frame), QStringLiteral("partnerId"), QStringLiteral("伙伴设备 ID"));
  partner_id_->setFont(fixedFont(10));
  // Drops the field's own border, so only the outer frame is drawn.
  partner_id_->setFrame(false);
  partner_id_->setPlaceholderText(QStringLiteral("伙伴设备 ID"));
  recent_ = button(QStringLiteral("▾"), id_frame, QStringLiteral("recent"));
  // The button's text is only a symbol, so it needs a spoken name and a tooltip.
  recent_->setAccessibleName(QStringLiteral("最近设备"));
  recent_->setToolTip(QStringLiteral("最近设备"));
  recent_->setFixedWidth(28);
  recent_->setFlat(true);
  // Disabled from the start, so it cannot be clicked before there is something to choose.
  recent_->setEnabled(false);
  ib->addWidget(partner_id_, 1);
  ib->addWidget(recent_);
  return id_frame;
}

// The inputs shown while not connected: ID, address, code with the connect button, error.
QWidget* MainWindow::buildPartnerInputs(QWidget* card) {
  const Palette& p = options_.env.palette;
  inputs_ = named(new QWidget(card), QStringLiteral("partnerInputs"));
  auto* iv = new QVBoxLayout(inputs_);
  iv->setContentsMargins(0, 0, 0, 0);
  iv->setSpacing(9);
  iv->addWidget(buildPartnerIdBox(inputs_));
  partner_address_ = named(new QLineEdit(inputs_), QStringLiteral("partnerAddress"), QStringLiteral("直连地址"));
  partner_address_->setPlaceholderText(QStringLiteral("直连地址（自动发现时可留空）"));
  iv->addWidget(partner_address_);
  auto* cr = new QHBoxLayout();
  partner_code_ = named(new QLineEdit(inputs_), QStringLiteral("partnerCode"),
                        QStringLiteral("伙伴设备的连接码，可留空申请接入"));
  // Shows dots instead of the code, and QLineEdit then refuses to copy the text out.
  partner_code_->setEchoMode(QLineEdit::Password);
  // Longer input is cut when typed or pasted, and separators count: pasting "1234 5678", nine
  // characters, leaves "1234 567".
  partner_code_->setMaxLength(8);
  partner_code_->setPlaceholderText(QStringLiteral("8 位连接码（留空则申请接入）"));
  // This caption fits the code field's starting state: left empty, it means asking for access
  // instead of using a code.
  connect_ = button(QStringLiteral("申请接入"), inputs_, QStringLiteral("connect"));
  styleFont(connect_, 0, true);
  // Keeps a steady size for the button if its caption is changed to a shorter one.
  connect_->setMinimumWidth(106);
  cr->addWidget(partner_code_, 1);
  cr->addWidget(connect_);
  iv->addLayout(cr);
  // Sits inside the inputs panel, so it goes out of sight with it, unlike partner_detail_.
  recent_error_ = messageLabel(inputs_, iv, QStringLiteral("recentError"), p.red);
  return inputs_;
}

// What is shown while connected: the partner's name and line, the wait notice, buttons.
QWidget* MainWindow::buildPartnerConnected(QWidget* card) {
  const Palette& p = options_.env.palette;
  connected_ = named(new QWidget(card), QStringLiteral("partnerConnected"));
  auto* cv = new QVBoxLayout(connected_);
  cv->setContentsMargins(0, 0, 0, 0);
  // Elided because the partner's name can be of any length, and in this large font it would soon
  // widen the window.
  peer_name_ = named(new ElidedLabel(Qt::ElideRight, connected_), QStringLiteral("peerName"));
  styleFont(peer_name_, 16, true);
  peer_line_ = named(label({}, connected_, p.muted), QStringLiteral("peerLine"));
  peer_line_->hide();
  waiting_ = named(label({}, connected_, p.blue), QStringLiteral("waiting"));
  waiting_->hide();
  cv->addWidget(peer_name_);
  cv->addWidget(peer_line_);
  cv->addWidget(waiting_);
  auto* br = new QHBoxLayout();
  disconnect_peer_ = button(QStringLiteral("断开连接"), connected_, QStringLiteral("disconnectPeer"));
  copy_guide_ = named(new QPushButton(QStringLiteral("复制操作说明"), connected_),
                      QStringLiteral("copyGuide"), QStringLiteral("复制操作说明"));
  br->addWidget(disconnect_peer_);
  br->addStretch(1);
  br->addWidget(copy_guide_);
  cv->addLayout(br);
  // Starts hidden because inputs_ starts visible in the same card.
  connected_->hide();
  return connected_;
}

void MainWindow::buildFooter(QVBoxLayout* layout) {
  const Palette& p = options_.env.palette;
  auto* footer = new QWidget(this);
  auto* h = row(footer);
  check_update_ = button(QStringLiteral("检查更新"), footer, QStringLiteral("checkUpdate"));
  check_update_->hide();
  // Starts hidden like the button before it, so a fresh window shows only the version here.
  update_status_ = named(new ElidedLabel(Qt::ElideRight, footer), QStringLiteral("updateStatus"));
  SetTextColor(update_status_, p.muted);
  update_status_->hide();
  h->addWidget(check_update_);
  h->addWidget(update_status_, 1);
  // Keeps the version at the right edge even while the status label, the other item that
  // stretches, is hidden.
  h->addStretch(1);
  // Read from the device once, while the window is built; the label is not kept in a member.
  h->addWidget(named(label(QStringLiteral("版本 ") + Q(device_.State().version), footer, p.muted),
                     QStringLiteral("version")));
  layout->addWidget(footer);
}

}  // namespace tovix::window
