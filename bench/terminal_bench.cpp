// Terminal echo latency: the time from a keystroke sent on an established session to its
// echo arriving back, through the PTY channel to a shell on the host over the LAN path.
// The shell is replaced by `cat` on the terminal, so the echo comes from the terminal's
// own line discipline, as it does for the OpenSSH reference (`ssh -tt host cat`).
//
// Usage: terminal_bench HOST_NETNS CONTROLLER_NETNS WORKDIR KEYSTROKES
// Prints "echo-ms" (median) and "echo-round ..." lines.
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "controller/pty_client.h"
#include "two_devices.h"

using namespace tovix;
using namespace tovix::bench;

namespace {

struct Echoes {
  std::mutex mu;
  std::condition_variable changed;
  std::string seen;
  std::size_t marks = 0;  // 'a' bytes seen
  bool ended = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: terminal_bench HOST_NETNS CONTROLLER_NETNS WORKDIR KEYSTROKES\n");
    return 2;
  }
  const std::string host_ns = argv[1];
  const std::string controller_ns = argv[2];
  const std::filesystem::path work = argv[3];
  const int keystrokes = std::atoi(argv[4]);
  if (!EnterNamespace(controller_ns)) return 1;
  std::unique_ptr<TwoDevices> devices = TwoDevices::Start(host_ns, work);
  if (!devices || !devices->Connect()) return 1;
  std::shared_ptr<controller::Session> session = devices->manager->CurrentSession();

  Echoes echoes;
  controller::PTYCallbacks callbacks;
  callbacks.data = [&](crypto::ByteView data) {
    std::lock_guard<std::mutex> lock(echoes.mu);
    echoes.seen.append(crypto::AsText(data));
    echoes.marks += static_cast<std::size_t>(std::count(data.begin(), data.end(), 'a'));
    echoes.changed.notify_all();
  };
  callbacks.exit = [&](const protocol::Result&) {
    std::lock_guard<std::mutex> lock(echoes.mu);
    echoes.ended = true;
    echoes.changed.notify_all();
  };
  Result<std::shared_ptr<controller::PTYClient>> client =
      session->OpenPTY(Background(), "", 80, 24, callbacks);
  if (!client) {
    std::fprintf(stderr, "open: %s\n", client.error().text().c_str());
    return 1;
  }
  const std::string start = "echo READY-$((40+2)); exec cat\r";
  (void)(*client)->Write(crypto::AsBytes(start));
  {
    std::unique_lock<std::mutex> lock(echoes.mu);
    if (!echoes.changed.wait_for(lock, 60s, [&] {
          return echoes.ended || echoes.seen.find("READY-42") != std::string::npos;
        })) {
      std::fprintf(stderr, "the shell did not start\n");
      return 1;
    }
  }
  std::this_thread::sleep_for(200ms);  // let the shell's last output settle
  std::vector<double> times;
  const std::uint8_t key = 'a';
  for (int i = 0; i < keystrokes; ++i) {
    std::size_t before;
    {
      std::lock_guard<std::mutex> lock(echoes.mu);
      before = echoes.marks;
    }
    const Steady::time_point sent = Steady::now();
    (void)(*client)->Write(crypto::ByteView(&key, 1));
    std::unique_lock<std::mutex> lock(echoes.mu);
    if (!echoes.changed.wait_for(lock, 10s, [&] { return echoes.ended || echoes.marks > before; }) ||
        echoes.ended) {
      std::fprintf(stderr, "no echo\n");
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(Steady::now() - sent).count());
    if (i % 50 == 49) {
      lock.unlock();
      const std::uint8_t kill_line = 0x15;  // Ctrl+U keeps cat's line short
      (void)(*client)->Write(crypto::ByteView(&kill_line, 1));
    }
  }
  (void)(*client)->Close();
  (*client)->Done().wait();
  std::printf("echo-round ours min %.3f ms max %.3f ms\n", *std::min_element(times.begin(), times.end()),
              *std::max_element(times.begin(), times.end()));
  std::printf("echo-ms %.3f\n", Median(times));
  std::fflush(stdout);
  return 0;
}
