// Two real App processes (no window) with separate data and runtime directories, paired
// through tovix-relay, driven with the console client as a user would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/relay_fixture.h"

namespace tovix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tunnel::testing::ChildProcess;
using tunnel::testing::RelayProcess;
using tunnel::testing::TestPki;

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// One App: its directories and its process.
struct App {
  fs::path data;
  fs::path runtime;
  std::unique_ptr<ChildProcess> process;
  std::string id;
};

class AppE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tovix-app-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    pki_ = TestPki::Create();
    ASSERT_TRUE(pki_);
    relay_ = RelayProcess::Start(*pki_, {});
    ASSERT_TRUE(relay_);
    relay_url_ = "https://" + relay_->url.substr(std::string("wss://").size());
  }
  void TearDown() override {
    for (App* app : {&host_, &controller_}) {
      if (app->process) app->process->Stop(SIGTERM);
    }
    relay_.reset();
    pki_.reset();
    fs::remove_all(root_);
  }

  // Starts an App named `name` with `flags`; waits for its device ID.
  void StartApp(App& app, const std::string& name, const std::vector<std::string>& flags) {
    app.data = root_ / name / "data";
    app.runtime = root_ / name / "run";
    fs::create_directories(app.data);
    fs::create_directories(app.runtime);
    fs::permissions(app.runtime, fs::perms::owner_all);
    // Without a display the App runs headless, whatever the test's environment has.
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                     "-u", "QT_QPA_PLATFORM",
                                     "LOCALAPPDATA=" + app.data.string(),
                                     "XDG_RUNTIME_DIR=" + app.runtime.string(),
                                     "SSL_CERT_FILE=" + pki_->ca_file,
                                     TOVIX_APP_PATH};
    argv.insert(argv.end(), flags.begin(), flags.end());
    app.process = ChildProcess::Start(argv);
    ASSERT_TRUE(app.process);
    std::optional<std::string> id = app.process->WaitForLine("本设备 ID：", 20s);
    ASSERT_TRUE(id);
    app.id = id->substr(id->find("t1-"));
  }

  // Pairs a controller App with a host App that lets partners in and runs everything.
  void Pair() {
    StartApp(host_, "host", {"--allow", "--mode", "relay", "--relay", relay_url_,
                             "--permission", "all"});
    std::optional<std::string> code = host_.process->WaitForLine("配对码：", 20s);
    ASSERT_TRUE(code);
    const std::string digits = code->substr(code->find("：") + std::string("：").size(), 8);
    StartApp(controller_, "controller",
             {"--mode", "relay", "--relay", relay_url_, "--connect", host_.id, "--code", digits});
    ASSERT_TRUE(controller_.process->WaitForLine("对方设备：已连接", 30s));
  }

  // Runs the console client against the controller App.
  CliRun Cli(const std::vector<std::string>& args) {
    std::string command = "XDG_RUNTIME_DIR=" + Quote(controller_.runtime.string()) + " " +
                          Quote(TOVIX_CLI_PATH);
    for (const std::string& arg : args) command += " " + Quote(arg);
    command += " >" + Quote((root_ / "cli.out").string()) + " 2>" +
               Quote((root_ / "cli.err").string()) + " </dev/null";
    const int status = std::system(command.c_str());
    CliRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadAll(root_ / "cli.out");
    run.err = ReadAll(root_ / "cli.err");
    return run;
  }

  fs::path root_;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<RelayProcess> relay_;
  std::string relay_url_;
  App host_, controller_;
};

TEST_F(AppE2E, RunsCommandsOnThePartnerWithTheirOutputAndExitCodes) {
  Pair();
  // Large output, byte-exact.
  std::string expected;
  for (int i = 1; i <= 300000; ++i) expected += std::to_string(i) + "\n";
  CliRun seq = Cli({"run", "--", "seq 1 300000"});
  EXPECT_EQ(seq.exit_code, 0) << seq.err;
  EXPECT_TRUE(seq.out == expected) << seq.out.size() << " bytes";

  struct Case {
    std::string command;
    int exit_code;
    std::string out, err;
  };
  for (const Case& c : std::vector<Case>{{"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
                                        {"exit 255", 255, "", ""},
                                        {"printf 'a\\0b'", 0, std::string("a\0b", 3), ""}}) {
    CliRun run = Cli({"run", "--", c.command});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.command << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.command;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.command << ": " << run.err;
  }

  // The result's task ID finds the job on the partner afterwards.
  CliRun json = Cli({"run", "--json-result", "--", "echo hi"});
  ASSERT_EQ(json.exit_code, 0);
  const std::size_t at = json.err.find("\"requestId\":\"");
  ASSERT_NE(at, std::string::npos) << json.err;
  const std::string task = json.err.substr(at + 13, 64);
  CliRun status = Cli({"status", task});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("\"state\":\"finished\""), std::string::npos) << status.out;
  CliRun recover = Cli({"recover", task});
  EXPECT_EQ(recover.exit_code, 0) << recover.err;
  EXPECT_NE(recover.out.find("\"outputSynced\":true"), std::string::npos) << recover.out;

  // Files need a shared directory on the partner.
  CliRun files = Cli({"files", "list", "."});
  EXPECT_EQ(files.exit_code, 77);
  EXPECT_NE(files.err.find("tovix files 需要受控端选择「指定目录」"), std::string::npos);
}

TEST_F(AppE2E, CtrlCEndsTheJobOnThePartner) {
  Pair();
  const std::string marker = "tovix-e2e-sleep-" + std::to_string(::getpid());
  std::unique_ptr<ChildProcess> cli = ChildProcess::Start(
      {"/usr/bin/env", "XDG_RUNTIME_DIR=" + controller_.runtime.string(), TOVIX_CLI_PATH, "run",
       "--", "echo started; exec -a " + marker + " sleep 60"});
  ASSERT_TRUE(cli);
  ASSERT_TRUE(cli->WaitForLine("started", 20s));
  const int status = cli->Stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  // The partner ends the job: nothing of it is left running. (The bracket keeps pgrep's
  // own shell, whose command line holds the pattern, from matching.)
  const std::string pattern = "[" + marker.substr(0, 1) + "]" + marker.substr(1);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    gone = std::system(("pgrep -f '" + pattern + "' >/dev/null").c_str()) != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(AppE2E, OneAppPerUserAndNoAppMeansNotConnected) {
  StartApp(host_, "host", {});
  // A second App with the same runtime directory is refused.
  const std::string second = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM LOCALAPPDATA=" +
                             Quote(host_.data.string()) +
                             " XDG_RUNTIME_DIR=" + Quote(host_.runtime.string()) + " " +
                             Quote(TOVIX_APP_PATH) + " </dev/null 2>" +
                             Quote((root_ / "second.err").string()) + " >/dev/null";
  const int status = std::system(second.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(ReadAll(root_ / "second.err").find("tovix 已在运行，请使用现有窗口"), std::string::npos);

  // Without a session the App answers the client with the not-connected result.
  controller_.runtime = host_.runtime;
  CliRun run = Cli({"run", "--", "true"});
  EXPECT_EQ(run.exit_code, 125);
  EXPECT_FALSE(run.err.empty());
}

}  // namespace
}  // namespace tovix::app
