// Crash and disk-full behaviour: a process killed at any moment, a volume that fills up.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "activity/records.h"
#include "archive_fixture.h"

namespace tovix::activity {
namespace {

using testing::ArchiveTest;
using testing::frame;
using testing::readFile;
using testing::result;
using testing::runJob;

// Byte i of the output the child writes.
char patternByte(std::size_t i) {
  return static_cast<char>('a' + (i * 7 + i / 26) % 26);
}

// Runs `body` in a child process that reports progress numbers through a pipe; the parent
// kills it with SIGKILL once `until` says so. Returns the last number reported.
std::uint64_t runAndKill(const std::function<void(int report_fd)>& body,
                         const std::function<bool(std::uint64_t)>& until) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::uint64_t last = 0;
  std::uint64_t value = 0;
  while (::read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
    last = value;
    if (until(last)) break;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  return last;
}

void report(int fd, std::uint64_t value) {
  if (::write(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) ::_exit(1);
}

TEST_F(ArchiveTest, KilledWhileWritingOutput) {
  for (std::uint64_t kill_after : {std::uint64_t{1}, std::uint64_t{70000}, std::uint64_t{500000}}) {
    const std::string root = base_ + "/crash-" + std::to_string(kill_after);
    const std::uint64_t written = runAndKill(
        [&](int fd) {
          Result<Log> log = Log::Open(root, [] { return Result<std::uint64_t>(1ULL << 40); });
          if (!log) ::_exit(2);
          Result<Record> r = log->Begin(kIncoming, "", "", runJob());
          if (!r) ::_exit(3);
          if (!r->MarkExecuting()) ::_exit(4);
          std::size_t at = 0;
          for (;;) {
            std::string chunk(4096 + at % 3000, '\0');
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternByte(at + i);
            if (!r->Observe(frame(1, chunk))) ::_exit(5);
            at += chunk.size();
            report(fd, at);
          }
        },
        [&](std::uint64_t n) { return n >= kill_after; });
    ASSERT_GE(written, kill_after);

    Result<Log> reopened = Log::Open(root);
    ASSERT_TRUE(reopened);
    const Snapshot snap = reopened->History({});
    ASSERT_EQ(snap.items.size(), 1u);
    EXPECT_EQ(snap.items[0].status, "记录中断");
    EXPECT_EQ(snap.error, "");
    const std::string out = readFile(root + "/" + std::to_string(snap.items[0].id) + "/stdout.log");
    ASSERT_GE(out.size(), written);  // every reported byte is on disk
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i] != patternByte(i)) FAIL() << "byte " << i << " differs";
    }
  }
}

TEST_F(ArchiveTest, KilledDuringJsonWritesLeavesNoHalfFiles) {
  for (std::uint64_t kill_after : {3, 17, 40}) {
    const std::string root = base_ + "/json-" + std::to_string(kill_after);
    runAndKill(
        [&](int fd) {
          Result<Log> log = Log::Open(root, [] { return Result<std::uint64_t>(1ULL << 40); });
          if (!log) ::_exit(2);
          for (std::uint64_t n = 1;; ++n) {
            Result<Record> r = log->BeginTracked(kIncoming, "", "", runJob(std::string(3000, 'j')),
                                                 true, std::nullopt);
            if (!r) ::_exit(3);
            (void)r->MarkApproved();
            (void)r->MarkExecuting();
            (void)r->Complete(result(0));
            report(fd, n);
          }
        },
        [&](std::uint64_t n) { return n >= kill_after; });

    Result<Log> reopened = Log::Open(root);
    ASSERT_TRUE(reopened);
    // Every record file that exists decodes whole.
    DIR* dir = ::opendir(root.c_str());
    ASSERT_NE(dir, nullptr);
    int records = 0;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      ++records;
      const std::string path = root + "/" + e->d_name;
      if (testing::exists(path + "/job.json")) {
        EXPECT_TRUE(decodeMeta(readFile(path + "/job.json"))) << path;
      }
      if (testing::exists(path + "/result.json")) {
        EXPECT_TRUE(decodeOutcome(readFile(path + "/result.json"))) << path;
      }
    }
    ::closedir(dir);
    EXPECT_GE(records, static_cast<int>(kill_after));
    const Snapshot snap = reopened->History({});
    // A kill between making a record directory and writing its job.json leaves one entry
    // that the view skips with an error.
    EXPECT_GE(snap.items.size() + 1, std::min<std::uint64_t>(kill_after, kListPageSize));
    for (const Item& item : snap.items) {
      EXPECT_TRUE(item.status == "已完成" || item.status == "记录中断") << item.status;
    }
  }
}

