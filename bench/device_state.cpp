// Time of the device state snapshot (what the window takes every 200 ms and every agent
// call reads) with 2,000 archived records, one running record and a live session in both
// directions between two devices on loopback. Prints "figure:" lines.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "controller/connect.h"
#include "desktop/device.h"
#include "host/runner.h"
#include "ssh/stream_posix.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tovix::Result;
using tovix::desktop::Device;
using tovix::desktop::DeviceOptions;
using tovix::desktop::State;

// Reports a failed step and ends the process with status 1. std::exit does not unwind main, so its
// devices are not destroyed and the work directory stays on disk after a failure.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "device-state bench: %s\n", what.c_str());
  std::exit(1);
}

// The host's LAN listener on 127.0.0.1, so that nothing touches the real interfaces.
class LoopbackAcceptor final : public tovix::host::LanAcceptor {
 public:
  explicit LoopbackAcceptor(std::unique_ptr<tovix::ssh::TcpListener> l) : l_(std::move(l)) {}
  Result<tovix::host::LanConn> Accept() override {
    auto stream = l_->Accept();
    if (!stream) return std::move(stream).error();
    // The remote address is a fixed text, not the peer's real port, so all connections look alike
    // to the host.
    return tovix::host::LanConn{std::move(*stream), "127.0.0.1:1"};
  }
  std::string Address() const override { return "127.0.0.1:" + std::to_string(l_->port()); }
  void Close() override { l_->Close(); }

 private:
  std::unique_ptr<tovix::ssh::TcpListener> l_;
};

DeviceOptions options() {
  DeviceOptions o;
  o.default_relay = "";
  o.host.lan_listen = []() -> Result<std::unique_ptr<tovix::host::LanAcceptor>> {
    // Port 0 lets the system pick a free port, which Address() then reports through port().
    auto l = tovix::ssh::TcpListener::Listen("127.0.0.1", 0);
    if (!l) return std::move(l).error();
    return std::unique_ptr<tovix::host::LanAcceptor>(std::make_unique<LoopbackAcceptor>(std::move(*l)));
  };

  o.manager.connect_lan = [](const tovix::Context& ctx, std::string_view address,
                             std::string_view peer, std::string_view code,
                             const tovix::controller::LocalIdentity& local,
                             const tovix::controller::Progress& progress) {
    const std::string a(address);
    const auto port = static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    tovix::controller::DialFunc dial = [port](std::chrono::nanoseconds) {
      return tovix::ssh::DialTcp("127.0.0.1", port);
    };
    return tovix::controller::connect(ctx, peer, code, dial, progress, local);
  };
  return o;
}

std::unique_ptr<Device> open(const std::filesystem::path& dir) {
  auto device = Device::New(dir.string(), tovix::host::ProcessRunner(), {}, options());
  if (!device) die(device.error().text());
  return std::move(*device);
}

// Returns the first snapshot that satisfies the predicate. The 20 seconds cover the whole wait,
// not one round, and running out ends the program.
template <typename Predicate>
State waitFor(const Device& device, Predicate predicate) {
  auto [ctx, cancel] = tovix::WithTimeout(tovix::Background(), 20s);
  for (;;) {
    // The version must be read before the state. A change landing between the two reads then
    // leaves `version` outdated, so WaitChange is not left waiting for a change that this loop has
    // already missed.
    const std::uint64_t version = device.Version();
    State state = device.State();
    if (predicate(state)) return state;
    if (ctx.is_done()) die("timed out waiting for the devices");
    device.WaitChange(ctx, version);
  }
}

// Writes finished records straight into the device's log, without running a command: each is
// begun, given 64 bytes of output and completed before the next one starts.
void fillArchive(const Device& device, int records) {
  tovix::activity::Log log = device.Activity();
  for (int i = 0; i < records; ++i) {
    tovix::protocol::Job job{.kind = "run", .text = "echo " + std::to_string(i), .timeout = 60};
    auto record = log.Begin(tovix::activity::kIncoming, "t1-bench", "", job);
    if (!record) die(record.error().text());
    (void)record->Observe({.kind = 1, .data = tovix::crypto::Bytes(64, 'o')});
    if (!record->Complete(tovix::protocol::Result{})) die("complete");
  }
}

// Keeps the fraction: 1500 ns becomes 1.5.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main() {
  // The process id keeps simultaneous runs apart; the removal below clears what an earlier process
  // with the same id may have left.
  const auto root = std::filesystem::temp_directory_path() /
                    ("tovix-device-state-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  {
    auto host = open(root / "host");
    auto peer = open(root / "peer");
    fillArchive(*peer, 2000);
    if (!host->SetPermission("all", "") || !host->Allow(true)) die("allow");
    // The id, address and pairing code for the connection are all taken from this one snapshot.
    State h = waitFor(*host, [](const State& s) { return !s.incoming.code.empty(); });
    if (!peer->connect(h.id, "", h.incoming.address, "", h.incoming.code)) die("connect");
    waitFor(*peer, [](const State& s) { return s.outgoing.phase == "connected"; });
    // One running record besides the 2,000 finished ones.
    auto running = peer->Activity().Begin(tovix::activity::kOutgoing, h.id, "",
                                          {.kind = "run", .text = "sleep 60", .timeout = 60});
    if (!running) die(running.error().text());

    constexpr int kRounds = 2000;
    std::vector<double> times;
    times.reserve(kRounds);
    std::vector<double> json;
    json.reserve(kRounds);
    for (int i = 0; i < kRounds; ++i) {
      const auto start = Clock::now();
      State s = peer->State();
      const auto taken = Clock::now();
      std::string text = tovix::desktop::EncodeState(s);
      const auto encoded = Clock::now();
      // Checked after the last clock reading, so it costs the figures nothing. It ensures that
      // every round measured a connected session with exactly one active record.
      if (s.outgoing.phase != "connected" || s.activity.active != 1 || text.empty()) die("state");
      times.push_back(micros(taken - start));
      json.push_back(micros(encoded - taken));
    }
    // The percentiles are read by index: with 2000 rounds, element 1000 is the median and 1980 the
    // 99th percentile. Each list is sorted on its own, so equal positions no longer mean the same
    // round.
    std::sort(times.begin(), times.end());
    std::sort(json.begin(), json.end());
    std::printf("snapshots: %d, archived records: 2000, running records: 1, sessions: 2\n", kRounds);
    std::printf("figure: device-state-time %.1f us\n", times[times.size() / 2]);
    std::printf("figure: device-state-p99-time %.1f us\n", times[times.size() * 99 / 100]);
    std::printf("figure: device-state-json-time %.1f us\n", json[json.size() / 2]);
    // No process stands behind this record, so it has to be ended by hand, while its device is
    // still open.
    running->EndWithoutResult(true, "bench over");
    peer->Close();
    host->Close();
  }
  // Comes after the inner block, whose end has destroyed both devices that kept their data here.
  std::filesystem::remove_all(root);
  return 0;
}
