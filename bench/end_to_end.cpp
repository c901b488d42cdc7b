// End-to-end figures for two devices in one process: a host (its own key and archive, the
// platform's process runner, permission "all") whose threads live in one network
// namespace, and a controller (its own key and archive, the connection manager) whose
// threads live in another. Every job's output goes runner -> host archive -> SSH ->
// controller archive -> a caller's writer that only counts the frames.
//
// Measures, in this order:
//  - connection set-up on the LAN (ConnectLAN until the manager reports "connected": dial,
//    handshake, pairing code, Info, identity proof), median over SETUPS fresh sessions;
//  - round trip of the job "true" on the established LAN session, median over TRIVIAL runs;
//  - output throughput of "head -c BYTES /dev/zero" on the LAN session, best of ROUNDS;
//  - the same through tovix-relay (URL given, or "-" to skip), best of ROUNDS.
// During each throughput round a sampler reads the CPU time of every thread of this
// process (told apart as host or controller by its network namespace), of the runner's
// child processes and of the relay process.
//
// Usage: end_to_end HOST_NETNS CONTROLLER_NETNS HOST_IP WORKDIR RELAY_URL RELAY_PID BYTES
//                   ROUNDS TRIVIAL SETUPS
// The namespaces are names under /var/run/netns. Prints "setup-ms", "roundtrip-ms",
// "lan-mbps", "relay-mbps" and "cpu ..." / "thread ..." lines.
//
// With LAN_NODELAY=1 in the environment, the LAN path is made of plain TCP sockets with
// TCP_NODELAY on both ends (through the host's listener and the manager's dial seams)
// instead of the LAN transport's own, to show what Nagle's algorithm costs there.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "activity/log.h"
#include "base/context.h"
#include "base/json.h"
#include "base/signal.h"
#include "controller/manager.h"
#include "crypto/ed25519.h"
#include "host/host.h"
#include "protocol/frame.h"
#include "protocol/job.h"
#include "protocol/result.h"
#include "ssh/stream_posix.h"
#include "thread_cpu.h"
#include "two_devices.h"

using namespace tovix;
using namespace std::chrono_literals;
using bench::Device;
using bench::EnterNamespace;
using bench::InNamespace;
using bench::MakeDevice;
using bench::Median;
using bench::Steady;
using bench::WaitFor;

