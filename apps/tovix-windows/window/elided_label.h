// A one-line label that shortens its text with an ellipsis (at the end or in the middle)
// when the text does not fit. UI thread only.
#pragma once

#include <QLabel>
#include <QString>

namespace tovix::window {

class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);
  // The whole text; what is painted is shortened to the label's width.
  void SetFullText(const QString& text);
  QString FullText() const { return full_; }
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Qt::TextElideMode mode_;
  QString full_;
};

}  // namespace tovix::window
