#include "winjob/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "children.h"
#include "winjob/spawn.h"

// POSIX leaves this declaration to the program; StartHelper copies the environment from it.
extern char** environ;

namespace tovix::winjob {
namespace {

namespace fs = std::filesystem;

// The lock lets a test read the text while a job may still be writing.
class StringWriter final : public protocol::Writer {
 public:
  tovix::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu_);
    text_.append(reinterpret_cast<const char*>(data.data()), data.size());
    // The hook runs with the lock held, so it must not call text() or Write on this writer, which
    // would deadlock. It gets all text so far, so a word split over two writes is still found.
    if (on_write) on_write(text_);
    return data.size();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::function<void(const std::string&)> on_write;

 private:
  std::mutex mu_;
  std::string text_;
};

// Counts instead of storing, so a test can push 100 MB through without holding it in memory. The
// counters have no lock and are read after Run has returned.
class CountingWriter final : public protocol::Writer {
 public:
  tovix::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    for (std::uint8_t byte : data) nonzero += byte != 0 ? 1 : 0;
    total += data.size();
    return data.size();
  }
  std::uint64_t total = 0;
  std::uint64_t nonzero = 0;
};

// True once the process `pid` has ended (or is gone), waiting at most `timeout_ms`.
bool EndsWithin(pid_t pid, int timeout_ms) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  struct pollfd fd = {pidfd, POLLIN, 0};
  // One means the process ended, zero means the time ran out first.
  int ready = ::poll(&fd, 1, timeout_ms);
  ::close(pidfd);
  return ready == 1;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tovix-runner-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  struct Outcome {
    protocol::Result result;
    std::string out;
    std::string err;
  };

  // An empty directory is replaced by the test's own; a directory set by the caller is passed on
  // unchanged, which is how the tests for unusable directories reach the runner.
  Outcome RunJob(protocol::Job job, const Context& ctx = Background()) {
    if (job.dir.empty()) job.dir = dir_.string();
    StringWriter out;
    StringWriter err;
    protocol::Result result = Runner().Run(ctx, job, out, err);
    // The texts are copied out after Run has returned, when the job's output has been delivered.
    return {result, out.text(), err.text()};
  }

  static protocol::Job Shell(std::string text) {
    protocol::Job job;
    job.kind = "run";
    job.text = std::move(text);
    job.timeout = 60;
    return job;
  }

  fs::path dir_;
};

TEST_F(RunnerTest, RunsTheScriptWithItsOutputAndExitCode) {
  Outcome outcome = RunJob(Shell("echo out; echo err >&2; pwd; exit 3"));
  EXPECT_EQ(outcome.result.code, 3u);
  EXPECT_EQ(outcome.result.error, "");
  EXPECT_EQ(outcome.result.reason, "");
  // The shell prints the resolved path, so the expected one is resolved too in case the temporary
  // directory is reached through a link.
  EXPECT_EQ(outcome.out, "out\n" + fs::canonical(dir_).string() + "\n");
  EXPECT_EQ(outcome.err, "err\n");

  // A script that bash cannot parse still counts as a started job: the complaint arrives on its
  // standard error.
  Outcome syntax = RunJob(Shell("if then fi"));
  EXPECT_NE(syntax.result.code, 0u);
  EXPECT_NE(syntax.err.find("syntax error"), std::string::npos) << syntax.err;

  // Standard input is empty, not the script.
  EXPECT_EQ(RunJob(Shell("cat; echo done")).out, "done\n");
}

