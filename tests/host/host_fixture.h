// A host served over socket pairs and driven by our SSH client as a test controller.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activity/log.h"
#include "activity/records.h"
#include "base/context.h"
#include "base/json.h"
#include "base/signal.h"
#include "crypto/ed25519.h"
#include "host/host.h"
#include "protocol/frame.h"
#include "protocol/identity.h"
#include "protocol/job.h"
#include "protocol/result.h"
#include "ssh/channel.h"
#include "ssh/client.h"
#include "ssh/stream_posix.h"

namespace tovix::host::testing {

using namespace std::chrono_literals;

// A runner whose behaviour each test sets; by default it prints "out:" and the job's text.
class FakeRunner final : public Runner {
 public:
  using Func = std::function<protocol::Result(const Context&, const protocol::Job&,
                                              protocol::Writer&, protocol::Writer&)>;
  protocol::Result Run(const Context& ctx, const protocol::Job& job, protocol::Writer& out,
                       protocol::Writer& err) override {
    calls.fetch_add(1);
    // The behaviour is copied under the lock and called after releasing it. One that blocks for a
    // long time then holds up neither Set nor other jobs.
    Func func;
    {
      std::lock_guard<std::mutex> lock(mu);
      func = behaviour;
    }
    if (func) return func(ctx, job, out, err);
    const std::string text = "out:" + job.text;
    (void)out.Write(crypto::AsBytes(text));
    return protocol::Result{};
  }
  void Set(Func func) {
    std::lock_guard<std::mutex> lock(mu);
    behaviour = std::move(func);
  }
  // Atomic because jobs may run on the host's threads while the test reads the count.
  std::atomic<int> calls{0};

 private:
  std::mutex mu;
  Func behaviour;
};

// Reads channel data for the frame reader.
class ChannelReader final : public protocol::Reader {
 public:
  explicit ChannelReader(std::shared_ptr<ssh::Channel> channel) : channel_(std::move(channel)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override { return channel_->Read(out); }

 private:
  std::shared_ptr<ssh::Channel> channel_;
};

// What the controller received on one job channel.
struct JobReply {
  std::string out;
  std::string err;
  std::vector<std::uint8_t> kinds;  // frame kinds in arrival order
  // Stays empty when no result frame came or when its JSON did not decode. In the second case
  // read_error is empty as well, which tells the two apart.
  std::optional<protocol::Result> result;
  std::optional<Error> read_error;
};

// Collects output until the result frame, which ends the reply, or until reading fails. Output
// received before a failure is kept, and anything sent after the result frame stays unread in the
// channel.
inline JobReply ReadJobReply(const std::shared_ptr<ssh::Channel>& channel) {
  JobReply reply;
  ChannelReader reader(channel);
  for (;;) {
    Result<protocol::Frame> frame = protocol::ReadFrame(reader);
    if (!frame) {
      reply.read_error = frame.error();
      return reply;
    }
    reply.kinds.push_back(frame->kind);
    const std::string data(crypto::AsText(frame->data));
    if (frame->kind == protocol::kFrameStdout) reply.out += data;
    if (frame->kind == protocol::kFrameStderr) reply.err += data;
    if (frame->kind == protocol::kFrameResult) {
      Result<protocol::Result> result = DecodeJson<protocol::Result>(data);
      if (result) reply.result = *result;
      return reply;
    }
  }
}

inline protocol::Job RunJob(std::string text, std::int64_t timeout = 30) {
  return protocol::Job{
      .kind = std::string(protocol::kKindRun), .text = std::move(text), .timeout = timeout};
}

// Owns one host, its archive in a temporary directory and the threads that serve its connections.
// A test usually connects with Pair or Connect, opens channels, and waits on the host's status.
// The threads use the host directly, so each path that replaces or destroys it goes through
// StopServing first.
class HostFixture : public ::testing::Test {
 public:
  // The outcome is empty while a record has no result.json, that is, while its job has not been
  // recorded as finished.
  struct StoredRecord {
    activity::Meta meta;
    std::optional<activity::RecordOutcome> outcome;
  };

