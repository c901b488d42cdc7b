// Two devices on one machine, each with its own key and archive, joined by a stream the
// test can cut at any moment (both directions at once) or turn into a black hole that
// swallows everything, to see what each side reports and archives when the connection
// fails under a running job.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "activity/log.h"
#include "activity/records.h"
#include "base/context.h"
#include "base/json.h"
#include "base/signal.h"
#include "controller/connect.h"
#include "controller/session.h"
#include "crypto/ed25519.h"
#include "host/host.h"
#include "protocol/frame.h"
#include "protocol/local.h"
#include "protocol/result.h"
#include "ssh/stream.h"
#include "ssh/stream_posix.h"
#include "e2e/e2e_fixture.h"

namespace tovix::e2e::testing {

using namespace std::chrono_literals;

// The connection between the two devices. The controller's end is handed to connect as a
// stream (CutStream); the test keeps this object to break the connection:
// - Cut closes both ends at once, as a dropped network does;
// - CutAfterReading cuts once the controller has read that many more bytes (the bytes up
//   to the limit still arrive, so a cut may fall in the middle of a packet);
// - CutOnNextWrite cuts instead of sending the controller's next write;
// - Blackhole makes the partner fall silent: writes are dropped, reads wait until the
//   stream is closed.
// Closing the controller's stream (what the session does) is seen by the host as the
// stream's end.
class CutLink {
 public:
  CutLink(std::shared_ptr<ssh::Stream> controller_end, std::shared_ptr<ssh::Stream> host_end)
      : controller_(std::move(controller_end)), host_(std::move(host_end)) {}

  void Cut() {
    Close();
    host_->Close();
    cut_.close();
  }
  void CutAfterReading(std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = bytes;
    read_ = 0;
  }
  // Counts the bytes read from now on without cutting.
  void Count() { CutAfterReading(-1); }
  void CutOnNextWrite() {
    std::lock_guard<std::mutex> lock(mu_);
    cut_on_write_ = true;
  }
  void Blackhole() {
    std::lock_guard<std::mutex> lock(mu_);
    blackhole_ = true;
  }
  std::int64_t BytesRead() const {
    std::lock_guard<std::mutex> lock(mu_);
    return read_;
  }
  bool WasCut() const { return cut_.closed(); }

  // ---- the controller's stream ----
  Result<std::size_t> Read(crypto::MutableByteView out) {
    std::size_t want = out.size();
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (blackhole_) {
        lock.unlock();
        return silence();
      }
      if (limit_ >= 0) {
        const std::int64_t left = limit_ - read_;
        if (left <= 0) {
          lock.unlock();
          Cut();
          return ssh::ClosedStreamError();
        }
        want = std::min<std::size_t>(want, static_cast<std::size_t>(left));
      }
    }
    Result<std::size_t> n = controller_->Read(out.first(want));
    if (!n) return n;
    bool cut_now = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (blackhole_) {
        lock.unlock();
        return silence();
      }
      read_ += static_cast<std::int64_t>(*n);
      cut_now = limit_ >= 0 && read_ >= limit_;
    }
    if (cut_now) Cut();
    return n;
  }
  Result<void> Write(crypto::ByteView data) {
    bool cut_now = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_.closed()) return ssh::ClosedStreamError();
      if (blackhole_) return Ok();
      cut_now = std::exchange(cut_on_write_, false);
    }
    if (cut_now) {
      Cut();
      return ssh::ClosedStreamError();
    }
    return controller_->Write(data);
  }
  void Close() {
    closed_.close();
    controller_->Close();
  }
  void SetDeadline(ssh::Deadline deadline) { controller_->SetDeadline(deadline); }

 private:
  // A silent partner: nothing arrives until the stream is closed.
  Result<std::size_t> silence() {
    closed_.wait();
    return ssh::ClosedStreamError();
  }

  std::shared_ptr<ssh::Stream> controller_;
  std::shared_ptr<ssh::Stream> host_;
  mutable std::mutex mu_;
  std::int64_t limit_ = -1;  // -1: no cut
  std::int64_t read_ = 0;
  bool cut_on_write_ = false;
  bool blackhole_ = false;
  Signal closed_;
  Signal cut_;
};

// The stream connect is given: the controller's end of a CutLink.
class CutStream final : public ssh::Stream {
 public:
  explicit CutStream(std::shared_ptr<CutLink> link) : link_(std::move(link)) {}
  Result<std::size_t> Read(crypto::MutableByteView out) override { return link_->Read(out); }
  Result<void> Write(crypto::ByteView data) override { return link_->Write(data); }
  void Close() override { link_->Close(); }
  void SetDeadline(ssh::Deadline deadline) override { link_->SetDeadline(deadline); }

 private:
  std::shared_ptr<CutLink> link_;
};

// What one run handed to its caller.
struct Delivered {
  std::mutex mu;
  std::string out;
  std::string err;
  std::vector<protocol::Result> results;
  std::vector<protocol::LocalJobInfo> tracked;
  // Runs after each stdout frame with the stdout delivered so far (outside the lock).
  std::function<void(const std::string&)> on_stdout;

