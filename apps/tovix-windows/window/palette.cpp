/*
 * Builds the window's colours and applies them to widgets. An empty palette is the high-contrast
 * mode: its colours are all invalid, and the two setters read an invalid colour as "leave it to
 * the system", so callers pass palette entries along without asking which mode is on.
 */
#include "palette.h"

#include <QGuiApplication>
#include <QPalette>
#include <QStyleHints>
#include <QWidget>
#include <cstdlib>
#include <cstring>

namespace tovix::window {

QColor Palette::Tone(std::string_view tone) const {
  if (tone == "green") return green;
  if (tone == "muted") return muted;
  if (tone == "warning") return red;
  return blue;
}

Palette MakePalette(bool high_contrast) {
  if (high_contrast) return Palette{};
  return Palette{
      .canvas = QColor(0xF2, 0xF5, 0xFA),
      .surface = QColor(0xFC, 0xFD, 0xFF),
      .terminal = QColor(0x13, 0x1D, 0x2C),
      .terminal_text = QColor(0xDF, 0xEB, 0xFA),
      .blue = QColor(0x20, 0x56, 0xBD),
      .green = QColor(0x06, 0x74, 0x56),
      .red = QColor(0xAB, 0x37, 0x2D),
      .muted = QColor(0x4D, 0x5B, 0x70),
  };
}

bool HighContrast() {
  const char* forced = std::getenv("TOVIX_HIGH_CONTRAST");
  // A non-empty variable settles the matter: "0" means no, any other text, even "false", means
  // yes. Unset or empty falls through to the palette test.
  if (forced != nullptr && *forced != '\0') return std::strcmp(forced, "0") != 0;
  // Desktops without a high-contrast flag in Qt 6.4: a high-contrast theme shows as a
  // window/text pair at the extremes of the scale with nothing in between.
  const QPalette system = QGuiApplication::palette();
  const QColor window = system.color(QPalette::Window);
  const QColor text = system.color(QPalette::WindowText);
  const int contrast = std::abs(window.lightness() - text.lightness());
  // White on black gives 255 - 0 = 255 with window 0, so true. Black on white also gives 255, but
  // is an ordinary light theme; the second test keeps it out.
  return contrast >= 250 && window.lightness() < 10;
}

void SetTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  if (color.isValid()) {
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
  } else {
    // Writing the system's colours back undoes an earlier coloured call.
    const QPalette system = QGuiApplication::palette();
    palette.setColor(QPalette::WindowText, system.color(QPalette::WindowText));
    palette.setColor(QPalette::Text, system.color(QPalette::Text));
  }
  widget->setPalette(palette);
}

void SetBackground(QWidget* widget, const QColor& color) {
  if (!color.isValid()) return;
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, color);
  widget->setPalette(palette);
  // Without this a plain child widget does not paint its Window colour.
  widget->setAutoFillBackground(true);
}

}  // namespace tovix::window