 protected:
  void SetUp() override {
    // The process id separates test programs running at the same time, and the counter separates
    // the tests within one program.
    root_ = std::filesystem::temp_directory_path() /
            ("tovix-host-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // Made once per test and reused by MakeHost, so a host rebuilt by Reconfigure keeps its
    // identity.
    host_key_ = crypto::Ed25519Generate();
    runner_ = std::make_shared<FakeRunner>();
    options_ = HostOptions{};
    options_.name = "测试主机";
    options_.home = "/home/tester";
    options_.handshake_timeout = 5s;
    MakeHost(true);
  }

  // The order matters: the serving threads end before the host they use, and host and log let go
  // of the archive before its directory is deleted.
  void TearDown() override {
    StopServing();
    host_.reset();
    log_ = activity::Log();
    std::filesystem::remove_all(root_);
  }

  // Replaces the host; `archive` false gives a host without archive.
  void MakeHost(bool archive) {
    // SetUp gets here before any listener exists, so StopServing must cope with a default
    // stop_listener_ and an empty list of threads.
    StopServing();
    if (archive) {
      // The archive asks this callback for the free disk space instead of the real disk, so a test
      // can imitate a full one by storing a small number in free_space_.
      Result<activity::Log> log = activity::Log::Open((root_ / "records").string(), [this] {
        return Result<std::uint64_t>(free_space_.load());
      });
      ASSERT_TRUE(log) << log.error().text();
      log_ = *log;
    } else {
      log_ = activity::Log();
    }
    host_.reset();
    Result<std::unique_ptr<Host>> host = Host::New(host_key_, runner_, log_, {}, options_);
    ASSERT_TRUE(host);
    host_ = std::move(*host);
    generation_ = host_->Open();
    // The previous context was canceled by StopServing and cannot be used again, so each new host
    // gets a fresh one.
    auto listener = WithCancel(Background());
    listener_ = listener.context;
    stop_listener_ = listener.cancel;
  }

  // Replaces the host (with the archive) by one made with changed options.
  void Reconfigure(const std::function<void(HostOptions&)>& change) {
    // The change is made to the stored options and therefore also applies to hosts made later in
    // the same test.
    change(options_);
    MakeHost(true);
  }

  void StopServing() {
    // Cancel first, then join, or the join could wait for a connection that nobody closes. The
    // list is cleared because a thread can be joined only once.
    stop_listener_();
    for (auto& thread : serving_) thread.join();
    serving_.clear();
  }

  // Serves a new stream pair; the client's end is returned.
  std::shared_ptr<ssh::Stream> Serve(std::shared_ptr<std::atomic<int>> admitted = nullptr,
                                     std::shared_ptr<Signal> ended = nullptr) {
    auto pair = ssh::StreamPair();
    EXPECT_TRUE(pair);
    std::shared_ptr<ssh::Stream> server = std::move(pair->first);
    std::shared_ptr<ssh::Stream> client = std::move(pair->second);
    // Copied now, so that a later SetMode cannot change the generation under which this connection
    // is served.
    const std::uint64_t generation = generation_;
    serving_.emplace_back([this, server, generation, admitted, ended] {
      const bool result = host_->Serve(listener_, generation, server);
      // Written only when Serve has returned, so until then admitted keeps the value the test gave
      // it. It is set before ended closes, so a test that waits for ended reads the final answer.
      if (admitted) admitted->store(result ? 1 : 0);
      if (ended) ended->close();
    });
    return client;
  }

  ssh::ClientConfig PairingConfig(std::string code, std::string user = "tovix") {
    ssh::ClientConfig config;
    config.user = std::move(user);
    config.password = std::move(code);
    config.host_key_callback = [](const ssh::PublicKey&) { return Ok(); };
    return config;
  }

  // Access requests identify themselves by key instead of a code, and the device name travels
  // inside the user name.
  ssh::ClientConfig AccessConfig(const crypto::Ed25519PrivateKey& key, std::string name) {
    ssh::ClientConfig config;
    config.user = protocol::AccessUsername(name);
    config.key = key;
    config.host_key_callback = [](const ssh::PublicKey&) { return Ok(); };
    return config;
  }

  Result<std::shared_ptr<ssh::Connection>> Connect(
      ssh::ClientConfig config, std::shared_ptr<std::atomic<int>> admitted = nullptr,
      std::shared_ptr<Signal> ended = nullptr) {
    std::shared_ptr<ssh::Stream> stream = Serve(admitted, ended);
    // A stuck handshake fails after 10 seconds instead of hanging the test. This is longer than
    // the host's own limit of 5 seconds, so the host gives up first. The deadline is removed
    // afterwards because it would also cut off the established connection.
    stream->SetDeadline(std::chrono::steady_clock::now() + 10s);
    Result<std::shared_ptr<ssh::Connection>> conn = ssh::ClientHandshake(stream, std::move(config));
    stream->SetDeadline(ssh::kNoDeadline);
    return conn;
  }

  // Logs in with the current pairing code.
  std::shared_ptr<ssh::Connection> Pair() {
    Result<std::shared_ptr<ssh::Connection>> conn = Connect(PairingConfig(host_->Snapshot().code));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().text());
    // A failed login is reported here but does not stop the calling test, which has to check for
    // null.
    return conn ? *conn : nullptr;
  }

