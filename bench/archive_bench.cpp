// Figures for the activity archive: output throughput of Observe against plain write(2),
// and the cost of the history view, the live view and retention on a large archive.
// Prints "figure: <name> <value> <unit>" and "ratio: <name> <value>" lines.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "activity/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovix::Result;
using tovix::activity::Log;
using tovix::activity::Record;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Kind 1 stands for standard output and kind 2 for standard error throughout this benchmark.
tovix::protocol::Frame frame(std::uint8_t kind, const std::string& data) {
  return {.kind = kind, .data = tovix::crypto::Bytes(data.begin(), data.end())};
}

tovix::protocol::Job job(int n) {
  tovix::protocol::Job j;
  j.kind = "run";
  j.text = "Get-ChildItem -Recurse C:\\work\\" + std::to_string(n);
  j.timeout = 600;
  return j;
}

// Exits without unwinding, so the temporary directory is left behind after a failure.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "archive bench: %s\n", what.c_str());
  std::exit(1);
}

// Output written as the runner writes it: stdout in 64 KiB pieces, stderr in 4 KiB pieces,
// 16 stderr pieces per stdout piece... each stream gets `per_stream` bytes.
constexpr std::size_t kBig = 65536;
// 65536 / 4096 = 16 small pieces match one big piece, which keeps both streams equally long.
constexpr std::size_t kSmall = 4096;

// Bytes per second over both streams. per_stream should be a multiple of kBig: the loop writes
// whole rounds, but the figure counts per_stream itself.
double observeThroughput(const std::string& root, std::size_t per_stream) {
  Result<Log> log = Log::Open(root);
  if (!log) die(log.error().text());
  Result<Record> r = log->Begin(tovix::activity::kIncoming, "", "", job(0));
  if (!r) die(r.error().text());
  const tovix::protocol::Frame big = frame(1, std::string(kBig, 'o'));
  const tovix::protocol::Frame small = frame(2, std::string(kSmall, 'e'));
  // Opening the log and beginning the record stay outside the timing; Complete is inside, matched
  // by the fsync calls of the plain variant.
  const auto start = Clock::now();
  for (std::size_t done = 0; done < per_stream; done += kBig) {
    if (!r->Observe(big)) die("observe");
    for (std::size_t i = 0; i < kBig / kSmall; ++i) {
      if (!r->Observe(small)) die("observe");
    }
  }
  if (!r->Complete({})) die("complete");
  return 2.0 * per_stream / seconds(Clock::now() - start);
}

