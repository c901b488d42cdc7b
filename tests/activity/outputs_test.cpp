/*
 * Covers the way back out of the archive: opening a record's two output logs, sending them as
 * frames, and following a live record until its result arrives. A FrameSink takes the place of the
 * connection and splits the written bytes into frames again, so order, size and kind can be
 * checked. The follow tests run Follow on a second thread while the main thread feeds the record,
 * and they read its result only after joining.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "activity/log_internal.h"
#include "archive_fixture.h"
#include "frame_sink.h"

namespace tovix::activity {
namespace {

using testing::ArchiveTest;
using testing::frame;
using testing::FrameSink;
using testing::readFile;
using testing::result;
using testing::writeFile;

TEST_F(ArchiveTest, OpenOutputsRefusesAnythingButRegularFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> spoil;
  };
  const std::string outside = base_ + "/outside";
  writeFile(outside, "secret");
  // Each entry spoils one of the two logs in a finished record. Opening a FIFO that has no peer
  // would normally block, so that case also shows that the call returns at all.
  const Case cases[] = {
      {"missing", [](const std::string& d) { ::unlink((d + "/stdout.log").c_str()); }},
      {"directory",
       [](const std::string& d) {
         ::unlink((d + "/stdout.log").c_str());
         ::mkdir((d + "/stdout.log").c_str(), 0700);
       }},
      {"link",
       [&](const std::string& d) {
         ::unlink((d + "/stderr.log").c_str());
         ::symlink(outside.c_str(), (d + "/stderr.log").c_str());
       }},
      {"fifo",
       [](const std::string& d) {
         ::unlink((d + "/stdout.log").c_str());
         ::mkfifo((d + "/stdout.log").c_str(), 0600);
       }},
  };
  for (const Case& c : cases) {
    Record r = Begin();
    r.FailBeforeStart("x");
    const std::string dir = Path(r.id());
    // Proves that the record opens before it is spoiled, so the refusals below come from the
    // change.
    ASSERT_TRUE(openOutputs(dir, OutputMode::kRead)) << c.name;
    c.spoil(dir);
    for (OutputMode mode : {OutputMode::kRead, OutputMode::kAppend}) {
      Result<OutputFiles> files = openOutputs(dir, mode);
      ASSERT_FALSE(files) << c.name;
      EXPECT_EQ(files.error().text(), "操作输出文件不可读取") << c.name;
    }
  }
  // A record directory that is itself a link is not entered.
  Record r = Begin();
  r.FailBeforeStart("x");
  const std::string link = root_ + "/1";
  // The target is an intact record, which leaves the link as the only reason to refuse.
  ASSERT_EQ(::symlink(Path(r.id()).c_str(), link.c_str()), 0);
  EXPECT_FALSE(openOutputs(link, OutputMode::kRead));
}

// Frames carry at most 32,763 bytes, so that with its header each fills one 32 KiB SSH
// packet; the streams take turns every eight frames (one read of the file).
TEST_F(ArchiveTest, SendAlternatesStreamsInChunks) {
  constexpr std::size_t kChunk = 32768 - protocol::kFrameHeaderSize;
  std::string out(8 * kChunk + 10, '\0');
  // A chunk of 32,763 bytes leaves remainder 11 when divided by 23, so the full chunks start on
  // different letters. A swapped or repeated chunk would therefore fail the comparison.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 23);
  Record r = Begin();
  ASSERT_TRUE(r.Observe(frame(1, out)));
  ASSERT_TRUE(r.Observe(frame(2, "0123")));
  Result<OutputFiles> files = openOutputs(Path(r.id()), OutputMode::kRead);
  ASSERT_TRUE(files);
  const auto out_size = static_cast<std::int64_t>(out.size());
  EXPECT_EQ(files->sizes, (protocol::Offsets{out_size, 4}));

  FrameSink sink;
  std::string buffer;
  // Starting at 2 leaves eight full chunks and 8 bytes of stdout. That gives eight frames, then
  // the stderr turn with "0123", then the short rest: ten in all. send advances these offsets as
  // it goes.
  protocol::Offsets at{2, 0};
  ASSERT_TRUE(send(Background(), sink, *files, at, {out_size, 4}, buffer));
  EXPECT_EQ(at, (protocol::Offsets{out_size, 4}));
  const auto frames = sink.Frames();
  ASSERT_EQ(frames.size(), 10u);
  std::string got;
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(frames[i].kind, 1);
    EXPECT_EQ(frames[i].data.size(), kChunk);
    got += frames[i].data;
  }
  EXPECT_EQ(frames[8].kind, 2);
  EXPECT_EQ(frames[8].data, "0123");
  EXPECT_EQ(frames[9].kind, 1);
  got += frames[9].data;
  EXPECT_TRUE(got == out.substr(2));
  EXPECT_EQ(sink.Writes(), frames.size());  // each frame in one write

  struct Bad {
    protocol::Offsets from, to;
  };
  // A negative start, a stdout start past its target (5 > 4) and a stderr start past its target (3
  // > 2): each stream is checked on its own.
  for (const Bad& b : {Bad{{-1, 0}, {1, 1}}, Bad{{5, 0}, {4, 4}}, Bad{{0, 3}, {10, 2}}}) {
    protocol::Offsets p = b.from;
    Result<void> refused = send(Background(), sink, *files, p, b.to, buffer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "输出位置与远端记录不符");
  }
  // A log shorter than the target is a read error.
  protocol::Offsets p{0, 0};
  EXPECT_FALSE(send(Background(), sink, *files, p, {out_size + 1, 4}, buffer));

  // Cancellation stops before the next chunk.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  FrameSink none;
  p = {0, 0};
  // The context was canceled before the call, so not even a first frame may go out.
  Result<void> canceled = send(ctx, none, *files, p, {out_size, 4}, buffer);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(IsCanceled(canceled.error()));
  EXPECT_TRUE(none.Frames().empty());
}

TEST_F(ArchiveTest, FollowSendsAllOutputBeforeTheResult) {
  Record r = Begin();
  ASSERT_TRUE(r.Observe(frame(1, "early ")));
  FrameSink sink;
  ResultSlot results;
  Result<void> followed = Ok();
  std::thread follower([&] { followed = r.Follow(Background(), sink, results); });
  std::string want_out = "early ";
  for (int i = 0; i < 200; ++i) {
    const std::string chunk = "line " + std::to_string(i) + "\n";
    want_out += chunk;
    ASSERT_TRUE(r.Observe(frame(i % 3 == 0 ? 2 : 1, chunk)));
  }
  // The result arrives together with the last output, before any wake-up is handled.
  ASSERT_TRUE(r.Observe(frame(1, "last")));
  // The result may be waiting before the follower has sent the last output. Follow has to drain
  // both logs first, because the reader takes the result frame as the end.
  results.Put(result(0));
  follower.join();
  ASSERT_TRUE(followed) << followed.error().text();
  const auto frames = sink.Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().kind, 3);
  // Streams are compared one after the other, since how their frames interleave depends on timing.
  EXPECT_EQ(sink.Stream(1) + sink.Stream(2),
            readFile(Path(r.id(), "stdout.log")) + readFile(Path(r.id(), "stderr.log")));
  EXPECT_EQ(sink.Stream(1).substr(sink.Stream(1).size() - 4), "last");
}

TEST_F(ArchiveTest, FollowStopsOnCancellation) {
  Record r = Begin();
  FrameSink sink;
  ResultSlot results;
  auto [ctx, cancel] = WithCancel(Background());
  Result<void> followed = Ok();
  std::thread follower([&] { followed = r.Follow(ctx, sink, results); });
  ASSERT_TRUE(r.Observe(frame(1, "x")));
  cancel();
  follower.join();
  ASSERT_FALSE(followed);
  EXPECT_TRUE(IsCanceled(followed.error()));
  // Whether "x" was sent before the cancellation is a matter of timing, so only the absence of a
  // result frame is checked.
  for (const auto& f : sink.Frames()) EXPECT_NE(f.kind, 3);
}

}  // namespace
}  // namespace tovix::activity
