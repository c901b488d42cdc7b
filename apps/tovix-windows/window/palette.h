// The window colours, chosen once at start: the product palette, or no colours at all
// (every entry invalid) when the desktop runs in high contrast, so that the system's
// colours are used everywhere. UI thread only.
#pragma once

#include <QColor>
#include <QString>
#include <string_view>

class QWidget;

namespace tovix::window {

struct Palette {
  QColor canvas;
  QColor surface;
  QColor terminal;
  QColor terminal_text;
  QColor blue;
  QColor green;
  QColor red;
  QColor muted;

  bool empty() const { return !canvas.isValid(); }
  // "green", "muted", "warning" → green, muted, red; anything else blue.
  QColor Tone(std::string_view tone) const;
};

// The product palette, or the empty one when `high_contrast`.
Palette MakePalette(bool high_contrast);
// Whether the desktop asks for high contrast: TOVIX_HIGH_CONTRAST=1, or a style hint or
// colour scheme that the platform reports as high contrast.
bool HighContrast();

// Sets the text colour of `widget` (nothing with an invalid colour: the system's colour).
void SetTextColor(QWidget* widget, const QColor& color);
// Sets the background of `widget` (nothing with an invalid colour).
void SetBackground(QWidget* widget, const QColor& color);

}  // namespace tovix::window