// The baseline writes the same pieces in the same order. O_EXCL makes it fail if the files already
// exist, so each call needs a directory of its own.
double plainThroughput(const std::string& dir, std::size_t per_stream) {
  std::filesystem::create_directories(dir);
  const int out = ::open((dir + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  const int err = ::open((dir + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (out < 0 || err < 0) die("open");
  const std::string big(kBig, 'o'), small(kSmall, 'e');
  const auto start = Clock::now();
  for (std::size_t done = 0; done < per_stream; done += kBig) {
    // A short write also ends the benchmark, since the byte count would no longer hold.
    if (::write(out, big.data(), big.size()) != static_cast<ssize_t>(big.size())) die("write");
    for (std::size_t i = 0; i < kBig / kSmall; ++i) {
      if (::write(err, small.data(), small.size()) != static_cast<ssize_t>(small.size()))
        die("write");
    }
  }
  ::fsync(out);  // the archive flushes both logs when a record finishes
  ::fsync(err);
  ::close(out);
  ::close(err);
  return 2.0 * per_stream / seconds(Clock::now() - start);
}

// Takes the fastest run, which is the one least disturbed by other load. With runs at 0 it would
// return the starting value 1e300.
template <typename F>
double bestMillis(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, seconds(Clock::now() - start) * 1000.0);
  }
  return best;
}

}  // namespace

int main() {
  // An array and not a pointer to a literal, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/tovix-archive-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("mkdtemp");
  const std::string base = pattern;
  // 268435456 bytes, that is 4096 rounds of kBig; each measurement writes twice this.
  constexpr std::size_t kPerStream = std::size_t{256} << 20;

  // Throughput: best of three each, alternating.
  double ours = 0, plain = 0;
  // Alternating lets slow changes in the machine's load touch both variants. Removing the
  // directories after every round keeps the disk from filling up with all six data sets.
  for (int i = 0; i < 3; ++i) {
    ours = std::max(ours, observeThroughput(base + "/observe" + std::to_string(i), kPerStream));
    plain = std::max(plain, plainThroughput(base + "/plain" + std::to_string(i), kPerStream));
    std::filesystem::remove_all(base + "/observe" + std::to_string(i));
    std::filesystem::remove_all(base + "/plain" + std::to_string(i));
  }
  // MB means 10^6 bytes here, although the pieces are sized in powers of two.
  std::printf("figure: archive-observe-throughput %.1f MB/s\n", ours / 1e6);
  std::printf("figure: plain-write-throughput %.1f MB/s\n", plain / 1e6);

  // A history of 2,000 finished records.
  const std::string root = base + "/history";
  Result<Log> log = Log::Open(root);
  if (!log) die(log.error().text());
  constexpr int kRecords = 2000;
  for (int i = 0; i < kRecords; ++i) {
    Result<Record> r = log->Begin(tovix::activity::kIncoming, "peer", "", job(i));
    if (!r) die(r.error().text());
    (void)r->Observe(frame(1, "output of record " + std::to_string(i) + "\n"));
    (void)r->Complete({});
  }
  Result<Log> fresh = Log::Open(root);  // a cold index, as after a restart
  if (!fresh) die(fresh.error().text());
  const double history = bestMillis(20, [&] {
    tovix::activity::Query q;
    // A page near the middle: 2000 records at 30 a page make 67 pages, so this one is full, and
    // the check below insists on 30 items.
    q.list_page = 33;
    if (fresh->History(q).items.size() != 30) die("history page");
  });
  std::printf("figure: archive-history-page-time %.3f ms\n", history);
  std::printf("figure: archive-history-per-record-time %.4f ms\n", history / 30);

  // Live view with 8 running records, each with full 64 KiB tails.
  std::vector<Record> running;
  // These records are left open on purpose, so that they count as running. Each stream gets 70000
  // bytes, 4464 more than a 64 KiB tail holds.
  for (int i = 0; i < 8; ++i) {
    Result<Record> r = fresh->Begin(tovix::activity::kIncoming, "peer", "", job(i));
    if (!r) die(r.error().text());
    (void)r->Observe(frame(1, std::string(70000, 'x')));
    (void)r->Observe(frame(2, std::string(70000, 'y')));
    // Kept so that the records can be completed after the measurement.
    running.push_back(*r);
  }
  const double live = bestMillis(50, [&] {
    // Exactly 8 also shows that the finished records stay out of the live view.
    if (fresh->Live(0).items.size() != 8) die("live");
  });
  std::printf("figure: archive-live-8-time %.3f ms\n", live);
  std::printf("figure: archive-live-per-record-time %.4f ms\n", live / 8);
  // From here on 2008 records are finished, not 2000.
  for (Record& r : running) (void)r.Complete({});

  // Retention over 2,000 finished records: a pass that keeps all, then one that removes all.
  tovix::activity::RetentionPolicy keep;
  // Far above the number of records, so the pass only has to look at them.
  keep.max_records = 1000000;
  const double scan = bestMillis(3, [&] { (void)fresh->Prune(keep); });
  std::printf("figure: archive-prune-scan-2000-time %.1f ms\n", scan);
  tovix::activity::RetentionPolicy all;
  // A limit of one byte leaves no room for the records.
  all.max_bytes = 1;
  // Timed once and without bestMillis, since a second pass would find nothing left to remove.
  const auto start = Clock::now();
  Result<tovix::activity::PruneResult> pruned = fresh->Prune(all);
  const double remove = seconds(Clock::now() - start) * 1000.0;
  // The eight formerly running records may be removed too, so the count can exceed kRecords; the
  // time per record is divided by the real count.
  if (!pruned || pruned->removed < kRecords) die("prune");
  std::printf("figure: archive-prune-remove-2000-time %.1f ms\n", remove);
  std::printf("figure: archive-prune-per-record-time %.4f ms\n", remove / pruned->removed);

  // 1.0 means as fast as plain writes, 0.5 half as fast.
  std::printf("ratio: archive-observe-throughput %.3f\n", ours / plain);
  std::filesystem::remove_all(base);
  return 0;
}