namespace {

double Millis(Steady::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// ---- Network namespaces ----

// The inode that identifies a namespace file ("/var/run/netns/x" or "/proc/.../ns/net").
std::uint64_t NamespaceInode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// ---- CPU accounting ----

// The second field of a schedstat file: nanoseconds spent waiting on a run queue.
std::uint64_t RunQueueWait(const std::string& path) {
  std::istringstream in(bench::ReadProcFile(path));
  std::uint64_t running = 0, waiting = 0;
  in >> running >> waiting;
  return waiting;
}

double ChildrenSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Samples the CPU time of every thread of this process while it runs.
class CpuSampler {
 public:
  struct Thread {
    std::string side;  // "host", "controller" or "other"
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t first_wait_ns = 0;  // time spent runnable but waiting for a core
    std::uint64_t last_wait_ns = 0;
    std::string name;
    std::uint64_t first_run_ns = 0;  // time spent on a core
    std::uint64_t last_run_ns = 0;
  };

  CpuSampler(std::uint64_t host_ns, std::uint64_t controller_ns, int relay_pid)
      : host_ns_(host_ns), controller_ns_(controller_ns), relay_pid_(relay_pid) {
    relay_start_ = RelayTicks();
    children_start_ = ChildrenSeconds();
    start_ = Steady::now();
    Sample();
    thread_ = std::thread([this] {
      self_ = static_cast<pid_t>(syscall(SYS_gettid));
      while (!stop_.wait_for(100ms)) Sample();
    });
  }

  // A round that failed never reports: its sampler still stops and joins its thread.
  ~CpuSampler() {
    stop_.close();
    if (thread_.joinable()) thread_.join();
  }
  CpuSampler(const CpuSampler&) = delete;
  CpuSampler& operator=(const CpuSampler&) = delete;

  // Stops sampling and prints the shares of one core for `label`.
  void Report(const std::string& label) {
    stop_.close();
    thread_.join();
    Sample();
    const double wall = std::chrono::duration<double>(Steady::now() - start_).count();
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::map<std::string, double> sides;
    std::map<std::string, double> waits;
    std::vector<std::pair<double, std::string>> busiest;
    std::map<std::string, double> by_name;
    for (const auto& [tid, thread] : threads_) {
      if (tid == self_) continue;
      by_name[thread.side + ":" + thread.name] +=
          static_cast<double>(thread.last_run_ns - thread.first_run_ns) / 1e9;
      const double seconds = static_cast<double>(thread.last - thread.first) / tick;
      sides[thread.side] += seconds;
      waits[thread.side] += static_cast<double>(thread.last_wait_ns - thread.first_wait_ns) / 1e9;
      busiest.emplace_back(seconds, thread.side + " tid " + std::to_string(tid) + " " + thread.name);
    }
    // Where the time went: CPU seconds of the threads of each side by name.
    std::printf("profile %s %s\n", label.c_str(), bench::FormatProfile(by_name).c_str());
    const double children = ChildrenSeconds() - children_start_;
    const double relay = static_cast<double>(RelayTicks() - relay_start_) / tick;
    std::printf(
        "cpu %s wall %.2fs host %.0f%% controller %.0f%% runner-children %.0f%% relay %.0f%%\n",
        label.c_str(), wall, 100 * sides["host"] / wall, 100 * sides["controller"] / wall,
        100 * children / wall, 100 * relay / wall);
    // Runnable but not running: the share of the wall time our threads queued for a core.
    std::printf("cpu %s waiting-for-a-core host %.0f%% controller %.0f%%\n", label.c_str(),
                100 * waits["host"] / wall, 100 * waits["controller"] / wall);
    std::sort(busiest.rbegin(), busiest.rend());
    for (std::size_t i = 0; i < busiest.size() && i < 6; ++i) {
      if (busiest[i].first / wall < 0.02) break;
      std::printf("thread %s %s %.0f%%\n", label.c_str(), busiest[i].second.c_str(),
                  100 * busiest[i].first / wall);
    }
  }

 private:
  std::uint64_t RelayTicks() const {
    return relay_pid_ > 0 ? bench::TicksOfStat("/proc/" + std::to_string(relay_pid_) + "/stat") : 0;
  }

  void Sample() {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return;
    std::lock_guard<std::mutex> lock(mu_);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int tid = std::atoi(entry->d_name);
      const std::string base = std::string("/proc/self/task/") + entry->d_name;
      const std::uint64_t ticks = bench::TicksOfStat(base + "/stat");
      const std::uint64_t wait_ns = RunQueueWait(base + "/schedstat");
      const std::uint64_t run_ns = bench::RunNanos(base);
      auto found = threads_.find(tid);
      if (found == threads_.end()) {
        const std::uint64_t ns = NamespaceInode(base + "/ns/net");
        Thread thread;
        thread.side = ns == host_ns_ ? "host" : ns == controller_ns_ ? "controller" : "other";
        // A thread first seen after the start counts from zero.
        thread.first = sampled_ ? 0 : ticks;
        thread.last = ticks;
        thread.first_wait_ns = sampled_ ? 0 : wait_ns;
        thread.last_wait_ns = wait_ns;
        thread.first_run_ns = sampled_ ? 0 : run_ns;
        thread.last_run_ns = run_ns;
        thread.name = bench::ThreadName(base);
        threads_.emplace(tid, thread);
      } else {
        found->second.last_run_ns = std::max(found->second.last_run_ns, run_ns);
        found->second.name = bench::ThreadName(base);
        found->second.last = std::max(found->second.last, ticks);
        found->second.last_wait_ns = std::max(found->second.last_wait_ns, wait_ns);
      }
    }
    closedir(dir);
    sampled_ = true;
  }

  const std::uint64_t host_ns_;
  const std::uint64_t controller_ns_;
  const int relay_pid_;
  std::uint64_t relay_start_ = 0;
  double children_start_ = 0;
  Steady::time_point start_;
  std::mutex mu_;
  std::map<int, Thread> threads_;
  bool sampled_ = false;
  Signal stop_;
  std::atomic<pid_t> self_{0};
  std::thread thread_;
};

// ---- The caller's end of a job ----

// Counts the bytes of each frame kind as RunTarget writes them and keeps the result.
class CountingWriter final : public protocol::Writer {
 public:
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::size_t at = 0;
    while (at < data.size()) {
      if (header_fill_ < protocol::kFrameHeaderSize) {
        header_[header_fill_++] = data[at++];
        if (header_fill_ == protocol::kFrameHeaderSize) {
          left_ = (std::size_t{header_[1]} << 24) | (std::size_t{header_[2]} << 16) |
                  (std::size_t{header_[3]} << 8) | header_[4];
          if (left_ == 0) header_fill_ = 0;
        }
        continue;
      }
      const std::size_t n = std::min(left_, data.size() - at);
      if (header_[0] == protocol::kFrameStdout) stdout_bytes += n;
      if (header_[0] == protocol::kFrameResult) {
        result_json.append(reinterpret_cast<const char*>(data.data() + at), n);
      }
      at += n;
      left_ -= n;
      if (left_ == 0) header_fill_ = 0;
    }
    return data.size();
  }

