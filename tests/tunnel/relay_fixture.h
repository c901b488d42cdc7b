// Test helpers for the relay: a certificate authority and server certificate made at test
// time with the openssl command, child processes (tovix-relay, the scripted relay) whose
// output is collected line by line, and device keys.
#pragma once

#include "common/test_pki.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ed25519.h"

namespace tovix::tunnel::testing {

using tovix::testing::TestPki;

// A child process; its stdout and stderr are read into lines by a thread. Its standard
// input is a pipe that Stop closes.
class ChildProcess {
 public:
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv);
  ~ChildProcess();

  // Waits up to `timeout` for a line that contains `needle`; returns it.
  std::optional<std::string> WaitForLine(const std::string& needle,
                                         std::chrono::milliseconds timeout);
  // Sends `signal`, closes stdin and waits for the exit; returns the exit status.
  int Stop(int signal);
  // Sends `signal` and waits up to `timeout` for the exit; the exit status, or nothing
  // when the process is still running.
  std::optional<int> StopWithin(int signal, std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  std::vector<std::string> Lines();

 private:
  ChildProcess() = default;
  void ReadOutput();

  pid_t pid_ = -1;
  int output_fd_ = -1;
  int input_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool exited_ = false;
  std::optional<int> status_;
};

// A running tovix-relay on 127.0.0.1 (TLS with the test certificate) and its base URL.
struct RelayProcess {
  std::unique_ptr<ChildProcess> process;
  std::string url;  // "wss://127.0.0.1:PORT"

  static std::unique_ptr<RelayProcess> Start(const TestPki& pki,
                                             const std::vector<std::string>& extra_args,
                                             const std::string& host = "127.0.0.1");
};

// A fresh device key and its device ID.
struct TestDevice {
  crypto::Ed25519PrivateKey key;
  std::string id;
  static TestDevice Create();
};

}  // namespace tovix::tunnel::testing
