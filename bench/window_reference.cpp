// The reference of the window start-up benchmark: a minimal Qt Widgets program that shows
// one label, prints "drawn" once it has been painted, and exits.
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
  QLabel label(QStringLiteral("tovix"));
  FirstPaint filter;
  label.installEventFilter(&filter);
  label.show();
  return QApplication::exec();
}
