// The App's start-up and idle cost with its window on the offscreen Qt platform, and a
// minimal Qt Widgets program as the reference.
//
//   window_bench app DATA_DIR [IDLE_SECONDS]
//     Starts like tovix-windows does (the heap prepared, font configuration, Qt, and on another
//     thread the instance lock, data directory, device and local pipe) and shows the main
//     window; prints "drawn" once it has been painted. Without IDLE_SECONDS it exits at once;
//     with it, the window stays open that long with its 200 ms refresh running and the program
//     prints "idle-cpu <seconds> <wall seconds>" and "rss-kib <KiB>".
// The reference is window_reference.cpp, a separate program that links only Qt.
//
// The start-up time is measured by the caller (bench/window) from process start to the
// "drawn" line.
#include <sys/resource.h>

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "app.h"
#include "font_warm_up.h"
#include "main_window.h"
#include "options.h"
#include "startup_heap.h"

namespace {

// Prints "drawn" after the first paint of the watched widget, then runs `after`.
class FirstPaint : public QObject {
 public:
  explicit FirstPaint(std::function<void()> after) : after_(std::move(after)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!done_ && event->type() == QEvent::Paint) {
      done_ = true;
      // After the paint has finished.
      QTimer::singleShot(0, [this] {
        std::puts("drawn");
        std::fflush(stdout);
        after_();
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool done_ = false;
  std::function<void()> after_;
};

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Starts like tovix-windows's main: fonts, Qt and the device side by side.
int ours(int argc, char** argv, const std::string& data_dir, int idle_seconds) {
  tovix::window::PrepareStartupHeap();
  std::optional<QApplication> app;
  tovix::window::FontWarmUp fonts;
  tovix::app::Options options;
  options.data_dir = data_dir;
  tovix::window::Env env{
      .palette = tovix::window::MakePalette(false), .alert = {}, .command_path = ""};
  tovix::app::FrontEnd front_end;
  front_end.prepare = [&] {
    app.emplace(argc, argv);
    fonts.ToolkitReady();
  };
  front_end.run = [&](tovix::desktop::Device& device) {
    fonts.Wait();
    tovix::window::MainWindow window(device, tovix::window::WindowOptions{.env = env});
    FirstPaint filter([&] {
      if (idle_seconds <= 0) return QApplication::quit();
      // Let the start settle, then measure the idle window.
      QTimer::singleShot(1000, [&] {
        const double cpu = cpuSeconds();
        const auto wall = std::chrono::steady_clock::now();
        QTimer::singleShot(idle_seconds * 1000, [&, cpu, wall] {
          const double elapsed =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
          std::printf("idle-cpu %.4f %.3f\nrss-kib %ld\nredraws %llu\n", cpuSeconds() - cpu,
                      elapsed, rssKiB(), static_cast<unsigned long long>(window.Redraws()));
          std::fflush(stdout);
          QApplication::quit();
        });
      });
    });
    window.installEventFilter(&filter);
    window.show();
    window.Start();
    QApplication::exec();
    window.StopTimer();
    return tovix::Ok();
  };
  tovix::Result<void> ran = tovix::app::Run(options, stderr, front_end);
  if (!ran) {
    std::fprintf(stderr, "window_bench: %s\n", ran.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "app" && (argc == 3 || argc == 4)) {
    return ours(argc, argv, argv[2], argc == 4 ? std::stoi(argv[3]) : 0);
  }
  std::fprintf(stderr, "usage: window_bench app DATA_DIR [IDLE_SECONDS]\n");
  return 2;
}
