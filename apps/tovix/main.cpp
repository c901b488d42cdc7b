// tovix: the console client of the running App. Ctrl+C and the termination signal cancel
// the call, which closes the socket and so cancels the request in the App.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "agentmcp/serve.h"
#include "cli.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

extern "C" void OnSignal(int) {
  const int saved = errno;
  const char byte = 'i';
  [[maybe_unused]] const ssize_t ignored = write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

// Standard output or standard error, unbuffered: frames go out as they arrive.
class FdWriter final : public tovix::protocol::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  tovix::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return tovix::SystemError(errno, "write");
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a closed output is an error value, not a signal
  std::vector<std::string> args(argv + 1, argv + argc);
  FdWriter out(STDOUT_FILENO);
  FdWriter err(STDERR_FILENO);

  auto [ctx, cancel] = tovix::WithCancel(tovix::Background());
  if (pipe2(g_signal_pipe, O_CLOEXEC) < 0) return tovix::cli::kExitLocalFailure;
  // The watcher cancels on the first signal byte and ends on 'q' from main.
  std::thread watcher([cancel = cancel] {
    char byte = 0;
    for (;;) {
      const ssize_t n = read(g_signal_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 'q') return;
      cancel();
    }
  });
  struct sigaction action{};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  tovix::cli::Options options;
  options.mcp = [](const tovix::Context& serving) { return tovix::agentmcp::Serve(serving); };
  const int code = tovix::cli::Run(ctx, args, out, err, options);

  const char quit = 'q';
  [[maybe_unused]] const ssize_t ignored = write(g_signal_pipe[1], &quit, 1);
  watcher.join();
  return code;
}
