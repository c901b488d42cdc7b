// The reference of the window start-up benchmark: a minimal Qt Widgets program that shows
// one label, prints "drawn" once it has been painted, and exits. The label is in the
// App's language, so that both sides load the CJK font (which alone costs about as much
// as the rest of a minimal program's start).
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <cstdio>

namespace {

class FirstPaint : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!done_ && event->type() == QEvent::Paint) {
      done_ = true;
      QTimer::singleShot(0, [] {
        std::puts("drawn");
        std::fflush(stdout);
        QApplication::quit();
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel label(QStringLiteral("连接"));
  FirstPaint filter;
  label.installEventFilter(&filter);
  label.show();
  return QApplication::exec();
}
