/*
 * Checks that file operations given to a Scope stay inside its directory, against real links,
 * mounts, devices and a concurrent rename race. The fixture builds a shared directory, an outside
 * directory with a secret and a protected data directory, then opens the scope on the first.
 * Operations go through Run, which returns the result together with the text written, so a test
 * can look at the code and also search the output for the secret. ExpectOutsideIntact then
 * confirms that the outside directory is unchanged. Tests that need mounts skip themselves where
 * mounting is not permitted.
 */
#include "workspace/scope.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace tovix::workspace {
namespace {

namespace fs = std::filesystem;

// Searched for in the output of operations, where its presence would mean that outside content was
// read.
constexpr std::string_view kSecret = "outside secret";
// One message covers symbolic links and hard links alike; the tests put the general file error
// prefix in front.
const std::string kCrossing = "不允许跨挂载访问、打开符号链接或读取硬链接";

class StringWriter final : public protocol::Writer {
 public:
  tovix::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  std::string text;
};

std::string Lower(std::string text) {
  // tolower is undefined for negative values, which a plain char can hold in UTF-8 names, hence
  // the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A file that cannot be opened reads as empty, so comparing with a non-empty text also proves that
// the file exists.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A temporary tree: base/shared is the scope, base/outside holds a file that no operation
// may reach, base/data stands for the program's data directory.
class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tovix-scope-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    shared_ = base_ / "shared";
    outside_ = base_ / "outside";
    data_ = base_ / "data";
    fs::create_directories(shared_);
    fs::create_directories(outside_);
    fs::create_directories(data_);
    WriteFile(outside_ / "secret", kSecret);
    // The second argument lists the paths that the scope must not contain or lie in.
    Result<Scope> opened = Open(shared_.string(), {data_.string()});
    ASSERT_TRUE(opened) << opened.error().text();
    // Kept behind a pointer, so TearDown can destroy the scope before the tree is deleted.
    scope_ = std::make_unique<Scope>(std::move(*opened));
  }