  controller::JobOutput Output() {
    controller::JobOutput output;
    output.frame = [this](std::uint8_t kind, crypto::ByteView data) -> Result<void> {
      std::string so_far;
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard<std::mutex> lock(mu);
        (kind == protocol::kFrameStdout ? out : err) += crypto::AsText(data);
        so_far = out;
        hook = on_stdout;
      }
      if (hook && kind == protocol::kFrameStdout) hook(so_far);
      return Ok();
    };
    output.result = [this](const protocol::Result& result) -> Result<void> {
      std::lock_guard<std::mutex> lock(mu);
      results.push_back(result);
      return Ok();
    };
    output.tracked = [this](const protocol::LocalJobInfo& info) -> Result<void> {
      std::lock_guard<std::mutex> lock(mu);
      tracked.push_back(info);
      return Ok();
    };
    return output;
  }
  // The record the run archived (the first job information names it).
  std::uint64_t RecordID() {
    std::lock_guard<std::mutex> lock(mu);
    return tracked.empty() ? 0 : tracked.front().record_id;
  }
  std::string RequestID() {
    std::lock_guard<std::mutex> lock(mu);
    return tracked.empty() ? std::string() : tracked.front().request_id;
  }
};

// The text a controller returns when the result of job `request_id` did not arrive.
inline std::string ResultUnknownText(const std::string& request_id) {
  return "未收到远端结果，任务可能已执行。重新连接原设备后可查询任务 " + request_id +
         "，再决定是否重试。";
}
// The start of the message the controller archives in that case.
inline constexpr std::string_view kResultUnknownRecorded =
    "未收到远端结果，任务可能已执行。重新连接原设备后可查询结果。\n原因：";

inline protocol::Job ShellJob(std::string text, std::int64_t timeout = 60) {
  return protocol::Job{
      .kind = std::string(protocol::kKindRun), .text = std::move(text), .timeout = timeout};
}

// Session options without keepalive probes: the tests break sessions themselves.
inline controller::ConnectOptions NoKeepalive() {
  controller::ConnectOptions options;
  options.session.keepalive_period = 0ns;
  return options;
}

// A host (the real shell runner, permission "all") and a controller device, each with its
// own directory, key and archive. Links are served by the host in tasks of their own.
class FaultFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("tovix-e2e-fault-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(root_);
    host_device_ = Device::Create(root_ / "host");
    controller_device_ = Device::Create(root_ / "controller");
    Result<std::unique_ptr<host::Host>> host =
        host::Host::New(host_device_.key, host::ProcessRunner(), host_device_.log, {},
                        host::HostOptions{.name = "受控端", .home = host_device_.dir.string()});
    ASSERT_TRUE(host) << host.error().text();
    host_ = std::move(*host);
    ASSERT_TRUE(host_->ConfigurePermission(host::kModeAll, "", nullptr));
    auto serving = WithCancel(Background());
    serving_ = serving.context;
    stop_serving_ = serving.cancel;
  }

  void TearDown() override {
    for (const Served& served : served_) served.link->Cut();
    stop_serving_();
    for (Served& served : served_) served.thread.join();
    served_.clear();
    host_.reset();
    host_device_.log = activity::Log();
    controller_device_.log = activity::Log();
    std::filesystem::remove_all(root_);
  }

  struct Served {
    std::shared_ptr<CutLink> link;
    std::shared_ptr<Signal> ended;  // closed when the host's serve returned
    std::thread thread;
  };

  // A new generation of the host (fresh pairing code) and a link that it serves. Returns
  // the pairing code.
  std::string OpenHost() {
    generation_ = host_->Open();
    return host_->Snapshot().code;
  }
  Served& ServeLink() {
    auto pair = ssh::StreamPair();
    EXPECT_TRUE(pair);
    std::shared_ptr<ssh::Stream> host_end = std::move(pair->first);
    std::shared_ptr<ssh::Stream> controller_end = std::move(pair->second);
    auto ended = std::make_shared<Signal>();
    std::thread thread([this, host_end, ended, generation = generation_] {
      host_->Serve(serving_, generation, host_end);
      ended->close();
    });
    served_.push_back(
        Served{std::make_shared<CutLink>(controller_end, host_end), ended, std::move(thread)});
    return served_.back();
  }

  // A dial function that serves one new link and hands out its controller end; `served`
  // receives the link.
  controller::DialFunc DialLink(Served** served) {
    return [this, served](std::chrono::nanoseconds) -> Result<std::unique_ptr<ssh::Stream>> {
      Served& link = ServeLink();
      *served = &link;
      return std::unique_ptr<ssh::Stream>(std::make_unique<CutStream>(link.link));
    };
  }

  controller::LocalIdentity ControllerIdentity() const {
    return controller::LocalIdentity{.key = controller_device_.KeyBytes(), .name = "控制端"};
  }

  // Pairs the controller with the host over a new link.
  struct Connected {
    std::shared_ptr<controller::Session> session;
    Served* served = nullptr;
  };
  Connected Connect(const controller::ConnectOptions& options = NoKeepalive()) {
    Connected connected;
    const std::string code = OpenHost();
    Result<std::shared_ptr<controller::Session>> session =
        controller::connect(Background(), host_->ID(), code, DialLink(&connected.served), {},
                            ControllerIdentity(), options);
    EXPECT_TRUE(session) << (session ? "" : session.error().text());
    if (session) connected.session = *session;
    return connected;
  }

  static inline int counter_ = 0;
  std::filesystem::path root_;
  Device host_device_;
  Device controller_device_;
  std::unique_ptr<host::Host> host_;
  std::uint64_t generation_ = 0;
  Context serving_;
  CancelFunc stop_serving_;
  // A list: references stay valid while more links are served.
  std::list<Served> served_;
};

}  // namespace tovix::e2e::testing
