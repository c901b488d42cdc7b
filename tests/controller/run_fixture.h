// Controller sessions over socket pairs to a real host, with an archive on each side.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity/log.h"
#include "activity/records.h"
#include "base/json.h"
#include "base/signal.h"
#include "controller/session.h"
#include "host/host_fixture.h"
#include "protocol/frame.h"
#include "protocol/info.h"
#include "protocol/local.h"
#include "protocol/result.h"
#include "ssh/client.h"

namespace tovix::controller::testing {

using namespace std::chrono_literals;
using host::testing::FakeRunner;
using host::testing::RunJob;

// What one run handed to its caller.
struct Collected {
  std::mutex mu;
  std::string out;
  std::string err;
  std::vector<protocol::Result> results;
  std::vector<protocol::LocalJobInfo> tracked;
  int waiting = 0;
  int approved = 0;
  Signal approved_seen;  // closed by the first approval notice
  std::vector<std::optional<std::chrono::system_clock::time_point>> deadlines;
  // Run inside the frame callback after the data was taken (e.g. to cut the stream).
  std::function<void()> on_frame;
  // Failures the callbacks report when set.
  std::optional<Error> fail_frame, fail_result, fail_tracked;

  JobOutput Output() {
    JobOutput output;
    output.frame = [this](std::uint8_t kind, crypto::ByteView data) -> Result<void> {
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> lock(mu);
        (kind == protocol::kFrameStdout ? out : err) += crypto::AsText(data);
        if (fail_frame) return *fail_frame;
        hook = on_frame;
      }
      if (hook) hook();
      return Ok();
    };
    output.result = [this](const protocol::Result& result) -> Result<void> {
      std::lock_guard<std::mutex> lock(mu);
      results.push_back(result);
      if (fail_result) return *fail_result;
      return Ok();
    };
    output.tracked = [this](const protocol::LocalJobInfo& info) -> Result<void> {
      std::lock_guard<std::mutex> lock(mu);
      tracked.push_back(info);
      if (fail_tracked) return *fail_tracked;
      return Ok();
    };
    output.waiting = [this]() -> Result<void> {
      std::lock_guard<std::mutex> lock(mu);
      ++waiting;
      return Ok();
    };
    output.approved = [this] {
      std::lock_guard<std::mutex> lock(mu);
      ++approved;
      approved_seen.close();
    };
    output.setDeadline =
        [this](std::optional<std::chrono::system_clock::time_point> deadline) -> Result<void> {
      std::lock_guard<std::mutex> lock(mu);
      deadlines.push_back(deadline);
      return Ok();
    };
    return output;
  }
};

// A stream whose reads deliver at most `rate` bytes per second: a partner on a slow link.
class ThrottledStream final : public ssh::Stream {
 public:
  ThrottledStream(std::shared_ptr<ssh::Stream> inner, double rate)
      : inner_(std::move(inner)), rate_(rate), start_(std::chrono::steady_clock::now()) {}
  Result<std::size_t> Read(crypto::MutableByteView out) override {
    // Wait until the bytes read so far are due, then read at most 16 KiB.
    const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(read_ / rate_));
    std::this_thread::sleep_until(due);
    Result<std::size_t> got = inner_->Read(out.first(std::min<std::size_t>(out.size(), 16384)));
    if (got) read_ += static_cast<double>(*got);
    return got;
  }
  Result<void> Write(crypto::ByteView data) override { return inner_->Write(data); }
  void Close() override { inner_->Close(); }
  void SetDeadline(ssh::Deadline deadline) override { inner_->SetDeadline(deadline); }

 private:
  std::shared_ptr<ssh::Stream> inner_;
  const double rate_;
  const std::chrono::steady_clock::time_point start_;
  double read_ = 0;  // only the transport's reader thread reads
};

// Session options without keepalive probes: tests end sessions themselves.
inline Session::Options NoKeepalive() {
  Session::Options options;
  options.keepalive_period = 0ns;
  return options;
}

class RunFixture : public host::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    Result<activity::Log> log = activity::Log::Open((root_ / "controller").string());
    ASSERT_TRUE(log) << log.error().text();
    ctl_log_ = *log;
  }

  void TearDown() override {
    for (auto& session : sessions_) session->Close();
    sessions_.clear();
    ctl_log_ = activity::Log();
    HostFixture::TearDown();
  }

  // Pairs with the host and wraps the connection in a Session. `adjust` may change the
  // Info the session is built from (what the partner claims about itself).
  std::shared_ptr<Session> MakeSession(const std::function<void(protocol::Info&)>& adjust = {},
                                       Session::Options options = NoKeepalive(),
                                       double read_rate = 0) {
    std::shared_ptr<ssh::Stream> stream = Serve();
    if (read_rate > 0) stream = std::make_shared<ThrottledStream>(stream, read_rate);
    stream->SetDeadline(std::chrono::steady_clock::now() + 10s);
    Result<std::shared_ptr<ssh::Connection>> conn =
        ssh::ClientHandshake(stream, PairingConfig(host_->Snapshot().code));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().text());
    if (!conn) return nullptr;
    Result<ssh::GlobalReply> reply = (*conn)->SendRequest(protocol::kRequestInfo, true);
    stream->SetDeadline(ssh::kNoDeadline);
    EXPECT_TRUE(reply && reply->ok);
    if (!reply || !reply->ok) return nullptr;
    Result<protocol::Info> info = DecodeJson<protocol::Info>(crypto::AsText(reply->payload));
    EXPECT_TRUE(info);
    if (!info) return nullptr;
    if (adjust) adjust(*info);
    std::shared_ptr<Session> session =
        Session::Start(*conn, stream, *info, host_->ID(), std::move(options));
    sessions_.push_back(session);
    return session;
  }

  std::vector<StoredRecord> ControllerRecords() { return RecordsIn(root_ / "controller"); }
  std::vector<StoredRecord> HostRecords() { return RecordsIn(root_ / "records"); }

  // The job the host's runner was given last.
  std::optional<protocol::Job> RunnerJob() {
    std::lock_guard<std::mutex> lock(seen_mu_);
    return seen_job_;
  }
  // A runner behaviour that remembers the job and then does `then`.
  FakeRunner::Func Remembering(FakeRunner::Func then) {
    return [this, then](const Context& ctx, const protocol::Job& job, protocol::Writer& out,
                        protocol::Writer& err) {
      {
        std::lock_guard<std::mutex> lock(seen_mu_);
        seen_job_ = job;
      }
      return then(ctx, job, out, err);
    };
  }

  activity::Log ctl_log_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::mutex seen_mu_;
  std::optional<protocol::Job> seen_job_;
};

}  // namespace tovix::controller::testing
