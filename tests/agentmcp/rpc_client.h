// A JSON-RPC client for MCP servers that speak one message per line: it sends lines and
// waits (bounded) for the reply to a given id; and the real `tovix mcp` program driven by
// it over its standard streams. Used by the MCP server's own tests and by the App's end to
// end tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

extern char** environ;

namespace tovix::agentmcp::testing {

inline boost::json::value Json(std::string_view text) {
  auto parsed = ParseJson(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : boost::json::value();
}

// Reads lines from a descriptor with a bound on each wait.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its line feed; nothing when the stream ended or 20 s passed.
  std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  const std::string& rest() const { return buffer_; }

 private:
  int fd_;
  std::string buffer_;
};

// A JSON-RPC client over a line writer and a LineReader. Replies to other ids that arrive
// while waiting are kept for later waits.
class RpcClient {
 public:
  RpcClient(int write_fd, int read_fd) : write_fd_(write_fd), reader_(read_fd) {}

  void SendLine(std::string_view line) {
    std::string framed(line);
    framed += '\n';
    std::size_t done = 0;
    while (done < framed.size()) {
      const ssize_t n = write(write_fd_, framed.data() + done, framed.size() - done);
      if (n <= 0) {
        ADD_FAILURE() << "write to the server failed";
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  void Send(std::int64_t id, std::string_view method, boost::json::value params = nullptr) {
    boost::json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    SendLine(boost::json::serialize(message));
  }
  void Notify(std::string_view method, boost::json::value params = nullptr) {
    boost::json::object message{{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    SendLine(boost::json::serialize(message));
  }
  // The next line from the server, parsed (null when none came within the bound).
  boost::json::value NextMessage(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!pending_.empty()) {
      boost::json::value first = pending_.front();
      pending_.erase(pending_.begin());
      return first;
    }
    auto line = reader_.Next(limit);
    if (!line) return nullptr;
    lines_.push_back(*line);
    return Json(*line);
  }
  // Waits for the reply to `id` (a JSON value: 1, "a", null).
  boost::json::value WaitReply(const boost::json::value& id,
                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->as_object().if_contains("id") && it->as_object().at("id") == id) {
        boost::json::value found = *it;
        pending_.erase(it);
        return found;
      }
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto line = reader_.Next(left);
      if (!line) break;
      lines_.push_back(*line);
      boost::json::value message = Json(*line);
      if (message.is_object() && message.as_object().if_contains("id") &&
          message.as_object().at("id") == id) {
        return message;
      }
      pending_.push_back(std::move(message));
    }
    ADD_FAILURE() << "no reply to " << boost::json::serialize(id);
    return nullptr;
  }
  boost::json::value Request(std::int64_t id, std::string_view method,
                             boost::json::value params = nullptr) {
    Send(id, method, std::move(params));
    return WaitReply(id);
  }
  void Initialize() {
    auto reply = Request(0, "initialize",
                         {{"protocolVersion", "2025-06-18"},
                          {"capabilities", boost::json::object()},
                          {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    ASSERT_TRUE(reply.is_object() && reply.as_object().contains("result"));
    Notify("notifications/initialized");
  }
  // tools/call; the result object (content, structuredContent, isError).
  boost::json::object CallTool(std::int64_t id, std::string_view name, boost::json::object args) {
    auto reply = Request(id, "tools/call", {{"name", name}, {"arguments", std::move(args)}});
    if (!reply.is_object() || !reply.as_object().contains("result")) {
      ADD_FAILURE() << "not a result: " << boost::json::serialize(reply);
      return {};
    }
    return reply.as_object().at("result").as_object();
  }
  // The structured content of a successful call (checks it equals the text item).
  boost::json::object Ok(std::int64_t id, std::string_view name, boost::json::object args) {
    auto result = CallTool(id, name, std::move(args));
    if (result.contains("isError") || !result.contains("structuredContent")) {
      ADD_FAILURE() << name << ": " << boost::json::serialize(result);
      return {};
    }
    const auto& text = result.at("content").as_array().at(0).as_object().at("text").as_string();
    EXPECT_EQ(Json(text), result.at("structuredContent"));
    return result.at("structuredContent").as_object();
  }
  // The message of a failed call.
  std::string Fail(std::int64_t id, std::string_view name, boost::json::object args) {
    auto result = CallTool(id, name, std::move(args));
    if (!result.contains("isError") || !result.at("isError").as_bool()) {
      ADD_FAILURE() << name << " did not fail: " << boost::json::serialize(result);
      return {};
    }
    EXPECT_FALSE(result.contains("structuredContent"));
    return std::string(result.at("content").as_array().at(0).as_object().at("text").as_string());
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  int write_fd_;
  LineReader reader_;
  std::vector<boost::json::value> pending_;
  std::vector<std::string> lines_;
};

// `tovix mcp` (the program at `program`) with pipes for its standard input and output and
// `runtime_dir` as its runtime directory, so that it reaches the App serving there.
class McpProcess {
 public:
  McpProcess(std::string program, const std::string& runtime_dir) {
    int in[2];
    int out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(*e);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
    std::vector<char*> env_c;
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);
    std::string mcp = "mcp";
    char* argv[] = {program.data(), mcp.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env_c.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    client_ = std::make_unique<RpcClient>(to_, from_);
  }
  ~McpProcess() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(from_);
  }
  RpcClient& client() { return *client_; }
  void CloseInput() {
    close(to_);
    to_ = -1;
  }
  // The exit code, waiting at most 20 s.
  int Wait() {
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -2;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::unique_ptr<RpcClient> client_;
};

}  // namespace tovix::agentmcp::testing
