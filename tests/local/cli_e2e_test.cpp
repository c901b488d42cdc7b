// The tovix program against an in-process App stand-in on the real socket: output relayed
// byte for byte, exit codes, Ctrl+C cancelling through the socket, and no App at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "local_fixture.h"

extern char** environ;

namespace tovix::local {
namespace {

using testing::FakeService;
using testing::Server;
using testing::TempDir;

// An exit_code of -1 means that the program was not started or was ended by a signal; a normal
// exit gives 0 to 255.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The program, started with its own runtime directory; stdout and stderr go to files.
class Tovix {
 public:
  // The pointer arrays refer to the strings in `argv` and `env`, so both vectors are filled
  // completely before any pointer is taken: growing them afterwards would leave the pointers
  // dangling.
  Tovix(const std::vector<std::string>& args, const std::string& runtime_dir) {
    std::vector<std::string> argv = {TOVIX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // The inherited value is dropped so that the list holds a single XDG_RUNTIME_DIR and the
      // program cannot reach an App running on the developer's desktop.
      if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(*e);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
    std::vector<char*> args_c;
    for (auto& a : argv) args_c.push_back(a.data());
    args_c.push_back(nullptr);
    std::vector<char*> env_c;
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With a file, a large output cannot block the program. A pipe would fill up, because Wait
    // reads nothing until the program has exited.
    posix_spawn_file_actions_addopen(&actions, 1, (logs_ / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (logs_ / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, args_c[0], &actions, nullptr, args_c.data(), env_c.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  // Stops and reaps a program that a failed test left running. After Wait, pid_ is -1, so a
  // process that later gets the same number is not signalled.
  ~Tovix() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)Wait();
    }
  }
  // Call this only after a successful start and before Wait, while pid_ still names the child.
  void Signal(int number) { kill(pid_, number); }
  // Waits (bounded: the program is killed after 20 s) for the exit.
  Outcome Wait() {
    Outcome outcome;
    if (pid_ <= 0) return outcome;
    int status = 0;
    // 2000 polls 10 ms apart make the 20 s. The last one kills the program and then blocks in
    // waitpid, so the child is reaped on this path too; its exit code is then -1.
    for (int i = 0; i < 2000; ++i) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (i == 1999) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The files are read only once the program has ended, so they hold its whole output.
    outcome.out = Read(logs_ / "out");
    outcome.err = Read(logs_ / "err");
    return outcome;
  }

 private:
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TempDir logs_;
  pid_t pid_ = -1;
};

Outcome RunTovix(const std::vector<std::string>& args, const std::string& runtime_dir) {
  return Tovix(args, runtime_dir).Wait();
}

// The text is the same on each call, so the service can send it and the test can compare against
// it. At over 200000 bytes it is too big for one small read, and \x01 and \xff (not valid UTF-8)
// would reveal any treatment of the output as text.
std::string BigOutput() {
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += "line " + std::to_string(i) + " \x01\xff\n";
  return big;
}

// The App stand-in: the job's text says what to do.
void Script(FakeService& service) {
  // Most branches fill `result` and fall through to WriteResult at the end. "cut" returns before
  // it, so no result is sent, and "wait" returns its result instead of writing it.
  service.run = [](const Context& ctx, const std::optional<protocol::SessionTarget>&,
                   ReplyWriter& out, const protocol::Job& job) -> std::optional<protocol::Result> {
    protocol::Result result;
    if (job.text == "big") {
      (void)testing::WriteText(out, protocol::kFrameStdout, BigOutput());
      (void)testing::WriteText(out, protocol::kFrameStderr, "warn\n");
    } else if (job.text.starts_with("exit")) {
      result.code = static_cast<std::uint32_t>(std::stoul(job.text.substr(4)));
    } else if (job.text == "slow") {
      result = {.code = 124, .error = "任务超过时限，已终止", .reason = "timed-out"};
    } else if (job.text == "cut") {
      (void)testing::WriteText(out, protocol::kFrameStdout, "partial");
      return std::nullopt;  // the App closes without a result
    } else if (job.text == "wait") {
      // Holds the call open so that it is still running when the test sends its signal.
      ctx.wait_for(std::chrono::seconds(20));
      return protocol::Result{.code = 125, .error = "会话中断", .reason = "result-unknown"};
    }
    (void)protocol::WriteResult(out, result);
    return std::nullopt;
  };
  service.lookup = [](const Context&, const std::string& id) {
    return StatusReply{.status = {.request_id = id, .state = "finished", .exit = 0}};
  };
}

class CliEndToEnd : public ::testing::Test {
 protected:
  // The socket's name carries the effective user ID and must be the one the program looks for in
  // its runtime directory. Script runs after the server is constructed, but before a test starts
  // the program.
  CliEndToEnd() : server_(service_, {}, {}, "tovix-v1-" + std::to_string(geteuid())) {
    Script(service_);
  }
  const std::string& runtime() const { return server_.dir().path(); }

  // Declared before server_, which refers to it, so it is constructed first and destroyed last.
  FakeService service_;
  Server server_;
};

TEST_F(CliEndToEnd, RelaysOutputAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  // A process can report only 0 to 255, so 255 passes unchanged while larger codes become 1, with
  // the real number on stderr or in the JSON. Cutting 300 to its low byte would give a misleading
  // 44, and 256 would look like success. The JSON result goes to stderr, which leaves stdout to
  // the job's own bytes. A call that ends without a result gives 125 after relaying "partial".
  const std::vector<Case> cases = {
      {{"run", "--", "big"}, 0, BigOutput(), "warn\n"},
      {{"run", "--", "exit3"}, 3, "", ""},
      {{"run", "--", "exit255"}, 255, "", ""},
      {{"run", "--", "exit4294967295"}, 1, "", "远端退出码： 4294967295\n"},
      {{"run", "--json-result", "--", "exit300"}, 1, "",
       "\n{\"tovixResult\":{\"code\":300,\"outcome\":{\"state\":\"finished\",\"processExitCode\":300}}}\n"},
      {{"files", "--json-result", "--", "list"}, 0, "",
       "\n{\"tovixResult\":{\"code\":0,\"outcome\":{\"state\":\"finished\"}}}\n"},
      {{"run", "--timeout", "90s", "--", "slow"}, 124, "", "tovix: 任务超过时限，已终止\n"},
      {{"run", "--", "cut"}, 125, "partial",
       "tovix: 会话中断，任务可能已执行。请核对操作记录后再决定是否重试\n"},
      {{"status", std::string(64, 'd')}, 0,
       "{\"requestId\":\"" + std::string(64, 'd') + "\",\"state\":\"finished\",\"exitCode\":0}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Outcome got = RunTovix(c.args, runtime());
    EXPECT_EQ(got.exit_code, c.exit_code);
    // Compared as a bool so that a mismatch prints the size and the first 200 bytes instead of the
    // whole large output.
    EXPECT_TRUE(got.out == c.out) << got.out.size() << " bytes: " << got.out.substr(0, 200);
    EXPECT_EQ(got.err, c.err);
  }
  std::lock_guard<std::mutex> lock(service_.mu);
  // Nine cases give eight jobs, because `status` is answered by the lookup. Index 6 is "slow" with
  // its 90 s, and index 0 shows the default of 60.
  ASSERT_EQ(service_.jobs.size(), 8u);
  EXPECT_EQ(service_.jobs[6].timeout, 90);
  EXPECT_EQ(service_.jobs[0].timeout, 60);
}

TEST_F(CliEndToEnd, InterruptCancelsThroughTheSocket) {
  Tovix tovix({"run", "--", "wait"}, runtime());
  // The signal must come after the job has reached the service; sent earlier, it would not test
  // cancelling through the socket.
  ASSERT_TRUE(service_.calls.WaitEntered(1));
  tovix.Signal(SIGINT);
  const Outcome got = tovix.Wait();
  // 130 is the shell convention for an interrupt: 128 plus SIGINT's number, 2.
  EXPECT_EQ(got.exit_code, 130);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "tovix: 已取消调用，请在操作记录核对远端结果\n");
  // The program may exit before the service has noticed the cancellation, so the count is read
  // only after the service's call has finished.
  ASSERT_TRUE(service_.finished.WaitEntered(1));
  EXPECT_EQ(service_.canceled.load(), 1);
}

TEST(CliWithoutApp, ReportsNotConnected) {
  // An empty runtime directory holds no socket, so the connection fails before a job is sent. The
  // JSON form says so with "not-started", which tells a caller that nothing ran.
  TempDir empty;
  Outcome plain = RunTovix({"run", "--", "uname -a"}, empty.path());
  EXPECT_EQ(plain.exit_code, 125);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "tovix: 未连接本机 tovix 服务，请打开 App 并连接伙伴设备\n");

  Outcome json = RunTovix({"run", "--json-result", "--", "uname -a"}, empty.path());
  EXPECT_EQ(json.exit_code, 125);
  EXPECT_EQ(json.err,
            "\n{\"tovixResult\":{\"code\":125,\"error\":\"未连接本机 tovix 服务，请打开 App "
            "并连接伙伴设备\",\"reason\":\"not-submitted\",\"outcome\":{\"state\":\"not-started\","
            "\"reason\":\"not-submitted\"}}}\n");

  Outcome status = RunTovix({"status", std::string(64, 'a')}, empty.path());
  EXPECT_EQ(status.exit_code, 125);
  EXPECT_EQ(status.err, "tovix: 未连接本机 tovix 服务，请打开 App 并连接伙伴设备\n");
}

}  // namespace
}  // namespace tovix::local
