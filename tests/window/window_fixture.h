// Helpers of the window tests: the offscreen application, controls by object name, a
// bounded event pump, modal dialogs answered from inside their loop, and a partner whose
// LAN dial goes to the loopback address it is given.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>

#include "desktop/device_fixture.h"

namespace tovix::window::testing {

using namespace std::chrono_literals;

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "window_tests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

template <typename W>
W* Find(QWidget& root, const char* name) {
  W* widget = root.findChild<W*>(QString::fromUtf8(name));
  EXPECT_NE(widget, nullptr) << name;
  return widget;
}

// Processes events until `done` holds.
inline bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Runs `act` on the first visible modal widget that `pick` accepts, from inside its loop.
inline void OnModal(std::function<QWidget*()> pick, std::function<void(QWidget&)> act) {
  auto* poll = new QTimer();
  QObject::connect(poll, &QTimer::timeout, [poll, pick = std::move(pick), act = std::move(act)] {
    QWidget* widget = pick();
    if (widget == nullptr || !widget->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    act(*widget);
  });
  poll->start(5);
}

// The modal dialog with this object name, once shown.
inline std::function<QWidget*()> ModalNamed(QString name) {
  return [name] {
    QWidget* modal = QApplication::activeModalWidget();
    return modal != nullptr && modal->objectName() == name ? modal : nullptr;
  };
}

inline std::int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tovix::window::testing
