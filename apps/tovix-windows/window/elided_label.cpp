/*
 * Keeps the whole text in full_ and shortens it afresh at each paint, so a resize needs no new
 * text.
 */
#include "elided_label.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace tovix::window {

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {
  // Ignored lets a layout make the label narrower than its full text.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::SetFullText(const QString& text) {
  if (text == full_) return;
  full_ = text;
  setText(text);  // the size hint and accessibility see the whole text
}

// Two ellipsis characters wide, so the text's length never sets the minimum width; the height is
// QLabel's.
QSize ElidedLabel::minimumSizeHint() const {
  return QSize(fontMetrics().horizontalAdvance(QStringLiteral("……")),
               QLabel::minimumSizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const QRect area = contentsRect();
  const QString shown = fontMetrics().elidedText(full_, mode_, area.width());
  style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(),
                        shown, foregroundRole());
}

}  // namespace tovix::window