  void TearDown() override {
    // Unmounting comes first: remove_all would otherwise walk through a bind mount and delete what
    // lies behind it. A lazy detach works even while the scope still has descriptors open.
    for (const fs::path& mount : mounts_) ::umount2(mount.c_str(), MNT_DETACH);
    scope_.reset();
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  struct Outcome {
    protocol::Result result;
    std::string output;
  };

  Outcome Run(std::string_view action, std::string_view path, std::string_view content = "",
              const Context& ctx = Background()) {
    StringWriter writer;
    // Each call has a writer of its own, so output from earlier operations cannot mix in.
    protocol::Result result = scope_->Run(ctx, action, path, content, writer);
    return {result, writer.text};
  }

  // True when the mount worked; false (and the reason printed) when this machine lacks the
  // capability.
  bool Mount(const char* source, const fs::path& target, const char* type, unsigned long flags) {
    if (::mount(source, target.c_str(), type, flags, nullptr) != 0) {
      std::cout << "mount " << target << " unavailable: " << std::strerror(errno) << "\n";
      return false;
    }
    // Remembered so that TearDown can detach it even when the test fails halfway.
    mounts_.push_back(target);
    return true;
  }

  void ExpectOutsideIntact() {
    EXPECT_EQ(ReadAll(outside_ / "secret"), kSecret);
    // The secret is the one entry there, so a count other than 1 means that something was created
    // or removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator{}), 1);
  }

  fs::path base_, shared_, outside_, data_;
  std::unique_ptr<Scope> scope_;
  std::vector<fs::path> mounts_;
};

TEST_F(ScopeTest, OpenRefusesUnsuitableDirectories) {
  struct Case {
    std::string dir;
    std::string want_prefix;
  };
  // The preparations give a directory below the data directory, a link that resolves to it and a
  // plain file.
  fs::create_directories(data_ / "sub");
  fs::create_symlink(data_, base_ / "link-to-data");
  WriteFile(base_ / "a-file", "x");
  // The data directory is refused from every side: the directory itself, one below it, the one
  // above it and a link to it. The root directory fails earlier, with a message of its own.
  const Case cases[] = {
      {"", "请选择本机的绝对目录"},
      {"relative/dir", "请选择本机的绝对目录"},
      {"/", "请选择本机磁盘中的子目录"},
      {(base_ / "missing").string(), "无法打开指定目录："},
      {(base_ / "a-file").string(), "无法打开指定目录："},
      {data_.string(), "指定目录不能包含 tovix 的程序或数据"},
      {(data_ / "sub").string(), "指定目录不能包含 tovix 的程序或数据"},
      {base_.string(), "指定目录不能包含 tovix 的程序或数据"},
      {(base_ / "link-to-data").string(), "指定目录不能包含 tovix 的程序或数据"},
  };
  for (const Case& c : cases) {
    Result<Scope> opened = Open(c.dir, {data_.string()});
    ASSERT_FALSE(opened) << c.dir;
    // A prefix test, since the messages for paths that cannot be opened go on with a detail.
    EXPECT_EQ(opened.error().text().rfind(c.want_prefix, 0), 0u)
        << c.dir << ": " << opened.error().text();
  }
}

TEST_F(ScopeTest, OpenRefusesTheProgramsDirectoryAndUnresolvableProtectedPaths) {
  WriteFile(shared_ / "tovix-windows", "program");
  // A protected path may also be a single file; finding it inside the chosen directory is enough
  // to refuse.
  Result<Scope> with_program = Open(shared_.string(), {(shared_ / "tovix-windows").string()});
  ASSERT_FALSE(with_program);
  EXPECT_EQ(with_program.error().text(), "指定目录不能包含 tovix 的程序或数据");

  // A protected path that cannot be resolved is an error and is not skipped, as the comparison
  // would otherwise leave it out unnoticed.
  Result<Scope> missing = Open(shared_.string(), {(base_ / "gone").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("无法确认 tovix 文件位置：", 0), 0u);
}

TEST_F(ScopeTest, OpenFindsTheDataDirectoryByIdentityThroughABindMount) {
  fs::create_directories(data_ / "sub");
  fs::path view = base_ / "view";
  fs::create_directories(view);
  if (!Mount(data_.c_str(), view, nullptr, MS_BIND)) {
    GTEST_SKIP() << "bind mounts are not permitted here";
  }
  // view/sub does not lie below the data directory by path, but view is the same
  // directory as the data directory.
  Result<Scope> opened = Open((view / "sub").string(), {data_.string()});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "指定目录不能包含 tovix 的程序或数据");
}

TEST_F(ScopeTest, OpenRefusesAMountPoint) {
  fs::path mount = base_ / "mnt";
  fs::create_directories(mount);
  if (!Mount("tmpfs", mount, "tmpfs", 0)) GTEST_SKIP() << "mounting is not permitted here";
  // No protected paths are given, so the mount point itself must be the cause. The message is the
  // one used for the root directory.
  Result<Scope> opened = Open(mount.string(), {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "请选择本机磁盘中的子目录");
}

TEST_F(ScopeTest, WriteReadListMkdirRemove) {
  EXPECT_EQ(Run("mkdir", "docs").result.code, 0u);
  EXPECT_EQ(Run("write", "docs/a.txt", "hello").result.code, 0u);
  // The second write replaces the whole content, so nothing of "hello" may remain in the next
  // read.
  EXPECT_EQ(Run("write", "docs/a.txt", "replaced").result.code, 0u);
  Outcome read = Run("read", "docs/a.txt");
  EXPECT_EQ(read.result.code, 0u);
  EXPECT_EQ(read.output, "replaced");
  // New files are readable and writable by the owner alone, mode 0600.
  EXPECT_EQ(fs::status(shared_ / "docs/a.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  Outcome list = Run("list", ".");
  EXPECT_EQ(list.result.code, 0u);
  // A listing has one JSON object per line; after the steps above the top level holds a single
  // entry.
  EXPECT_EQ(list.output, "{\"name\":\"docs\",\"directory\":true}\n");

  // Creating an existing directory is an error. Refused operations share code 77 and the reason
  // "restricted".
  Outcome again = Run("mkdir", "docs");
  EXPECT_EQ(again.result.code, 77u);
  EXPECT_EQ(again.result.reason, "restricted");
  EXPECT_EQ(again.result.error, "文件操作失败：mkdir docs: file exists");

  EXPECT_EQ(Run("remove", "docs/a.txt").result.code, 0u);
  // Works because the file inside was removed by the step before.
  EXPECT_EQ(Run("remove", "docs").result.code, 0u);
  EXPECT_FALSE(fs::exists(shared_ / "docs"));

  Outcome unknown = Run("chmod", "x");
  EXPECT_EQ(unknown.result.error, "文件操作失败：不支持的文件操作");
}

TEST_F(ScopeTest, ListingEscapesNamesAndHidesTemporaryFilesInAnyCase) {
  WriteFile(shared_ / "<a&b>", "");
  WriteFile(shared_ / "tab\there", "");
  WriteFile(shared_ / std::string("bell\x01", 5), "");
  // Three spellings of the temporary prefix, none of which may be listed.
  WriteFile(shared_ / ".tovix-write-0123", "");
  WriteFile(shared_ / ".TOVIX-WRITE-abcd", "");
  WriteFile(shared_ / ".Tovix-Write-x", "");
  Outcome list = Run("list", ".");
  ASSERT_EQ(list.result.code, 0u);
  EXPECT_NE(list.output.find("{\"name\":\"\\u003ca\\u0026b\\u003e\",\"directory\":false}\n"),
            std::string::npos)
      << list.output;
  EXPECT_NE(list.output.find("\"tab\\there\""), std::string::npos);
  EXPECT_NE(list.output.find("\"bell\\u0001\""), std::string::npos);
  // The output is lowered first, so one search covers all the spellings.
  EXPECT_EQ(Lower(list.output).find(".tovix-write-"), std::string::npos) << list.output;
}

TEST_F(ScopeTest, NothingOutsideIsReachable) {
  fs::create_directories(shared_ / "sub");
  fs::create_symlink(outside_ / "secret", shared_ / "abs-file");
  fs::create_symlink("../outside/secret", shared_ / "rel-file");
  fs::create_symlink(outside_, shared_ / "abs-dir");
  fs::create_symlink("../outside", shared_ / "rel-dir");
  // This link sits one level deeper, so it needs one more step up to arrive at the same outside
  // directory.
  fs::create_symlink("../../outside", shared_ / "sub" / "deep-dir");
  // Covers plain steps upwards, links as the last part, links in the middle, an absolute path and
  // new names behind a link.
  const char* paths[] = {"../outside/secret",
                         "sub/../../outside/secret",
                         "..",
                         "sub/../..",
                         "../outside",
                         "abs-file",
                         "rel-file",
                         "abs-dir/secret",
                         "rel-dir/secret",
                         "sub/deep-dir/secret",
                         "abs-dir",
                         "rel-dir",
                         "sub/deep-dir",
                         "/etc/passwd",
                         "abs-dir/new",
                         "rel-dir/new"};
  for (const char* path : paths) {
    // Reading and listing come before writing, because a successful write may replace the link
    // with a regular file that a later read could open.
    for (const char* action : {"read", "list", "write", "mkdir"}) {
      Outcome outcome = Run(action, path, "pwned");
      if (std::string_view(action) == "write" || std::string_view(action) == "mkdir") {
        // Creating a name next to a link replaces or collides with the link itself; it
        // must never reach the link's target.
        if (outcome.result.code == 0) {
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shared_ / path)) ||
                      fs::is_directory(fs::symlink_status(shared_ / path)))
              << action << " " << path;
        }
      } else {
        // Reading and listing have no harmless outcome on these paths, so they must fail.
        EXPECT_EQ(outcome.result.code, 77u) << action << " " << path;
      }
      EXPECT_EQ(outcome.output.find(kSecret), std::string::npos) << action << " " << path;
      // Checked after every operation, so a failure points to the action that caused it.
      ExpectOutsideIntact();
    }
  }
  // These paths go through a link or upwards. Bare links are left out, since removing a link
  // itself is allowed.
  for (const char* path :
       {"../outside/secret", "abs-dir/secret", "rel-dir/secret", "sub/deep-dir/secret"}) {
    EXPECT_EQ(Run("remove", path).result.code, 77u) << path;
    ExpectOutsideIntact();
  }
}

TEST_F(ScopeTest, LinksInsideAreFollowedOnlyInTheMiddle) {
  fs::create_directories(shared_ / "real");
  WriteFile(shared_ / "real" / "f", "inside");
  // A link in the middle of a path is followed as long as it stays inside; the same kind of link
  // as the last part is refused below.
  fs::create_symlink("real", shared_ / "alias");
  fs::create_symlink("real/f", shared_ / "file-link");
  EXPECT_EQ(Run("read", "alias/f").output, "inside");
  Outcome via_link = Run("read", "file-link");
  EXPECT_EQ(via_link.result.error, "文件操作失败：" + kCrossing);
  // Removing a link removes the link, not its target.
  EXPECT_EQ(Run("remove", "file-link").result.code, 0u);
  // The target is read directly, past the scope, to show that only the link went away.
  EXPECT_EQ(ReadAll(shared_ / "real" / "f"), "inside");
}

TEST_F(ScopeTest, HardLinkToAnOutsideFileCannotBeReadButCanBeRemoved) {
  // A hard link is a second name for the same file, so nothing in its path shows that the content
  // belongs outside.
  ASSERT_EQ(::link((outside_ / "secret").c_str(), (shared_ / "hard").c_str()), 0);
  Outcome read = Run("read", "hard");
  EXPECT_EQ(read.result.error, "文件操作失败：" + kCrossing);
  EXPECT_EQ(read.output, "");
  // Removing drops this one name; the file lives on under its outside name.
  EXPECT_EQ(Run("remove", "hard").result.code, 0u);
  ExpectOutsideIntact();
}

TEST_F(ScopeTest, AnotherFileSystemInsideIsNotEntered) {
  fs::create_directories(shared_ / "mnt");
  // The bind mount shows a directory of the same file system, so the device number alone would not
  // reveal the crossing.
  if (!Mount(outside_.c_str(), shared_ / "mnt", nullptr, MS_BIND)) {
    GTEST_SKIP() << "bind mounts are not permitted here";
  }
  for (const char* action : {"read", "list", "write", "mkdir", "remove"}) {
    for (const char* path : {"mnt", "mnt/secret", "mnt/new"}) {
      Outcome outcome = Run(action, path, "pwned");
      // For mkdir on the mount point itself no code is demanded, but the outside directory must
      // still be untouched.
      if (std::string_view(action) != "mkdir" || std::string_view(path) != "mnt") {
        EXPECT_EQ(outcome.result.code, 77u) << action << " " << path;
      }
      EXPECT_EQ(outcome.output.find(kSecret), std::string::npos);
      ExpectOutsideIntact();
    }
  }
}

TEST_F(ScopeTest, DevicesAndFifosAreRefusedWithoutBlocking) {
  // Opening a FIFO for reading normally blocks until a writer appears. None exists here, so a
  // blocking open would hang the test.
  ASSERT_EQ(::mkfifo((shared_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(Run("read", "fifo").result.error, "文件操作失败：请选择普通文件或目录");
  EXPECT_EQ(Run("list", "fifo").result.error, "文件操作失败：请选择普通文件或目录");
  // Creating a device node needs privileges; without them this part is reported and left out.
  if (::mknod((shared_ / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
    std::cout << "mknod unavailable: " << std::strerror(errno) << "\n";
  } else {
    EXPECT_EQ(Run("read", "null").result.error, "文件操作失败：请选择普通文件或目录");
  }
  EXPECT_EQ(Run("list", "missing").result.code, 77u);
}

TEST_F(ScopeTest, SwappingADirectoryForALinkNeverLeadsOutside) {
  fs::create_directories(shared_ / "sub");
  WriteFile(shared_ / "sub" / "secret", "inside");
  std::atomic<bool> stop{false};
  // From here to the join the test uses EXPECT alone: an early return would destroy a running
  // thread and end the program.
  std::thread swapper([&] {
    fs::path real = shared_ / "sub";
    fs::path parked = shared_ / "parked";
    fs::path link = shared_ / "link";
    fs::create_symlink(outside_, link);
    // Each round moves "sub" through three states: the real directory, missing, and a link to the
    // outside. Operations may fail in any of them, but they must not follow the link.
    while (!stop.load()) {
      // Alternate "sub" between the real directory and a link to the outside.
      ::rename(real.c_str(), parked.c_str());
      ::rename(link.c_str(), real.c_str());
      ::rename(real.c_str(), link.c_str());
      ::rename(parked.c_str(), real.c_str());
    }
  });
  int inside_reads = 0;
  for (int i = 0; i < 3000; ++i) {
    Outcome read = Run("read", "sub/secret");
    EXPECT_EQ(read.output.find(kSecret), std::string::npos);
    // Counts the rounds that met the real directory, since a loop of nothing but errors would
    // prove nothing.
    if (read.output == "inside") ++inside_reads;
    Outcome write = Run("write", "sub/planted", "x");
    Outcome list = Run("list", "sub");
    // First and last position agree when the name occurs once or not at all, so this rejects a
    // listing with two such entries.
    EXPECT_EQ(list.output.find("\"secret\""), list.output.rfind("\"secret\""));
  }
  stop = true;
  // The renames must have stopped before the outcome is examined and the tree deleted.
  swapper.join();
  EXPECT_FALSE(fs::exists(outside_ / "planted"));
  ExpectOutsideIntact();
  EXPECT_GT(inside_reads, 0);  // the race loop did reach the real directory
}

TEST_F(ScopeTest, WritesLeaveNoTemporaryFileOnAnyWayOut) {
  WriteFile(shared_ / "keep", "old");
  fs::create_directories(shared_ / "dir");
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the write starts, so the old content has to survive.
  cancel();
  Outcome canceled = Run("write", "keep", "new", ctx);
  EXPECT_EQ(canceled.result.code, 77u);
  EXPECT_EQ(ReadAll(shared_ / "keep"), "old");
  // Renaming onto a directory fails after the temporary file was written.
  EXPECT_EQ(Run("write", "dir", "x").result.code, 77u);
  EXPECT_EQ(Run("write", "keep", "new").result.code, 0u);
  EXPECT_EQ(ReadAll(shared_ / "keep"), "new");
  // Walks the directory itself, because the scope's own listing hides temporary names.
  for (const auto& entry : fs::recursive_directory_iterator(shared_)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".tovix-write-", 0), std::string::npos)
        << entry.path();
  }
}

TEST_F(ScopeTest, ClosedScopeRefusesOperations) {
  // TearDown destroys the scope later, so destruction after an explicit Close is exercised as
  // well.
  scope_->Close();
  // A closed scope answers with the ordinary refusal code, even for its own top directory.
  EXPECT_EQ(Run("list", ".").result.code, 77u);
}

}  // namespace
}  // namespace tovix::workspace
