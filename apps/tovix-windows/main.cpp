// tovix-windows: the App. This build runs it without a window (see --help).
#include <signal.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "app.h"
#include "options.h"
#include "tovix/build_settings.h"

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
  tovix::Result<void> ran = tovix::app::Run(*options, stdout);
  if (!ran) {
    std::fprintf(stderr, "tovix: %s\n", ran.error().text().c_str());
    return 1;
  }
  return 0;
}