  Result<std::shared_ptr<ssh::Channel>> OpenJob(ssh::Connection& conn, const protocol::Job& job) {
    const std::string json = EncodeJson(job);
    return conn.OpenChannel(protocol::kChannelJob, crypto::AsBytes(json));
  }

  // Waits (bounded) until `predicate` holds on the host's status, looking again at every
  // change the host announces.
  bool WaitStatus(const std::function<bool(const host::Status&)>& predicate,
                  std::chrono::milliseconds limit = 5000ms) {
    auto [wait_ctx, end_wait] = WithTimeout(Background(), limit);
    for (;;) {
      // The version is taken before the snapshot, so a change that happens in between ends the
      // next wait at once. If WaitChange returns the same version, the limit has passed, and one
      // last look decides the result.
      const std::uint64_t seen = host_->Version();
      if (predicate(host_->Snapshot())) {
        end_wait();
        return true;
      }
      if (host_->WaitChange(wait_ctx, seen) == seen) break;
    }
    end_wait();
    return predicate(host_->Snapshot());
  }

  // Waits for the first approval and answers it.
  std::optional<Approval> DecideNext(bool approve) {
    // The predicate also stores the approval it saw, so the answer goes to exactly the request
    // that ended the wait. With no request inside the limit the function returns nothing and
    // decides nothing.
    std::optional<Approval> approval;
    if (!WaitStatus([&](const host::Status& s) {
          approval = s.approval;
          return s.approval.has_value();
        })) {
      return std::nullopt;
    }
    EXPECT_TRUE(host_->Decide(approval->id, approve));
    return approval;
  }

  // The result.json of the only finished record.
  std::string OnlyRecordResult() {
    // Gives an empty text if no record is finished. With several finished records the last one
    // visited would win, and the directory order is unspecified, so callers need exactly one.
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "records")) {
      const auto file = entry.path() / "result.json";
      if (!std::filesystem::exists(file)) continue;
      std::ifstream in(file);
      found.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return found;
  }

  // Every record under an archive root, as stored.
  static std::vector<StoredRecord> RecordsIn(const std::filesystem::path& root) {
    std::vector<StoredRecord> records;
    auto read = [](const std::filesystem::path& file) {
      std::ifstream in(file);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      // Folders without job.json are not records and are skipped. One whose JSON does not decode
      // fails the test but is still listed, so the number of records stays right.
      if (!std::filesystem::exists(entry.path() / "job.json")) continue;
      StoredRecord record;
      Result<activity::Meta> meta = DecodeJson<activity::Meta>(read(entry.path() / "job.json"));
      EXPECT_TRUE(meta);
      if (meta) record.meta = *meta;
      if (std::filesystem::exists(entry.path() / "result.json")) {
        Result<activity::RecordOutcome> outcome =
            DecodeJson<activity::RecordOutcome>(read(entry.path() / "result.json"));
        EXPECT_TRUE(outcome);
        if (outcome) record.outcome = *outcome;
      }
      records.push_back(std::move(record));
    }
    // The order follows the directory listing, which is unspecified, so tests should not rely on
    // positions when there are several records.
    return records;
  }
  // Every record of the host's archive.
  std::vector<StoredRecord> Records() { return RecordsIn(root_ / "records"); }

  // Switches the permission (incoming access is turned off and on again around it).
  void SetMode(std::string_view mode, std::string_view dir = {},
               std::shared_ptr<workspace::Scope> scope = nullptr) {
    // The new opening has a new generation, which is stored for later calls of Serve. Connections
    // served before belong to the old one.
    host_->Close();
    ASSERT_TRUE(host_->ConfigurePermission(mode, dir, std::move(scope)));
    generation_ = host_->Open();
  }

  // Counts finished and unfinished records alike, since job.json is enough.
  int RecordCount() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "records")) {
      if (std::filesystem::exists(entry.path() / "job.json")) ++count;
    }
    return count;
  }

  static inline int counter_ = 0;
  std::filesystem::path root_;
  crypto::Ed25519PrivateKey host_key_{};
  std::shared_ptr<FakeRunner> runner_;
  activity::Log log_;
  HostOptions options_;
  std::unique_ptr<Host> host_;
  std::uint64_t generation_ = 0;
  // Starts at 2^40 bytes (1 TiB), so space is no concern unless a test lowers it. The cast comes
  // first because shifting a 32-bit int by 40 is undefined.
  std::atomic<std::uint64_t> free_space_{std::uint64_t{1} << 40};
  Context listener_;
  CancelFunc stop_listener_;
  std::vector<std::thread> serving_;
};

}  // namespace tovix::host::testing
