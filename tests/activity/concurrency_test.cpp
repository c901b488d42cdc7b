// Writers, followers, views and Drain at once. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "archive_fixture.h"
#include "frame_sink.h"

namespace tovix::activity {
namespace {

using testing::ArchiveTest;
using testing::frame;
using testing::FrameSink;
using testing::readFile;
using testing::result;
using testing::runJob;

TEST_F(ArchiveTest, WritersFollowersViewsAndDrainTogether) {
  constexpr int kRecords = 4;
  constexpr int kWrites = 300;
  std::vector<Record> records;
  for (int i = 0; i < kRecords; ++i) records.push_back(Begin(runJob("job " + std::to_string(i))));

  std::vector<FrameSink> sinks(kRecords);
  std::vector<ResultSlot> slots(kRecords);
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::atomic<int> follow_failures{0};

  for (int i = 0; i < kRecords; ++i) {
    threads.emplace_back([&, i] {
      if (!records[i].Follow(Background(), sinks[i], slots[i])) ++follow_failures;
    });
  }
  // Two writers per record: the runner's stdout and stderr writers.
  for (int i = 0; i < kRecords; ++i) {
    for (std::uint8_t kind : {std::uint8_t{1}, std::uint8_t{2}}) {
      threads.emplace_back([&, i, kind] {
        Record::Writer w = records[i].OutputWriter(kind, [](const Error&) {});
        for (int n = 0; n < kWrites; ++n) {
          const std::string line = std::to_string(n) + (kind == 1 ? " out\n" : " err\n");
          EXPECT_TRUE(w.Write(crypto::AsBytes(line)));
        }
      });
    }
  }
  // Readers: the views, status and versions, polling all the time.
  threads.emplace_back([&] {
    while (!stop) {
      (void)log_.Live(0);
      (void)log_.History({});
      (void)log_.StatusSnapshot();
      (void)log_.Versions();
    }
  });
  // Stage changes and new short records meanwhile.
  threads.emplace_back([&] {
    for (int n = 0; n < 20; ++n) {
      Record r = Begin();
      EXPECT_TRUE(r.MarkExecuting());
      EXPECT_TRUE(r.Observe(frame(1, "short")));
      EXPECT_TRUE(r.Complete(result(0)));
    }
  });
  // Wait for the writers (threads kRecords .. 3*kRecords-1) and the short records.
  for (std::size_t t = kRecords; t < threads.size(); ++t) {
    if (t == threads.size() - 2) continue;  // the reader runs until the end
    threads[t].join();
  }
  std::thread drainer([&] { EXPECT_TRUE(log_.Drain(std::chrono::seconds(60))); });
  for (int i = 0; i < kRecords; ++i) {
    slots[i].Put(result(0));
    EXPECT_TRUE(records[i].Complete(result(0)));
  }
  drainer.join();
  for (int i = 0; i < kRecords; ++i) threads[i].join();
  stop = true;
  threads[threads.size() - 2].join();

  EXPECT_EQ(follow_failures.load(), 0);
  for (int i = 0; i < kRecords; ++i) {
    const std::string dir = Path(records[i].id());
    EXPECT_EQ(sinks[i].Stream(1), readFile(dir + "/stdout.log"));
    EXPECT_EQ(sinks[i].Stream(2), readFile(dir + "/stderr.log"));
    EXPECT_EQ(sinks[i].Frames().back().kind, 3);
    EXPECT_EQ(records[i].Sizes().stdout_bytes,
              static_cast<std::int64_t>(readFile(dir + "/stdout.log").size()));
  }
  EXPECT_EQ(log_.StatusSnapshot().active, 0);
}

}  // namespace
}  // namespace tovix::activity