  std::uint64_t stdout_bytes = 0;
  std::string result_json;

 private:
  std::uint8_t header_[protocol::kFrameHeaderSize]{};
  std::size_t header_fill_ = 0;
  std::size_t left_ = 0;
};

// Runs `command` on the current session; false with a message unless it exited 0 and
// delivered `expected` stdout bytes (when given).
bool RunJob(controller::Manager& manager, const std::string& command,
            std::optional<std::uint64_t> expected, std::int64_t timeout) {
  CountingWriter out;
  Result<void> ran =
      manager.RunTarget(Background(), std::nullopt, out,
                        protocol::Job{.kind = "run", .text = command, .timeout = timeout});
  if (!ran) {
    std::fprintf(stderr, "job %s: %s\n", command.c_str(), ran.error().text().c_str());
    return false;
  }
  Result<protocol::Result> result = DecodeJson<protocol::Result>(out.result_json);
  if (!result || result->code != 0) {
    std::fprintf(stderr, "job %s: result %s\n", command.c_str(), out.result_json.c_str());
    return false;
  }
  if (expected && out.stdout_bytes != *expected) {
    std::fprintf(stderr, "job %s: %llu of %llu stdout bytes\n", command.c_str(),
                 static_cast<unsigned long long>(out.stdout_bytes),
                 static_cast<unsigned long long>(*expected));
    return false;
  }
  return true;
}

// Removes the archived output files of finished records, so that every throughput round
// starts with the same amount of unwritten data in the page cache.
void DropArchivedOutput(const std::filesystem::path& records) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(records, ignored)) {
    std::filesystem::remove(entry.path() / "stdout.log", ignored);
  }
}

// ---- Where a round trip goes ----

// The platform's runner, noting when the last job's process run began and ended.
class TimedRunner final : public host::Runner {
 public:
  protocol::Result Run(const Context& ctx, const protocol::Job& job,
                       protocol::Writer& stdout_writer, protocol::Writer& stderr_writer) override {
    const Steady::time_point start = Steady::now();
    protocol::Result result = runner_->Run(ctx, job, stdout_writer, stderr_writer);
    const Steady::time_point end = Steady::now();
    std::lock_guard<std::mutex> lock(mu_);
    start_ = start;
    end_ = end;
    return result;
  }
  std::pair<Steady::time_point, Steady::time_point> Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return {start_, end_};
  }

 private:
  std::shared_ptr<host::Runner> runner_ = host::ProcessRunner();
  std::mutex mu_;
  Steady::time_point start_, end_;
};

// ---- The LAN path with TCP_NODELAY (diagnosis) ----

class NoDelayAcceptor final : public host::LanAcceptor {
 public:
  NoDelayAcceptor(std::unique_ptr<ssh::TcpListener> listener, std::string ip)
      : listener_(std::move(listener)), ip_(std::move(ip)) {}
  Result<host::LanConn> Accept() override {
    Result<std::unique_ptr<ssh::Stream>> stream = listener_->Accept();
    if (!stream) return stream.error();
    // The peer's address only keys the host's admission limits; there is one peer.
    return host::LanConn{.stream = std::move(*stream), .remote = "10.77.0.2:1"};
  }
  std::string Address() const override { return ip_ + ":" + std::to_string(listener_->port()); }
  void Close() override { listener_->Close(); }

 private:
  std::unique_ptr<ssh::TcpListener> listener_;
  std::string ip_;
};

