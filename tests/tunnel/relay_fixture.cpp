/*
 * Runs child processes for the tests and turns their output into lines that a test can wait for. A
 * reader thread per child fills the line list under a mutex and signals a condition variable,
 * which the waiting calls share. The relay starter builds on this: it lets the kernel pick a port
 * and learns it from the relay's own log line. Stopping reaps the child once and keeps its status,
 * so later stops, including the destructor's, only return it.
 */
#include "tunnel/relay_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "protocol/device_id.h"

extern char** environ;

namespace tovix::tunnel::testing {

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv) {
  int output[2];
  int input[2];
  // Close-on-exec keeps these descriptors out of children; the dup2 copies made below on 0, 1 and
  // 2 lose the flag and survive the exec.
  if (pipe2(output, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(input, O_CLOEXEC) != 0) {
    close(output[0]);
    close(output[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end, or the reader would never see end of file
  // after the child exits.
  close(output[1]);
  close(input[0]);
  if (rc != 0) {
    close(output[0]);
    close(input[1]);
    return nullptr;
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->output_fd_ = output[0];
  child->input_fd_ = input[1];
  child->reader_ = std::thread([raw = child.get()] { raw->ReadOutput(); });
  return child;
}

void ChildProcess::ReadOutput() {
  std::string partial;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(output_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    partial.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    // One read may hold several lines or part of one: "ab\ncd" stores "ab" and keeps "cd" for the
    // next read.
    while ((newline = partial.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines_.push_back(partial.substr(0, newline));
      partial.erase(0, newline + 1);
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  if (!partial.empty()) lines_.push_back(partial);
  // Set at end of output, after the last unterminated line is stored, so a waiter woken by it sees
  // everything.
  exited_ = true;
  cv_.notify_all();
}

std::optional<std::string> ChildProcess::WaitForLine(const std::string& needle,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // Each check scans from the first line, so a line logged before the call also matches and the
  // oldest match wins.
  cv_.wait_for(lock, timeout, [&] {
    for (const std::string& line : lines_) {
      if (line.find(needle) != std::string::npos) {
        found = line;
        return true;
      }
    }
    return exited_;
  });
  return found;
}

std::vector<std::string> ChildProcess::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

int ChildProcess::Stop(int signal) {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (status_) return *status_;
  kill(pid_, signal);
  if (input_fd_ >= 0) close(input_fd_);
  input_fd_ = -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  // Join before closing the descriptor, which the reader may still be using.
  if (reader_.joinable()) reader_.join();
  close(output_fd_);
  status_ = status;
  return status;
}

std::optional<int> ChildProcess::StopWithin(int signal, std::chrono::milliseconds timeout) {
  if (status_) return status_;
  kill(pid_, signal);
  {
    // The output pipe closes when the process exits.
    std::unique_lock lock(mu_);
    // On a timeout nothing is reaped and stdin stays open, so a later stop still works.
    if (!cv_.wait_for(lock, timeout, [&] { return exited_; })) return std::nullopt;
  }
  return Stop(signal);
}

ChildProcess::~ChildProcess() {
  Stop(SIGKILL);
}

std::unique_ptr<RelayProcess> RelayProcess::Start(const TestPki& pki,
                                                  const std::vector<std::string>& extra_args,
                                                  const std::string& host) {
  // Three I/O threads whatever the machine: connections then often move to their
  // device's thread after the upgrade (extra arguments may say otherwise).
  std::vector<std::string> argv = {TOVIX_RELAY_PATH, "--listen", host + ":0", "--cert",
                                   pki.cert_file,    "--key",    pki.key_file, "--threads", "3"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  auto relay = std::make_unique<RelayProcess>();
  relay->process = ChildProcess::Start(argv);
  if (!relay->process) return nullptr;
  auto line = relay->process->WaitForLine("listening on", std::chrono::seconds(10));
  if (!line) return nullptr;
  // "... listening on HOST:PORT (TLS) ..."
  const std::string marker = "listening on " + host + ":";
  const std::size_t at = line->find(marker);
  if (at == std::string::npos) return nullptr;
  const int port = std::atoi(line->c_str() + at + marker.size());
  relay->url = "wss://" + host + ":" + std::to_string(port);
  return relay;
}

TestDevice TestDevice::Create() {
  TestDevice device;
  device.key = crypto::Ed25519Generate();
  device.id = protocol::DeviceID(crypto::Ed25519PublicOf(device.key));
  return device;
}

}  // namespace tovix::tunnel::testing
