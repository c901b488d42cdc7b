/*
 * Exercises WriteFileAtomic, CreateExclusive and MakeDirs on a real file system, inside a
 * temporary directory that each test gets for itself. The tests check content, permission bits and
 * errno, and list the directory afterwards to see that failed writes leave nothing behind. Write
 * failures are provoked by lowering the file size limit of the process for the length of a scope.
 */
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tovix {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so dir_ is set only after the call. The umask is
  // fixed at 022 to make the expected modes independent of the caller's environment: a directory
  // made with 0755 keeps 0755.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tovix-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // lstat looks at a symbolic link itself, not at its target. The mask drops the file type and
  // keeps the permission, setuid, setgid and sticky bits.
  static unsigned Mode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  // Names in `dir`, to check that no temporary file is left behind.
  static std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

// Makes writes beyond `bytes` fail with EFBIG while it lives.
class FileSizeLimit {
 public:
  // SIGXFSZ ends the process by default, so it must be ignored before the limit drops; only then
  // does an oversized write return EFBIG. The limit holds for the whole process, so the object
  // should live only around the call under test.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    // Only the soft limit changes. The hard limit stays, which lets the destructor raise the soft
    // one again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(AtomicFileTest, WriteFileAtomicCreatesAndReplacesWithPrivateMode) {
  std::string path = Path("settings.json");
  ASSERT_TRUE(WriteFileAtomic(path, "first"));
  EXPECT_EQ(Read(path), "first");
  EXPECT_EQ(Mode(path), 0600u);

  // Widening the mode first makes the 0600 check below meaningful: the replacement must not take
  // over the mode of the file it replaces.
  ASSERT_TRUE(::chmod(path.c_str(), 0644) == 0);
  std::string big(1 << 20, 'x');
  ASSERT_TRUE(WriteFileAtomic(path, big));
  EXPECT_EQ(Read(path), big);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Names(dir_), std::set<std::string>{"settings.json"});
}

TEST_F(AtomicFileTest, WriteFileAtomicWorksWithARelativePath) {
  std::string cwd = fs::current_path().string();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  Result<void> written = WriteFileAtomic("plain", "x");
  // The working directory is restored before the result is checked, so a failed assertion cannot
  // leave later tests running inside a directory that TearDown removes.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(Read(Path("plain")), "x");
}

TEST_F(AtomicFileTest, WriteFileAtomicFailuresLeaveNoTemporaryFile) {
  // Missing directory.
  Result<void> missing = WriteFileAtomic(Path("no/such/file"), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);

  // The target is a directory: the rename fails after the temporary file was written.
  ASSERT_EQ(::mkdir(Path("taken").c_str(), 0700), 0);
  Result<void> onto_dir = WriteFileAtomic(Path("taken"), "x");
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(ErrnoOf(onto_dir.error()), EISDIR);

  // The write itself fails; the old content stays.
  ASSERT_TRUE(WriteFileAtomic(Path("key"), "old"));
  {
    // The 1000 bytes exceed the limit of 16, so the write fails partway. The scope ends before the
    // checks that follow, which puts the normal limit back.
    FileSizeLimit limit(16);
    Result<void> too_big = WriteFileAtomic(Path("key"), std::string(1000, 'n'));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(ErrnoOf(too_big.error()), EFBIG);
  }
  EXPECT_EQ(Read(Path("key")), "old");
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"taken", "key"}));

  // A name that would be cut at a NUL byte.
  Result<void> nul = WriteFileAtomic(Path(std::string("a\0b", 3)), "x");
  // The explicit length of 3 keeps the NUL in the name. As a C string the path would end after
  // "a", so the call has to refuse it instead of writing a different file.
  ASSERT_FALSE(nul);
  EXPECT_EQ(ErrnoOf(nul.error()), EINVAL);
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"taken", "key"}));
}

TEST_F(AtomicFileTest, CreateExclusiveNeverRewrites) {
  std::string claim = Path("claim");
  ASSERT_TRUE(CreateExclusive(claim, "{\"recordId\":7}\n"));
  EXPECT_EQ(Read(claim), "{\"recordId\":7}\n");
  EXPECT_EQ(Mode(claim), 0600u);

  Result<void> again = CreateExclusive(claim, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(ErrnoOf(again.error()), EEXIST);
  EXPECT_EQ(Read(claim), "{\"recordId\":7}\n");

  // A symbolic link in the way is not followed, not even a dangling one.
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("link").c_str()), 0);
  Result<void> through_link = CreateExclusive(Path("link"), "x");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(ErrnoOf(through_link.error()), EEXIST);
  // Nothing was created at the target of the link, so the refusal came before any write through
  // it.
  EXPECT_FALSE(fs::exists(Path("elsewhere")));
}

TEST_F(AtomicFileTest, CreateExclusiveTakesBackAFailedClaim) {
  {
    // Ten bytes do not fit in four, so the file is created but cannot be filled. It has to be
    // removed again, or the retry at the end would fail with EEXIST.
    FileSizeLimit limit(4);
    Result<void> failed = CreateExclusive(Path("claim"), "0123456789");
    ASSERT_FALSE(failed);
    EXPECT_EQ(ErrnoOf(failed.error()), EFBIG);
  }
  EXPECT_TRUE(Names(dir_).empty());
  EXPECT_TRUE(CreateExclusive(Path("claim"), "0123456789"));
}

TEST_F(AtomicFileTest, MakeDirsCreatesPrivateParentsAndKeepsExistingOnes) {
  ASSERT_EQ(::mkdir(Path("shared").c_str(), 0755), 0);
  // The doubled and the trailing slash check that empty path components are skipped.
  std::string deep = Path("shared/a//b/c/");
  ASSERT_TRUE(MakeDirs(deep));
  EXPECT_TRUE(fs::is_directory(Path("shared/a/b/c")));
  EXPECT_EQ(Mode(Path("shared")), 0755u);
  EXPECT_EQ(Mode(Path("shared/a")), 0700u);
  EXPECT_EQ(Mode(Path("shared/a/b/c")), 0700u);
  EXPECT_TRUE(MakeDirs(deep));  // existing: fine

  ASSERT_TRUE(WriteFileAtomic(Path("file"), "x"));
  Result<void> blocked = MakeDirs(Path("file/sub"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(ErrnoOf(blocked.error()), ENOTDIR);
  // Here the last component itself is a file, while above a file stood in for a parent. Both
  // report ENOTDIR.
  Result<void> is_file = MakeDirs(Path("file"));
  ASSERT_FALSE(is_file);
  EXPECT_EQ(ErrnoOf(is_file.error()), ENOTDIR);
}

TEST_F(AtomicFileTest, ErrorsNameTheOperationAndPath) {
  Result<void> missing = WriteFileAtomic(Path("none/x"), "x");
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix. The path in the message is that of the temporary
  // file, which sits in the target's directory and starts with a dot, the target's name and a
  // dash; the rest of its name is left unchecked.
  EXPECT_EQ(missing.error().text().rfind("open " + Path("none/.x-"), 0), 0u)
      << missing.error().text();
  EXPECT_NE(missing.error().text().find(": no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace tovix
