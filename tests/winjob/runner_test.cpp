#include "winjob/runner.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tovix::winjob {
namespace {

namespace fs = std::filesystem;

class StringWriter final : public protocol::Writer {
 public:
  tovix::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu_);
    text_.append(reinterpret_cast<const char*>(data.data()), data.size());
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

  Outcome RunJob(protocol::Job job, const Context& ctx = Background()) {
    if (job.dir.empty()) job.dir = dir_.string();
    StringWriter out;
    StringWriter err;
    protocol::Result result = Runner().Run(ctx, job, out, err);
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
  EXPECT_EQ(outcome.out, "out\n" + fs::canonical(dir_).string() + "\n");
  EXPECT_EQ(outcome.err, "err\n");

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
  EXPECT_NE(outcome.out.find("/dev/fd/3"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("SECRET_MARKER"), std::string::npos) << outcome.out;
}

TEST_F(RunnerTest, UnusableDirectoriesAndKindsFailBeforeStarting) {
  fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  struct Case {
    std::string dir;
    std::uint32_t code;
    std::string error_prefix;
    std::string reason;
  };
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
    EXPECT_EQ(outcome.out, "");
  }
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
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
    Outcome outcome = RunJob(Shell(script), ctx);
    ASSERT_EQ(outcome.result.code, 0u) << outcome.result.error;
    EXPECT_FALSE(ctx.is_done()) << script;
    pid_t child = std::atoi(outcome.out.c_str());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(EndsWithin(child, 10000)) << script;
  }
}

TEST_F(RunnerTest, DeadlineKillsAProcessThatIgnoresTerm) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
  Outcome outcome = RunJob(Shell("trap '' TERM HUP INT; sleep 1000 & echo $!; wait"), ctx);
  EXPECT_TRUE(ctx.is_done());
  EXPECT_EQ(outcome.result.code, 128u + SIGKILL);
  pid_t child = std::atoi(outcome.out.c_str());
  ASSERT_GT(child, 0);
  EXPECT_TRUE(EndsWithin(child, 10000));
}

TEST_F(RunnerTest, CancelEndsTheWholeGroup) {
  auto [ctx, cancel] = WithCancel(Background());
  StringWriter out;
  StringWriter err;
  out.on_write = [cancel = cancel](const std::string& text) {
    if (text.find("ready") != std::string::npos) cancel();
  };
  protocol::Job job = Shell("sleep 1000 & echo $!; echo ready; sleep 1000");
  job.dir = dir_.string();
  protocol::Result result = Runner().Run(ctx, job, out, err);
  EXPECT_EQ(result.code, 128u + SIGKILL);
  pid_t child = std::atoi(out.text().c_str());
  ASSERT_GT(child, 0);
  EXPECT_TRUE(EndsWithin(child, 10000));

  // A context that is already over starts nothing.
  Outcome late = RunJob(Shell("echo ran"), ctx);
  EXPECT_EQ(late.out, "");
  EXPECT_EQ(late.result.reason, "result-unknown");
}

TEST_F(RunnerTest, LargeOutputIsDeliveredCompletely) {
  protocol::Job job =
      Shell("head -c 100000000 /dev/zero | tr '\\0' 'x'; head -c 3000000 /dev/zero >&2");
  job.dir = dir_.string();
  CountingWriter out;
  CountingWriter err;
  protocol::Result result = Runner().Run(Background(), job, out, err);
  EXPECT_EQ(result.code, 0u);
  EXPECT_EQ(out.total, 100000000u);
  EXPECT_EQ(out.nonzero, 100000000u);
  EXPECT_EQ(err.total, 3000000u);
}

// A fake Codex CLI and node in a private search path.
class CodexTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const char* name : {"CODEX_API_KEY", "OPENAI_API_KEY"}) {
      if (const char* value = std::getenv(name)) saved_keys_.emplace_back(name, value);
      ::unsetenv(name);
    }
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    calls_ = dir_ / "calls";
    ::setenv("PATH", ("relative-dir:" + bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("OPENAI_API_KEY");
    for (const auto& [name, value] : saved_keys_) ::setenv(name.c_str(), value.c_str(), 1);
    RunnerTest::TearDown();
  }

  // A script that records its arguments and prints them with its standard input; "login
  // status" exits with `login_exit`.
  void WriteFake(const fs::path& path, int login_exit) {
    fs::create_directories(path.parent_path());
    std::ofstream script(path);
    script << "#!/bin/sh\n"
           << "echo \"$*\" >> " << calls_.string() << "\n"
           << "case \"$*\" in *'login status') exit " << login_exit << ";; esac\n"
           << "echo \"args: $*\"; echo \"input: $(cat)\"\n";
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
  EXPECT_EQ(findCodex(), std::vector<std::string>{(bin_ / "codex").string()});
  Outcome outcome = RunJob(Codex());
  EXPECT_EQ(outcome.result.code, 0u) << outcome.result.error;
  EXPECT_EQ(outcome.out,
            "args: exec --json --sandbox read-only --skip-git-repo-check -\n"
            "input: fix the bug\n");
  EXPECT_EQ(Calls(), "login status\nexec --json --sandbox read-only --skip-git-repo-check -\n");
}

TEST_F(CodexTest, LoginCheckFailureAndApiKey) {
  WriteFake(bin_ / "codex", 1);
  Outcome refused = RunJob(Codex());
  EXPECT_EQ(refused.result.code, 126u);
  EXPECT_EQ(refused.result.error, "Codex CLI 尚未授权。请用运行 tovix 的用户登录 Codex 后再试。");
  EXPECT_EQ(refused.result.reason, "start-failed");
  EXPECT_EQ(refused.out, "");

  fs::remove(calls_);
  ::setenv("OPENAI_API_KEY", "sk-test", 1);
  Outcome with_key = RunJob(Codex());
  EXPECT_EQ(with_key.result.code, 0u);
  EXPECT_EQ(Calls(), "exec --json --sandbox read-only --skip-git-repo-check -\n");
}

TEST_F(CodexTest, FallsBackToNodeWithTheGlobalPackage) {
  fs::path prefix = dir_ / "nodeprefix";
  WriteFake(prefix / "bin" / "node", 0);
  fs::path script = prefix / "lib/node_modules/@openai/codex/bin/codex.js";
  ::setenv("PATH", ((prefix / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  if (!absoluteOnPath("codex").empty()) GTEST_SKIP() << "a real codex is installed in /usr/bin";
  EXPECT_TRUE(findCodex().empty());  // no package yet

  fs::create_directories(script.parent_path());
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
  fs::current_path(dir_);
  EXPECT_EQ(absoluteOnPath("codex"), "");
  Outcome outcome = RunJob(Codex());
  fs::current_path(cwd);
  EXPECT_EQ(outcome.result.code, 127u);
  EXPECT_EQ(outcome.result.error, "未找到 Codex CLI。安装并授权后重新打开 tovix。");
  EXPECT_EQ(outcome.result.reason, "start-failed");
}

}  // namespace
}  // namespace tovix::winjob
