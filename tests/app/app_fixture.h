// Real App processes (no window), each with its own data and runtime directories, meeting
// through a tovix-relay of the test's own, and the console client run against them as a
// user would. An App runs either with pipes for its standard streams (no terminal: it
// approves nothing) or on a pseudo-terminal that the test types its answers into.
//
// Threads: each process's output is read into lines by a thread of its own; everything
// else runs on the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/relay_fixture.h"

namespace tovix::app::testing {

namespace fs = std::filesystem;
using tunnel::testing::ChildProcess;
using tunnel::testing::RelayProcess;
using tunnel::testing::TestPki;

std::string Quote(const std::string& text);
std::string ReadAll(const fs::path& path);

// Waits up to `limit` for `ready` to hold, checking every 20 ms.
bool Eventually(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// A process whose standard streams are the subordinate side of a new pseudo-terminal
// (echo off, so that typed answers do not show up as output lines).
class PtyProcess {
 public:
  static std::unique_ptr<PtyProcess> Start(const std::vector<std::string>& argv);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Waits up to `timeout` for a line that contains `needle`, looking only at the lines
  // after the last one Expect returned; returns it and moves past it.
  std::optional<std::string> Expect(const std::string& needle, std::chrono::milliseconds timeout);
  // Writes `text` to the terminal as if typed.
  bool Type(const std::string& text);
  // Sends `signal` and waits for the exit; returns the exit status.
  int Stop(int signal);
  std::vector<std::string> Lines();
  pid_t pid() const { return pid_; }

 private:
  PtyProcess() = default;
  void ReadOutput();

  pid_t pid_ = -1;
  int master_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::size_t cursor_ = 0;
  bool ended_ = false;
  std::optional<int> status_;
};

// One App: its directories and its process (on pipes or on a terminal).
struct App {
  fs::path data;
  fs::path runtime;
  std::string id;
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<PtyProcess> terminal;

  // Waits for a line that contains `needle` (on a terminal: after the last one expected).
  std::optional<std::string> Expect(const std::string& needle,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<std::string> Lines() const;
  // The pairing code the App printed last (empty: none yet).
  std::string LatestCode() const;
  int Stop(int signal);
};

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The App's archive of one operation, as stored in its data directory.
struct StoredRecord {
  fs::path dir;
  std::string job;      // job.json
  std::string result;   // result.json (empty while the operation runs)
  std::string request_id;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts an App named `name` with `flags` (on a terminal when `on_terminal`; inside the
  // network namespace `netns` when one is named); waits for its device ID. The directories
  // are kept across restarts under the same name.
  void StartApp(App& app, const std::string& name, const std::vector<std::string>& flags,
                bool on_terminal = false, const std::string& netns = "");
  // Starts the host App with `host_flags` (letting partners in through the relay) and a
  // controller App that connects to it with its pairing code.
  void Pair(const std::vector<std::string>& host_flags = {"--permission", "all"});
  // Flags that let partners in through this test's relay.
  std::vector<std::string> HostFlags(const std::vector<std::string>& more) const;
  std::vector<std::string> ControllerFlags(const std::vector<std::string>& more) const;

  // Runs the console client against `app` (the controller by default).
  CliRun Cli(const std::vector<std::string>& args, const App* app = nullptr);
  std::future<CliRun> CliAsync(const std::vector<std::string>& args);

  // The records of `app`'s archive whose job contains `text`.
  std::vector<StoredRecord> Records(const App& app, const std::string& text) const;

  fs::path root_;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<RelayProcess> relay_;
  std::string relay_url_;
  App host_, controller_;
  std::atomic<int> cli_runs_{0};
};

}  // namespace tovix::app::testing