// A 256 KiB tmpfs mounted on `path` while it lives; `mounted` is false where this system
// does not allow the mount.
struct SmallVolume {
  explicit SmallVolume(std::string where) : path(std::move(where)) {
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~SmallVolume() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  std::string path;
  bool mounted = false;
};

// A batch that fills the volume part way through one of its frames: the sizes count
// exactly the bytes that landed, so the log and its offsets agree.
TEST_F(ArchiveTest, BatchOnAFillingVolumeCountsWhatLanded) {
  const std::string mount_point = base_ + "/filling";
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
  const SmallVolume volume(mount_point);
  if (!volume.mounted) GTEST_SKIP() << "cannot mount tmpfs here";
  Result<Log> lied =
      Log::Open(mount_point + "/records", [] { return Result<std::uint64_t>(1ULL << 40); });
  ASSERT_TRUE(lied);
  Result<Record> r = lied->Begin(kIncoming, "", "", runJob());
  ASSERT_TRUE(r);
  std::vector<protocol::Frame> frames;
  std::string all;
  for (int i = 0; i < 100; ++i) {
    const std::string chunk(5001, static_cast<char>('a' + i % 26));
    frames.push_back(frame(1, chunk));
    all += chunk;
  }
  Result<void> observed = r->ObserveAll(frames);
  ASSERT_FALSE(observed);
  EXPECT_EQ(observed.error().text().rfind("无法保存操作输出：", 0), 0u);
  const std::string landed =
      readFile(mount_point + "/records/" + std::to_string(r->id()) + "/stdout.log");
  EXPECT_GT(landed.size(), 0u);
  EXPECT_LT(landed.size(), all.size());
  EXPECT_EQ(r->Sizes().stdout_bytes, static_cast<std::int64_t>(landed.size()));
  EXPECT_TRUE(landed == all.substr(0, landed.size()));
  r->FailBeforeStart("x");
}

TEST_F(ArchiveTest, RealVolumeTooSmall) {
  const std::string mount_point = base_ + "/small";
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
  const SmallVolume volume(mount_point);
  if (!volume.mounted) GTEST_SKIP() << "cannot mount tmpfs here";

  // The real probe sees a 256 KiB volume: nothing may begin.
  Result<Log> guarded = Log::Open(mount_point + "/records");
  ASSERT_TRUE(guarded);
  Result<Record> refused = guarded->Begin(kIncoming, "", "", runJob());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kSpaceErrorTag));
  EXPECT_EQ(guarded->StatusSnapshot().error, "记录磁盘空间不足，请释放空间后再试");

  // A probe that lies: the volume really fills up while output is written.
  Result<Log> lied =
      Log::Open(mount_point + "/records", [] { return Result<std::uint64_t>(1ULL << 40); });
  ASSERT_TRUE(lied);
  Result<Record> r = lied->Begin(kIncoming, "", "", runJob());
  ASSERT_TRUE(r);
  const std::string chunk(32768, 'f');
  Result<void> observed = Ok();
  std::size_t written = 0;
  for (int i = 0; i < 64 && observed; ++i) {
    observed = r->Observe(frame(1, chunk));
    if (observed) written += chunk.size();
  }
  ASSERT_FALSE(observed);
  EXPECT_EQ(observed.error().text().rfind("无法保存操作输出：", 0), 0u);
  EXPECT_FALSE(r->Observe(frame(2, "x")));  // sticky
  EXPECT_FALSE(r->Complete(result(0)));     // "result.json" may not fit either
  EXPECT_NE(lied->StatusSnapshot().error, "");
  // A full volume cannot take a new record either; nothing of it is left behind.
  Result<Record> full = lied->Begin(kIncoming, "", "", runJob(std::string(8192, 'j')));
  if (!full) {
    EXPECT_EQ(full.error().text().rfind("无法创建操作记录，任务未启动：", 0), 0u);
    EXPECT_EQ(lied->StatusSnapshot().error, full.error().text());
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(mount_point + "/records")) {
      if (e.path().filename().string()[0] != '.') ++entries;
    }
    EXPECT_EQ(entries, 1);
  } else {
    full->FailBeforeStart("x");  // the JSON happened to fit in the last free page
  }
  // The archive still opens and keeps what was written.
  Result<Log> reopened =
      Log::Open(mount_point + "/records", [] { return Result<std::uint64_t>(1ULL << 40); });
  ASSERT_TRUE(reopened);
  const Snapshot snap = reopened->History({});
  ASSERT_GE(snap.items.size(), 1u);
  EXPECT_GE(readFile(mount_point + "/records/" + std::to_string(r->id()) + "/stdout.log").size(),
            written);
}

}  // namespace
}  // namespace tovix::activity
