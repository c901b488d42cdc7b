// An in-process control-socket server with a scripted job service and control handler,
// and a client that sends one request line and collects every frame of the reply.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "local/pipe.h"
#include "local/server.h"
#include "protocol/frame.h"

namespace tovix::local::testing {

// A fresh 0700 directory under /tmp, removed by the destructor.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tovix-local-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    if (!path_.empty()) (void)std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Counts calls and lets a test wait until a number of them have started.
class Gate {
 public:
  void Enter() {
    std::lock_guard<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
  }
  bool WaitEntered(int count, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entered_ >= count; });
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
};

inline std::string Text(const crypto::Bytes& data) {
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

inline Result<void> WriteText(protocol::Writer& out, std::uint8_t kind, std::string_view text) {
  return protocol::WriteOutputFrames(out, kind, crypto::AsBytes(text));
}

// A job service whose answers the test scripts. Unscripted calls fail the test.
class FakeService : public JobService {
 public:
  using RunFunc = std::function<std::optional<protocol::Result>(
      const Context&, const std::optional<protocol::SessionTarget>&, ReplyWriter&,
      const protocol::Job&)>;
  using StatusFunc = std::function<StatusReply(const Context&, const std::string&)>;

  RunFunc run;
  StatusFunc lookup;
  StatusFunc recover;
  Gate calls;
  Gate finished;  // job runs that have returned
  std::mutex mu;
  std::vector<protocol::Job> jobs;                            // as received
  std::vector<std::optional<protocol::SessionTarget>> targets;
  std::vector<std::string> task_ids;
  std::atomic<int> canceled{0};  // calls that saw their context end before returning

  std::optional<protocol::Result> RunTarget(const Context& ctx,
                                            const std::optional<protocol::SessionTarget>& target,
                                            ReplyWriter& out, protocol::Job job) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      jobs.push_back(job);
      targets.push_back(target);
    }
    calls.Enter();
    if (!run) {
      ADD_FAILURE() << "unexpected job";
      return std::nullopt;
    }
    auto failure = run(ctx, target, out, job);
    if (ctx.is_done()) ++canceled;
    finished.Enter();
    return failure;
  }
  StatusReply Lookup(const Context& ctx, const std::string& id) override {
    return status(ctx, id, lookup);
  }
  StatusReply Recover(const Context& ctx, const std::string& id) override {
    return status(ctx, id, recover);
  }

 private:
  StatusReply status(const Context& ctx, const std::string& id, const StatusFunc& f) {
    {
      std::lock_guard<std::mutex> lock(mu);
      task_ids.push_back(id);
    }
    calls.Enter();
    if (!f) {
      ADD_FAILURE() << "unexpected lookup or recovery";
      return {};
    }
    return f(ctx, id);
  }
};

// ServeJobs on a socket in a fresh runtime directory, on a thread of its own.
class Server {
 public:
  explicit Server(FakeService& service, LocalControl control = {}, ServeOptions options = {},
                  const std::string& socket_name = "tovix-v1-test")
      : control_(std::move(control)), options_(options) {
    path_ = dir_ / socket_name;
    auto listener = ListenUnix(path_);
    if (!listener) {
      ADD_FAILURE() << listener.error().text();
      return;
    }
    listener_ = std::move(*listener);
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx = ctx, &service] {
      ServeJobs(ctx, *listener_, service, control_, options_);
      stopped_.close();
    });
  }
  ~Server() { Stop(); }

  // Cancels the serving context and waits for ServeJobs to return.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& path() const { return path_; }
  const TempDir& dir() const { return dir_; }
  bool stopped() const { return stopped_.closed(); }

 private:
  TempDir dir_;
  std::string path_;
  LocalControl control_;
  ServeOptions options_;
  std::unique_ptr<Listener> listener_;
  CancelFunc cancel_;
  Signal stopped_;
  std::jthread thread_;
};

// A client connection: sends one line, then reads frames until the server closes.
struct Reply {
  std::vector<protocol::Frame> frames;
  bool ended_cleanly = false;  // the stream ended between frames

  std::optional<protocol::Result> result() const {
    if (frames.empty() || frames.back().kind != protocol::kFrameResult) return std::nullopt;
    auto decoded = DecodeJson<protocol::Result>(Text(frames.back().data));
    if (!decoded) return std::nullopt;
    return *decoded;
  }
};

inline std::unique_ptr<Conn> Dial(const std::string& path) {
  auto conn = DialUnix(Background(), path);
  if (!conn) {
    ADD_FAILURE() << conn.error().text();
    return nullptr;
  }
  return std::move(*conn);
}

inline void Send(Conn& conn, std::string_view text) {
  auto written = conn.Write(crypto::AsBytes(text));
  EXPECT_TRUE(written) << (written ? "" : written.error().text());
}

inline Reply ReadReply(Conn& conn) {
  Reply reply;
  // A bound for tests that go wrong: no reply should take this long.
  conn.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  for (;;) {
    auto frame = protocol::ReadLocalFrame(conn);
    if (!frame) {
      reply.ended_cleanly = HasKind(frame.error(), ErrorKind::kEof);
      return reply;
    }
    reply.frames.push_back(std::move(*frame));
  }
}

inline Reply Exchange(const std::string& path, std::string_view line) {
  auto conn = Dial(path);
  if (!conn) return {};
  Send(*conn, line);
  return ReadReply(*conn);
}

inline protocol::Result NotSubmitted(std::string_view text) {
  return protocol::Result{.code = 125, .error = std::string(text), .reason = "not-submitted"};
}

}  // namespace tovix::local::testing
