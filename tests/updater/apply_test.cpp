// The apply step for real: the compiled-in apply script run with /bin/sh on copies of two
// small programs in a temporary directory (waiting for a process, swapping with backups,
// rolling back, starting the new App, removing the staging directory), and LaunchApply's
// checks and detached start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "updater/https_fixture.h"
#include "updater/platform.h"
#include "updater/updater.h"

extern char** environ;

namespace tovix::updater {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

pid_t Spawn(const std::vector<std::string>& argv, const std::string& path_prefix = "") {
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!path_prefix.empty() && entry.starts_with("PATH=")) entry = "PATH=" + path_prefix + ":" + entry.substr(5);
    env_storage.push_back(entry);
  }
  std::vector<char*> env;
  for (std::string& entry : env_storage) env.push_back(entry.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) return -1;
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A process ID that belonged to a process which has exited and been reaped.
pid_t GonePid() {
  const pid_t pid = Spawn({"/bin/true"});
  WaitExit(pid);
  return pid;
}

// True when `pid` (our child) exits within `timeout`; uses a pidfd so nothing polls.
bool ExitsWithin(pid_t pid, int timeout_ms) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd entry{fd, POLLIN, 0};
  const int ready = poll(&entry, 1, timeout_ms);
  close(fd);
  return ready == 1;
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = dir_.path + "/install";
    stage_ = dir_.path + "/data/updates/stage-test";
    fs::create_directories(install_);
    fs::create_directories(stage_);
    fifo_ = dir_.path + "/started";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    WriteFile(install_ + "/tovix-windows", "#!/bin/sh\necho old app\n", 0755);
    WriteFile(install_ + "/tovix", "#!/bin/sh\necho old cli\n", 0755);
    // The new App tells the test where it was started. The staged files carry no execute
    // bits, as from a package made without Unix modes.
    WriteFile(stage_ + "/tovix-windows", "#!/bin/sh\npwd > '" + fifo_ + "'\n", 0644);
    WriteFile(stage_ + "/tovix", "#!/bin/sh\necho new cli\n", 0644);
    script_ = dir_.path + "/apply-update.sh";
    WriteFile(script_, std::string(ApplyScriptText()), 0600);
  }

  pid_t StartScript(pid_t wait_for, const std::string& path_prefix = "") {
    return Spawn({"/bin/sh", script_, "--pid-to-wait", std::to_string(wait_for), "--install-dir",
                  install_, "--stage-dir", stage_},
                 path_prefix);
  }

  // The working directory the new App reported, or nothing if it did not start in time.
  std::optional<std::string> NewAppStarted(int timeout_ms) {
    const int fd = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    pollfd entry{fd, POLLIN, 0};
    std::optional<std::string> out;
    if (poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLIN) != 0) {
      char buffer[4096];
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n > 0) out = std::string(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
  }

  void ExpectOldProgramsInPlace() {
    EXPECT_EQ(ReadFile(install_ + "/tovix-windows"), "#!/bin/sh\necho old app\n");
    EXPECT_EQ(ReadFile(install_ + "/tovix"), "#!/bin/sh\necho old cli\n");
    EXPECT_FALSE(fs::exists(install_ + "/tovix-windows.old"));
    EXPECT_FALSE(fs::exists(install_ + "/tovix.old"));
  }

  testing::TempDir dir_;
  std::string install_;
  std::string stage_;
  std::string fifo_;
  std::string script_;
};

TEST_F(ApplyTest, ScriptSwapsBothProgramsStartsTheNewAppAndCleansUp) {
  WriteFile(install_ + "/tovix.old", "leftover", 0644);
  const pid_t script = StartScript(GonePid());
  const std::optional<std::string> started = NewAppStarted(10000);
  EXPECT_EQ(WaitExit(script), 0);
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, fs::canonical(install_).string() + "\n");
  EXPECT_EQ(ReadFile(install_ + "/tovix"), "#!/bin/sh\necho new cli\n");
  EXPECT_TRUE(ReadFile(install_ + "/tovix-windows").find("pwd >") != std::string::npos);
  EXPECT_EQ(fs::status(install_ + "/tovix").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(install_ + "/tovix-windows.old"));
  EXPECT_FALSE(fs::exists(install_ + "/tovix.old"));
  EXPECT_FALSE(fs::exists(stage_));
}

TEST_F(ApplyTest, ScriptWaitsForTheOldAppToExit) {
  const pid_t app = Spawn({"/bin/sleep", "60"});
  ASSERT_GT(app, 0);
  const pid_t script = StartScript(app);
  EXPECT_FALSE(ExitsWithin(script, 300));
  ExpectOldProgramsInPlace();
  kill(app, SIGKILL);
  WaitExit(app);
  EXPECT_TRUE(NewAppStarted(10000));
  EXPECT_EQ(WaitExit(script), 0);
  EXPECT_EQ(ReadFile(install_ + "/tovix"), "#!/bin/sh\necho new cli\n");
}

TEST_F(ApplyTest, ScriptRollsBackWhenTheNewProgramCannotBePlaced) {
  // An "mv" that cannot place the staged "tovix" (after "tovix-windows" was swapped and the
  // installed "tovix" moved to its backup); every other move works.
  const std::string shims = dir_.path + "/shims";
  fs::create_directories(shims);
  WriteFile(shims + "/mv",
            "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = '" + stage_ +
                "/tovix' ] && { echo 'mv: cannot move' >&2; exit 1; }; done\nexec /bin/mv \"$@\"\n",
            0755);
  const pid_t script = StartScript(GonePid(), shims);
  EXPECT_EQ(WaitExit(script), 1);
  ExpectOldProgramsInPlace();
  EXPECT_FALSE(fs::exists(stage_));
  EXPECT_FALSE(NewAppStarted(0));
}

TEST_F(ApplyTest, LaunchApplyChecksBeforeWritingAnything) {
  Client client{.current_exe = install_ + "/tovix-windows"};
  Client read_only{.current_exe = "/proc/tovix-windows"};
  Result<void> got = LaunchApply(read_only, stage_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "当前安装目录无写入权限，请解压到可写目录或以管理员权限更新");
  EXPECT_FALSE(fs::exists(stage_ + "/apply-update.sh"));

  fs::rename(stage_ + "/tovix", dir_.path + "/tovix");
  fs::create_directory(stage_ + "/tovix");
  got = LaunchApply(client, stage_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "更新包缺少 tovix");
  fs::remove(stage_ + "/tovix-windows");
  got = LaunchApply(client, stage_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "更新包缺少 tovix-windows");
  EXPECT_FALSE(fs::exists(stage_ + "/apply-update.sh"));
  ExpectOldProgramsInPlace();
  // The installation directory holds no leftover write probe.
  EXPECT_EQ(std::distance(fs::directory_iterator(install_), fs::directory_iterator()), 2);
}

TEST_F(ApplyTest, LaunchApplyStartsTheScriptDetached) {
  Client client{.current_exe = install_ + "/tovix-windows", .apply_wait_pid = GonePid()};
  ASSERT_TRUE(LaunchApply(client, stage_));
  EXPECT_TRUE(NewAppStarted(10000));
  // The script is this process's only child: reap it, then it has cleaned up.
  int status = 0;
  ASSERT_GT(waitpid(-1, &status, 0), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(install_ + "/tovix"), "#!/bin/sh\necho new cli\n");
  EXPECT_FALSE(fs::exists(stage_));
}

}  // namespace
}  // namespace tovix::updater