TEST_F(RunnerTest, CommandTextStaysOutOfArgumentsAndEnvironment) {
  Outcome outcome =
      RunJob(Shell("marker=SECRET_MARKER_42\n"
                   "tr '\\0' ' ' < /proc/$$/cmdline; echo; tr '\\0' '\\n' < /proc/$$/environ"));
  ASSERT_EQ(outcome.result.code, 0u) << outcome.err;
  // The shell is given a descriptor path instead of the script text. The script prints its own
  // arguments and initial environment, so the marker would show up in the output if it had
  // travelled through either.
  EXPECT_NE(outcome.out.find("/dev/fd/3"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("SECRET_MARKER"), std::string::npos) << outcome.out;
}

TEST_F(RunnerTest, UnusableDirectoriesAndKindsFailBeforeStarting) {
  // A regular file exists but cannot be a working directory, so it has to fail in the same way as
  // a missing one.
  fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  struct Case {
    std::string dir;
    std::uint32_t code;
    std::string error_prefix;
    std::string reason;
  };
  // A relative path is refused with code 2, while paths that fail when the process is started give
  // 126. The texts are prefixes, because the 126 messages go on with a detail.
  const Case cases[] = {
      {"relative", 2, "请用绝对目录，例如 /home/用户名", "start-failed"},
      {(dir_ / "missing").string(), 126, "无法启动进程，请检查工作目录和程序路径：",
       "start-failed"},
      {file.string(), 126, "无法启动进程，请检查工作目录和程序路径：", "start-failed"},
  };
  for (const Case& c : cases) {
    protocol::Job job = Shell("echo ran");
    job.dir = c.dir;
    Outcome outcome = RunJob(job);
    EXPECT_EQ(outcome.result.code, c.code) << c.dir;
    EXPECT_EQ(outcome.result.error.rfind(c.error_prefix, 0), 0u) << outcome.result.error;
    EXPECT_EQ(outcome.result.reason, c.reason);
    // Empty output shows that the script never ran.
    EXPECT_EQ(outcome.out, "");
  }
  // An unknown kind shares code 2 with the relative directory but carries no reason.
  protocol::Job unknown = Shell("echo ran");
  unknown.kind = "files";
  Outcome outcome = RunJob(unknown);
  EXPECT_EQ(outcome.result.code, 2u);
  EXPECT_EQ(outcome.result.error, "未知远端操作");
  EXPECT_EQ(outcome.result.reason, "");
}

TEST_F(RunnerTest, BackgroundChildIsKilledWhenTheMainProcessEnds) {
  // The child keeps stdout open: without killing it, the copy would never end. With job
  // control ("set -m") the child even leads a process group of its own.
  for (const char* script : {"sleep 1000 & echo $!", "set -m; sleep 1000 & echo $!"}) {
    // The minute is a bound for the test itself: if the runner waited for the child, this deadline
    // would end the job instead of the child's 1000 seconds.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
    Outcome outcome = RunJob(Shell(script), ctx);
    ASSERT_EQ(outcome.result.code, 0u) << outcome.result.error;
    // The context is still open, so Run returned because the job ended and not because the
    // deadline passed.
    EXPECT_FALSE(ctx.is_done()) << script;
    pid_t child = std::atoi(outcome.out.c_str());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(EndsWithin(child, 10000)) << script;
  }
}

TEST_F(RunnerTest, DeadlineKillsAProcessThatIgnoresTerm) {
  // Far shorter than the job's own 60 seconds, so it is the context that ends this job.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
  // Ignored signals stay ignored across exec, so the sleep is as deaf to TERM as the shell. Both
  // need SIGKILL.
  Outcome outcome = RunJob(Shell("trap '' TERM HUP INT; sleep 1000 & echo $!; wait"), ctx);
  EXPECT_TRUE(ctx.is_done());
  // 128 + 9 = 137, the code for a process ended by SIGKILL.
  EXPECT_EQ(outcome.result.code, 128u + SIGKILL);
  pid_t child = std::atoi(outcome.out.c_str());
  ASSERT_GT(child, 0);
  EXPECT_TRUE(EndsWithin(child, 10000));
}

TEST_F(RunnerTest, CancelEndsTheWholeGroup) {
  auto [ctx, cancel] = WithCancel(Background());
  StringWriter out;
  StringWriter err;
  // Cancels from inside the job's own output. The pid is echoed before "ready", so it is already
  // in the text when the cancel happens.
  out.on_write = [cancel = cancel](const std::string& text) {
    if (text.find("ready") != std::string::npos) cancel();
  };
  protocol::Job job = Shell("sleep 1000 & echo $!; echo ready; sleep 1000");
  // Run is called directly, because RunJob's writers have no hook; the directory therefore has to
  // be set here.
  job.dir = dir_.string();
  protocol::Result result = Runner().Run(ctx, job, out, err);
  EXPECT_EQ(result.code, 128u + SIGKILL);
  pid_t child = std::atoi(out.text().c_str());
  ASSERT_GT(child, 0);
  EXPECT_TRUE(EndsWithin(child, 10000));

  // A context that is already over starts nothing.
  Outcome late = RunJob(Shell("echo ran"), ctx);
  EXPECT_EQ(late.out, "");
  // A job refused by a finished context has a reason of its own, different from the "start-failed"
  // of a bad directory.
  EXPECT_EQ(late.result.reason, "result-unknown");
}

TEST_F(RunnerTest, LargeOutputIsDeliveredCompletely) {
  // Both streams are far larger than a pipe can hold, so the job finishes only if the two pipes
  // are drained while it runs.
  protocol::Job job =
      Shell("head -c 100000000 /dev/zero | tr '\\0' 'x'; head -c 3000000 /dev/zero >&2");
  job.dir = dir_.string();
  CountingWriter out;
  CountingWriter err;
  protocol::Result result = Runner().Run(Background(), job, out, err);
  EXPECT_EQ(result.code, 0u);
  EXPECT_EQ(out.total, 100000000u);
  // Standard output was turned into the letter x throughout, so a zero byte would mean damaged
  // data or bytes from the other stream.
  EXPECT_EQ(out.nonzero, 100000000u);
  EXPECT_EQ(err.total, 3000000u);
}

// A fake Codex CLI and node in a private search path.
class CodexTest : public RunnerTest {
 protected:
  void SetUp() override {
    // Runs first, because the paths below are built from the directory it creates.
    RunnerTest::SetUp();
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Keys from the developer's environment are put aside, since a key makes the runner skip the
    // login check that these tests observe.
    for (const char* name : {"CODEX_API_KEY", "OPENAI_API_KEY"}) {
      if (const char* value = std::getenv(name)) saved_keys_.emplace_back(name, value);
      ::unsetenv(name);
    }
    // The relative entry placed before this directory in PATH must be passed over for the fake to
    // be found by its absolute path.
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    calls_ = dir_ / "calls";
    ::setenv("PATH", ("relative-dir:" + bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("OPENAI_API_KEY");
    // Runs after the test's own key is removed, so a saved value wins.
    for (const auto& [name, value] : saved_keys_) ::setenv(name.c_str(), value.c_str(), 1);
    RunnerTest::TearDown();
  }

  // A script that records its arguments and prints them with its standard input; "login
  // status" exits with `login_exit`.
  void WriteFake(const fs::path& path, int login_exit) {
    fs::create_directories(path.parent_path());
    std::ofstream script(path);
    // Arguments are recorded before the case statement, so login checks appear in the record as
    // well. The pattern matches the end of the arguments and so also fits a call that has a script
    // path in front.
    script << "#!/bin/sh\n"
           << "echo \"$*\" >> " << calls_.string() << "\n"
           << "case \"$*\" in *'login status') exit " << login_exit << ";; esac\n"
           << "echo \"args: $*\"; echo \"input: $(cat)\"\n";
    // Closed before use: the text must be on disk, and Linux refuses to execute a file that is
    // still open for writing.
    script.close();
    fs::permissions(path, fs::perms::owner_all);
  }

  static protocol::Job Codex() {
    protocol::Job job;
    job.kind = "codex";
    job.text = "fix the bug";
    job.sandbox = "read-only";
    job.timeout = 60;
    return job;
  }

  // Gives one line per call, in call order, and an empty string if the fake was never run.
  std::string Calls() {
    std::ifstream in(calls_);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  fs::path bin_, calls_;
  std::string saved_path_;
  std::vector<std::pair<std::string, std::string>> saved_keys_;
};

TEST_F(CodexTest, RunsCodexFromThePathAfterTheLoginCheck) {
  WriteFake(bin_ / "codex", 0);
  // The result is a command line: one element for a codex program, two when node has to run a
  // script.
  EXPECT_EQ(findCodex(), std::vector<std::string>{(bin_ / "codex").string()});
  Outcome outcome = RunJob(Codex());
  EXPECT_EQ(outcome.result.code, 0u) << outcome.result.error;
  // The prompt is absent from the arguments and arrives on standard input, which the final dash
  // asks for.
  EXPECT_EQ(outcome.out,
            "args: exec --json --sandbox read-only --skip-git-repo-check -\n"
            "input: fix the bug\n");
  EXPECT_EQ(Calls(), "login status\nexec --json --sandbox read-only --skip-git-repo-check -\n");
}

TEST_F(CodexTest, LoginCheckFailureAndApiKey) {
  // The fake exits with 1 for "login status", so the job must stop there with 126 and never reach
  // exec.
  WriteFake(bin_ / "codex", 1);
  Outcome refused = RunJob(Codex());
  EXPECT_EQ(refused.result.code, 126u);
  EXPECT_EQ(refused.result.error, "Codex CLI 尚未授权。请用运行 tovix 的用户登录 Codex 后再试。");
  EXPECT_EQ(refused.result.reason, "start-failed");
  EXPECT_EQ(refused.out, "");

  // Clears the record of the refused run, so that the next check sees the second run alone.
  fs::remove(calls_);
  ::setenv("OPENAI_API_KEY", "sk-test", 1);
  Outcome with_key = RunJob(Codex());
  EXPECT_EQ(with_key.result.code, 0u);
  // No "login status" line: with a key in the environment the check is skipped, although the fake
  // would still refuse it.
  EXPECT_EQ(Calls(), "exec --json --sandbox read-only --skip-git-repo-check -\n");
}

TEST_F(CodexTest, FallsBackToNodeWithTheGlobalPackage) {
  fs::path prefix = dir_ / "nodeprefix";
  // Package and node share a prefix: the script is looked for under lib/node_modules beside the
  // bin directory that holds node.
  WriteFake(prefix / "bin" / "node", 0);
  fs::path script = prefix / "lib/node_modules/@openai/codex/bin/codex.js";
  ::setenv("PATH", ((prefix / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  // The system directories stay in PATH because the fake script needs cat, so a codex installed
  // there would be found first.
  if (!absoluteOnPath("codex").empty()) GTEST_SKIP() << "a real codex is installed in /usr/bin";
  EXPECT_TRUE(findCodex().empty());  // no package yet

  fs::create_directories(script.parent_path());
  // The content does not matter, since the fake node just prints the path it is given.
  std::ofstream(script) << "// codex";
  ASSERT_EQ(findCodex(),
            (std::vector<std::string>{(prefix / "bin/node").string(), script.string()}));
  Outcome outcome = RunJob(Codex());
  EXPECT_EQ(outcome.result.code, 0u) << outcome.result.error;
  EXPECT_EQ(outcome.out.rfind("args: " + script.string() + " exec --json", 0), 0u) << outcome.out;
}

TEST_F(CodexTest, MissingCodexAndRelativePathEntries) {
  ::setenv("PATH", "relative-dir:/nonexistent", 1);
  fs::create_directories(dir_ / "relative-dir");
  WriteFake(dir_ / "relative-dir" / "codex", 0);
  fs::path cwd = fs::current_path();
  // From here the relative entry would lead to an executable codex, so an empty answer shows the
  // entry was ignored and not merely unresolved. The working directory belongs to the whole
  // process and is restored before the remaining checks.
  fs::current_path(dir_);
  EXPECT_EQ(absoluteOnPath("codex"), "");
  Outcome outcome = RunJob(Codex());
  fs::current_path(cwd);
  // A program that is not found gives 127, unlike the 126 of a refused login.
  EXPECT_EQ(outcome.result.code, 127u);
  EXPECT_EQ(outcome.result.error, "未找到 Codex CLI。安装并授权后重新打开 tovix。");
  EXPECT_EQ(outcome.result.reason, "start-failed");
}

TEST_F(RunnerTest, SessionGuardIsReleasedAndReapedWhenTheJobEnds) {
  // Released, the session is forgotten by the guard, which signals nothing: the child still
  // runs.
  Result<Spawned> child = Spawn(SpawnSpec{
      .args = {"/bin/sleep", "300"}, .dir = dir_.string(), .fds = {}, .terminal = {}, .env = {}});
  ASSERT_TRUE(child) << child.error().text();
  // The guard (our other child) keeps only its end of the socket: a copy of any other
  // descriptor of ours would keep that pipe or connection from ever seeing its end.
  for (const testing::Child& guard : testing::Children()) {
    // The other child is the sleep started above, so what remains is the guard.
    if (guard.pid != child->pid) {
      EXPECT_EQ(guard.descriptors, 1) << guard.pid;
    }
  }
  EXPECT_TRUE(child->guard.Release());
  // A session can be released once; the second call reports that nothing was left to release.
  EXPECT_FALSE(child->guard.Release());
  int status = 0;
  // With WNOHANG a zero means the child exists and has not ended.
  EXPECT_EQ(::waitpid(child->pid, &status, WNOHANG), 0);
  KillSession(child->pid);
  // Collected here because Spawn was called directly, without the runner; otherwise the final
  // check would still find this child.
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // A job through the runner leaves no process of ours behind but the guard.
  EXPECT_EQ(RunJob(Shell("sleep 300 & echo started")).out, "started\n");
  EXPECT_TRUE(testing::OnlyTheGuardLeft());
}

TEST_F(RunnerTest, ADeadGuardIsReplacedWhenAJobStarts) {
  // The guard was killed by someone: the next job gets a fresh guard, and the dead one is
  // collected. (KilledHostTest checks that the fresh guard also watches the sessions that
  // were running.)
  EXPECT_EQ(RunJob(Shell("echo first")).out, "first\n");
  ASSERT_TRUE(testing::OnlyTheGuardLeft());
  std::vector<testing::Child> children = testing::Children();
  // With a single child left, the first entry must be the guard.
  ASSERT_EQ(children.size(), 1u);
  const pid_t dead = children[0].pid;
  // The pidfd ties the signal to this very process and lets the test see its end without waitpid,
  // so collecting the dead guard stays the runner's work.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, dead, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0), 0);
  struct pollfd ended = {pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 10000), 1);
  ::close(pidfd);
  EXPECT_EQ(RunJob(Shell("sleep 300 & echo second")).out, "second\n");
  EXPECT_TRUE(testing::OnlyTheGuardLeft());
  children = testing::Children();
  ASSERT_EQ(children.size(), 1u);
  // A different pid shows that the survivor is a new guard.
  EXPECT_NE(children[0].pid, dead);
}

TEST_F(RunnerTest, ConcurrentJobsShareTheGuard) {
  // Sessions start and end on several threads at once; the one guard is told of each.
  std::vector<std::thread> threads;
  // Guards the list alone. Jobs run outside the lock, otherwise they would follow one another.
  std::mutex mu;
  std::vector<std::string> outputs;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Every job has its own number: thread 3 in round 4 prints job-34, and the 20 numbers do
        // not overlap.
        std::string out = RunJob(Shell("echo job-" + std::to_string(t * 10 + i))).out;
        std::lock_guard lock(mu);
        outputs.push_back(out);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Threads finish in varying order, so both lists are sorted. The order is by text, which puts
  // job-10 before job-2, so the expected list needs the same sort.
  std::sort(outputs.begin(), outputs.end());
  std::vector<std::string> expected;
  for (int n : {0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 20, 21, 22, 23, 24, 30, 31, 32, 33, 34}) {
    expected.push_back("job-" + std::to_string(n) + "\n");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(outputs, expected);
  EXPECT_TRUE(testing::OnlyTheGuardLeft());
}

// A host that is SIGKILLed while its job runs: nothing the job started may outlive it.
class KilledHostTest : public RunnerTest {
 protected:
  // Starts the helper host (see orphan_helper.cpp) with its output on a pipe.
  pid_t StartHelper(const char* mode, const std::string& text, int& output) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the helper, apart from the copy made as its
    // standard output, which loses the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // A quiet, predictable terminal shell: no user profile.
    std::vector<std::string> env = {"SHELL=/bin/bash", "HOME=" + dir_.string()};
    // The inherited SHELL and HOME are left out, so each name occurs once and the values above
    // apply.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view item = *entry;
      if (!item.starts_with("SHELL=") && !item.starts_with("HOME=")) env.emplace_back(item);
    }
    // These pointers lead into the strings of env, which must not change again before the spawn.
    std::vector<char*> envp;
    for (std::string& item : env) envp.push_back(item.data());
    envp.push_back(nullptr);
    // argv wants writable characters, so the arguments are copied into locals that live until
    // posix_spawn has returned.
    std::string program = WINJOB_ORPHAN_HELPER, dir = dir_.string(), script = text;
    std::string mode_arg = mode;
    char* argv[] = {program.data(), mode_arg.data(), dir.data(), script.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns its error number directly and does not report through errno.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return -1;
    }
    // Set on success alone; the caller then owns the read end and has to close it.
    output = fds[0];
    return pid;
  }

  // The number printed as "pid=<n>" on `output`, waiting at most 20 s; -1 if none came.
  static pid_t ReadPid(int output) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // All text is searched again after each read, since a line may arrive in pieces.
      for (std::size_t at = text.find("pid="); at != std::string::npos;
           at = text.find("pid=", at + 1)) {
        std::size_t end = text.find_first_not_of("0123456789", at + 4);
        // The number counts once a line end follows it. With "pid=12" read so far and "34\n" still
        // to come, the search waits and returns 1234 instead of 12. An echoed "pid=$!" has no
        // digits and is passed over.
        if (end != std::string::npos && end > at + 4 && (text[end] == '\n' || text[end] == '\r')) {
          return std::atoi(text.c_str() + at + 4);
        }
      }
      struct pollfd fd = {output, POLLIN, 0};
      // Waits in slices of a second, so the deadline is checked even when nothing arrives.
      if (::poll(&fd, 1, 1000) < 0 && errno != EINTR) return -1;
      if ((fd.revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(output, buffer, sizeof buffer);
      // End of output or a read error: no pid can follow.
      if (n <= 0) return -1;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return -1;
  }
};

TEST_F(KilledHostTest, JobProcessesDieWithTheHost) {
  struct Case {
    const char* mode;
    std::string text;
  };
  // The mode selects what the helper does with the text. The sleeps last 300 seconds, far beyond
  // the waits below, so a child that ends in time was killed.
  const Case cases[] = {
      {"run", "sleep 300 & echo \"pid=$!\"; sleep 300"},
      {"run-second", "sleep 300 & echo \"pid=$!\"; sleep 300"},
      // The guard watching the job died while it ran: its successor watches the job too.
      {"guard-died", "sleep 300 & echo \"pid=$!\"; sleep 300"},
      // With job control the child leads a process group of its own.
      {"run", "set -m; sleep 300 & echo \"pid=$!\"; sleep 300"},
      // The child ignores every signal but SIGKILL could end it.
      {"run", "trap '' TERM HUP INT QUIT; sleep 300 & echo \"pid=$!\"; wait"},
      // The terminal's typed line is echoed too: only the shell's answer has the digits.
      {"pty", "trap '' HUP TERM; sleep 300 & echo \"pi\"\"d=$!\"; sleep 300\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int output = -1;
    pid_t host = StartHelper(c.mode, c.text, output);
    ASSERT_GT(host, 0);
    pid_t child = ReadPid(output);
    // Pinned before the host dies, so that a reused pid is never mistaken for the child.
    int pidfd = child > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1;
    ::kill(host, SIGKILL);
    // Collects the killed host, so its death is certain before the child is examined.
    while (::waitpid(host, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(output);
    // Checked after the host is dead and the pipe closed, so a failure here leaves no host
    // running.
    ASSERT_GT(child, 0);
    ASSERT_GE(pidfd, 0);
    struct pollfd ended = {pidfd, POLLIN, 0};
    // The child was started by the helper's job and cannot be waited for as our own, so its pidfd
    // is polled instead.
    EXPECT_EQ(::poll(&ended, 1, 10000), 1);
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);  // clean up after a failure
    ::close(pidfd);
  }
}

}  // namespace
}  // namespace tovix::winjob
