// Recovery throughput: a finished job's output that the controller never received, copied
// from the host's archive into the controller's over the LAN path.
//
// The job `head -c BYTES /dev/zero` runs on the host; the caller's writer holds the first
// frame until the host has archived the whole job and then fails, so the run ends with
// "result-unknown" and the controller's archive holds almost nothing. After a new session,
// Recover is timed from its call to its return (lookup, replay, fsync of both logs).
//
// Usage: recover_bench HOST_NETNS CONTROLLER_NETNS WORKDIR BYTES ROUNDS
// Prints "recover-mbps" (best of ROUNDS) and "host-stdout PATH" (the host's archived output,
// for the reference copy).
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "activity/records.h"
#include "base/json.h"
#include "controller/lookup.h"
#include "protocol/frame.h"
#include "two_devices.h"

using namespace tovix;
using namespace tovix::bench;

namespace {

// The archived record of `root` whose job text is `text` and which has a result, if any.
std::optional<std::filesystem::path> FinishedRecord(const std::filesystem::path& root,
                                                    const std::string& text) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(root, ignored)) {
    if (!std::filesystem::exists(entry.path() / activity::kResultFile)) continue;
    std::ifstream in(entry.path() / activity::kJobFile);
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Result<activity::Meta> meta = DecodeJson<activity::Meta>(json);
    if (meta && meta->job.text == text) return entry.path();
  }
  return std::nullopt;
}

// Holds the first write until `ready` holds, then fails every write.
class StallingWriter final : public protocol::Writer {
 public:
  explicit StallingWriter(std::function<bool()> ready) : ready_(std::move(ready)) {}
  Result<std::size_t> Write(std::span<const std::uint8_t>) override {
    WaitFor(ready_, 600s);
    return Error("stalled caller");
  }

 private:
  std::function<bool()> ready_;
};

std::optional<double> OneRound(TwoDevices& devices, std::uint64_t bytes, int round) {
  if (!devices.Connect()) return std::nullopt;
  const std::string command = "head -c " + std::to_string(bytes) + " /dev/zero # " +
                              std::to_string(round);
  const std::filesystem::path host_records = devices.host_device.dir / "records";
  StallingWriter out([&] { return FinishedRecord(host_records, command).has_value(); });
  Result<void> ran = devices.manager->RunTarget(
      Background(), std::nullopt, out, protocol::Job{.kind = "run", .text = command, .timeout = 3600});
  if (ran) {
    std::fprintf(stderr, "the run was not interrupted\n");
    return std::nullopt;
  }
  std::optional<std::filesystem::path> mine = std::nullopt;
  for (const auto& entry :
       std::filesystem::directory_iterator(devices.controller_device.dir / "records")) {
    std::ifstream in(entry.path() / activity::kJobFile);
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Result<activity::Meta> meta = DecodeJson<activity::Meta>(json);
    if (meta && meta->job.text == command) mine = entry.path();
  }
  if (!mine) return std::nullopt;
  std::ifstream in(*mine / activity::kJobFile);
  std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string task = DecodeJson<activity::Meta>(json)->job.request_id;
  const std::uint64_t had = std::filesystem::file_size(*mine / activity::kStdoutFile);

  if (!devices.Connect()) return std::nullopt;
  const Steady::time_point start = Steady::now();
  controller::RecoverOutcome recovered = devices.manager->Recover(Background(), task);
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  if (recovered.error) {
    std::fprintf(stderr, "recover: %s\n", recovered.error->text().c_str());
    return std::nullopt;
  }
  if (std::filesystem::file_size(*mine / activity::kStdoutFile) != bytes) {
    std::fprintf(stderr, "recovered output has the wrong size\n");
    return std::nullopt;
  }
  const double moved = static_cast<double>(bytes - had);
  std::printf("round recover-%d %.1f MB/s (%.0f bytes in %.2fs)\n", round, moved / 1e6 / seconds,
              moved, seconds);
  std::printf("host-stdout %s\n",
              (*FinishedRecord(host_records, command) / activity::kStdoutFile).c_str());
  return moved / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: recover_bench HOST_NETNS CONTROLLER_NETNS WORKDIR BYTES ROUNDS\n");
    return 2;
  }
  const std::string host_ns = argv[1];
  const std::string controller_ns = argv[2];
  const std::filesystem::path work = argv[3];
  const std::uint64_t bytes = std::strtoull(argv[4], nullptr, 10);
  const int rounds = std::atoi(argv[5]);
  if (!EnterNamespace(controller_ns)) {
    std::fprintf(stderr, "cannot enter network namespace %s\n", controller_ns.c_str());
    return 1;
  }
  std::unique_ptr<TwoDevices> devices = TwoDevices::Start(host_ns, work);
  if (!devices) return 1;
  double best = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::optional<double> rate = OneRound(*devices, bytes, round);
    if (!rate) return 1;
    best = std::max(best, *rate);
  }
  std::printf("recover-mbps %.1f\n", best);
  std::fflush(stdout);
  return 0;
}
