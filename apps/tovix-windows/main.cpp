// tovix-windows: the App. It shows its window when a display is available and --headless
// is not given; otherwise it runs with the console on the terminal (see --help).
#include <signal.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app.h"
#include "desktop/device.h"
#include "font_warm_up.h"
#include "main_window.h"
#include "options.h"
#include "startup_heap.h"
#include "tovix/build_settings.h"

namespace {

bool displayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by the main thread with sigtimedwait; every thread started
  // from here on inherits the blocked mask. A closed pipe is an error, not a signal.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> args(argv + 1, argv + argc);
  tovix::Result<tovix::app::Options> options = tovix::app::ParseOptions(args);
  if (!options) {
    std::fprintf(stderr, "tovix-windows: %s\n\n%s", options.error().text().c_str(),
                 std::string(tovix::app::Usage()).c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(std::string(tovix::app::Usage()).c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::printf("tovix-windows %s\n", std::string(tovix::build::kVersion).c_str());
    return 0;
  }
  if (!options->headless && displayAvailable()) {
    tovix::window::PrepareStartupHeap();
    // The font configuration, the window toolkit and the device start side by side.
    std::optional<QApplication> application;
    tovix::window::FontWarmUp fonts;  // ends before the application does
    std::optional<tovix::window::Env> env;
    const tovix::app::FrontEnd window{
        .prepare =
            [&] {
              application.emplace(argc, argv);
              fonts.ToolkitReady();
              env.emplace(tovix::window::Env{
                  .palette = tovix::window::MakePalette(tovix::window::HighContrast()),
                  .alert = {},
                  .command_path = tovix::desktop::consoleCommandPath(),
              });
            },
        .run =
            [&](tovix::desktop::Device& device) {
              fonts.Wait();
              return tovix::window::RunMainWindow(device, *env);
            },
    };
    tovix::Result<void> ran = tovix::app::Run(*options, stdout, window);
    if (!ran) {
      tovix::window::AlertBox(nullptr, QStringLiteral("tovix"),
                              tovix::window::Q(ran.error().text()));
      std::fprintf(stderr, "tovix: %s\n", ran.error().text().c_str());
      return 1;
    }
    return 0;
  }
  tovix::Result<void> ran = tovix::app::Run(*options, stdout);
  if (!ran) {
    std::fprintf(stderr, "tovix: %s\n", ran.error().text().c_str());
    return 1;
  }
  return 0;
}