// The manager's LAN attempt over a plain TCP socket with TCP_NODELAY ("a.b.c.d:port").
Result<std::shared_ptr<controller::Session>> ConnectLanNoDelay(
    const Context& ctx, std::string_view address, std::string_view peer_id, std::string_view code,
    const controller::LocalIdentity& local, const controller::Progress& progress) {
  const std::string text(address);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Error("no port in the LAN address");
  const std::string ip = text.substr(0, colon);
  const auto port = static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1));
  const controller::DialFunc dial = [ip, port](std::chrono::nanoseconds) {
    return ssh::DialTcp(ip, port);
  };
  return controller::connect(ctx, peer_id, code, dial, progress, local);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 11) {
    std::fprintf(stderr,
                 "usage: end_to_end HOST_NETNS CONTROLLER_NETNS HOST_IP WORKDIR RELAY_URL "
                 "RELAY_PID BYTES ROUNDS TRIVIAL SETUPS\n");
    return 2;
  }
  const std::string host_ns = argv[1];
  const std::string controller_ns = argv[2];
  const std::string host_ip = argv[3];
  const std::filesystem::path work = argv[4];
  const std::string relay_url = argv[5];
  const int relay_pid = std::atoi(argv[6]);
  const std::uint64_t bytes = std::strtoull(argv[7], nullptr, 10);
  const int rounds = std::atoi(argv[8]);
  const int trivial = std::atoi(argv[9]);
  const int setups = std::atoi(argv[10]);
  const char* nodelay_env = std::getenv("LAN_NODELAY");
  const bool nodelay = nodelay_env != nullptr && std::string(nodelay_env) == "1";
  const std::uint64_t host_inode = NamespaceInode("/var/run/netns/" + host_ns);
  const std::uint64_t controller_inode = NamespaceInode("/var/run/netns/" + controller_ns);

  // This thread is the controller: the manager's attempts and sessions start from here.
  if (!EnterNamespace(controller_ns)) {
    std::fprintf(stderr, "cannot enter network namespace %s\n", controller_ns.c_str());
    return 1;
  }
  std::optional<Device> host_device = MakeDevice(work / "host");
  std::optional<Device> controller_device = MakeDevice(work / "controller");
  if (!host_device || !controller_device) return 1;

  // The host is made and switched on from its namespace, so its listener tasks (and the
  // sessions and jobs they start) run there.
  auto runner = std::make_shared<TimedRunner>();
  std::unique_ptr<host::Host> host = InNamespace(host_ns, [&]() -> std::unique_ptr<host::Host> {
    host::HostOptions options;
    if (nodelay) {
      options.lan_listen = [host_ip]() -> Result<std::unique_ptr<host::LanAcceptor>> {
        Result<std::unique_ptr<ssh::TcpListener>> listener = ssh::TcpListener::Listen(host_ip, 0);
        if (!listener) return listener.error();
        return std::unique_ptr<host::LanAcceptor>(
            std::make_unique<NoDelayAcceptor>(std::move(*listener), host_ip));
      };
    }
    Result<std::unique_ptr<host::Host>> made =
        host::Host::New(host_device->key, runner, host_device->log, {}, std::move(options));
    if (!made) return nullptr;
    if (!(*made)->ConfigurePermission("all", "", nullptr)) return nullptr;
    (*made)->SetLAN();
    return std::move(*made);
  });
  if (!host) {
    std::fprintf(stderr, "cannot start the host\n");
    return 1;
  }

  std::mutex connected_mu;
  std::optional<Steady::time_point> connected_at;
  controller::Manager manager(
      tunnel::Client{}, controller_device->log,
      [&](const std::string&, const std::string&) {
        std::lock_guard<std::mutex> lock(connected_mu);
        connected_at = Steady::now();
      },
      controller::LocalIdentity{
          crypto::Bytes(controller_device->key.begin(), controller_device->key.end()),
          "bench-controller"},
      controller::Manager::Options{
          .connect_relay = {},
          .connect_lan = nodelay ? ConnectLanNoDelay : controller::LanConnectFunc()});

  // Waits until the host shows a fresh pairing code (and, on the LAN, its address).
  auto host_ready = [&](bool lan) {
    const bool ready = WaitFor([&] {
      const host::Status status = host->Snapshot();
      return status.phase == host::kPhaseAvailable && !status.code.empty() &&
             (!lan || !status.address.empty()) && (lan || !status.relay.empty());
    });
    if (!ready) {
      std::fprintf(stderr, "host not ready: %s %s\n", host->Snapshot().phase.c_str(),
                   host->Snapshot().detail.c_str());
    }
    return ready;
  };
  // One attempt from "connect" to "connected"; the time until `remember` ran.
  auto connect = [&](bool lan) -> std::optional<double> {
    const host::Status status = host->Snapshot();
    {
      std::lock_guard<std::mutex> lock(connected_mu);
      connected_at.reset();
    }
    const Steady::time_point start = Steady::now();
    Result<controller::Status> begun =
        lan ? manager.ConnectLAN(status.address, host->ID(), status.code)
            : manager.Connect(relay_url, host->ID(), status.code);
    if (!begun) {
      std::fprintf(stderr, "connect: %s\n", begun.error().text().c_str());
      return std::nullopt;
    }
    if (!WaitFor([&] { return manager.Snapshot().phase != controller::kPhaseConnecting; }, 30s) ||
        manager.Snapshot().phase != controller::kPhaseConnected) {
      std::fprintf(stderr, "not connected: %s\n", manager.Snapshot().message.c_str());
      return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(connected_mu);
    if (!connected_at) return std::nullopt;
    return Millis(*connected_at - start);
  };
  auto throughput = [&](const std::string& label) -> std::optional<double> {
    double best = 0;
    const std::string command = "head -c " + std::to_string(bytes) + " /dev/zero";
    for (int round = 0; round < rounds; ++round) {
      CpuSampler sampler(host_inode, controller_inode, relay_pid);
      const Steady::time_point start = Steady::now();
      if (!RunJob(manager, command, bytes, 3600)) return std::nullopt;
      const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
      sampler.Report(label + "-" + std::to_string(round + 1));
      const double rate = static_cast<double>(bytes) / 1e6 / seconds;
      // From the end of the host's process until RunTarget returned: the rest of the
      // output in flight, both archives flushed to disk, the result.
      const double tail =
          std::chrono::duration<double>(Steady::now() - runner->Last().second).count();
      std::printf("round %s-%d %.1f MB/s (%.2f s after the process ended)\n", label.c_str(),
                  round + 1, rate, tail);
      std::fflush(stdout);
      best = std::max(best, rate);
      DropArchivedOutput(host_device->dir / "records");
      DropArchivedOutput(controller_device->dir / "records");
    }
    return best;
  };

  // ---- Set-up on the LAN: fresh sessions; the last one stays for the jobs ----
  std::vector<double> setup_ms;
  for (int i = 0; i < setups; ++i) {
    if (!host_ready(true)) return 1;
    std::optional<double> ms = connect(true);
    if (!ms) return 1;
    setup_ms.push_back(*ms);
    if (i + 1 < setups) {
      manager.Disconnect();
      // The host admits the next partner once it has seen this one leave.
      if (!WaitFor([&] { return !host->Snapshot().HasSession(); })) return 1;
    }
  }
  std::printf("setup-ms %.2f\n", Median(setup_ms));
  std::fflush(stdout);

  // ---- Round trip of a trivial job on the established session ----
  for (int i = 0; i < 3; ++i) {
    if (!RunJob(manager, "true", 0, 10)) return 1;
  }
  std::vector<double> trip_ms, before_ms, run_ms, after_ms;
  for (int i = 0; i < trivial; ++i) {
    const Steady::time_point start = Steady::now();
    if (!RunJob(manager, "true", 0, 10)) return 1;
    const Steady::time_point end = Steady::now();
    const auto [run_start, run_end] = runner->Last();
    trip_ms.push_back(Millis(end - start));
    before_ms.push_back(Millis(run_start - start));
    run_ms.push_back(Millis(run_end - run_start));
    after_ms.push_back(Millis(end - run_end));
  }
  std::printf("roundtrip-ms %.2f\n", Median(trip_ms));
  // Until the host's runner starts (channel, checks, both records), the process itself, and
  // from its end until RunTarget returns (result, both records completed).
  std::printf("roundtrip-split before-run %.2f ms process %.2f ms after-run %.2f ms\n",
              Median(before_ms), Median(run_ms), Median(after_ms));
  std::fflush(stdout);

  // ---- Throughput on the LAN ----
  std::optional<double> lan = throughput("lan");
  if (!lan) return 1;
  std::printf("lan-mbps %.1f\n", *lan);
  std::fflush(stdout);

  // ---- Throughput through the relay ----
  if (relay_url != "-") {
    manager.Disconnect();
    const bool switched =
        InNamespace(host_ns, [&] { return host->SetRelay(relay_url).has_value(); });
    if (!switched || !host_ready(false)) return 1;
    std::optional<double> relay_setup = connect(false);
    if (!relay_setup) return 1;
    std::printf("relay-setup-ms %.2f\n", *relay_setup);
    std::optional<double> relay = throughput("relay");
    if (!relay) return 1;
    std::printf("relay-mbps %.1f\n", *relay);
  }

  manager.Disconnect();
  InNamespace(host_ns, [&] {
    host->Close();
    host.reset();
    return 0;
  });
  return 0;
}
