// What every end-to-end test needs: a device's key and archive in a directory of its own,
// the archived records as they lie on disk, the frames a job run writes to its caller, and
// a bounded wait on a status snapshot.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity/log.h"
#include "activity/records.h"
#include "base/context.h"
#include "base/json.h"
#include "crypto/ed25519.h"
#include "protocol/frame.h"
#include "protocol/local.h"
#include "protocol/result.h"
#include "protocol/stream.h"

namespace tovix::e2e::testing {

using namespace std::chrono_literals;

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One archived record as it lies on disk.
struct StoredRecord {
  std::filesystem::path dir;
  activity::Meta meta;
  std::optional<activity::RecordOutcome> outcome;  // absent: never finished
  std::string stdout_log;
  std::string stderr_log;
};

// Every record under an archive root, in no particular order.
inline std::vector<StoredRecord> RecordsIn(const std::filesystem::path& root) {
  std::vector<StoredRecord> records;
  if (!std::filesystem::exists(root)) return records;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (!std::filesystem::exists(entry.path() / activity::kJobFile)) continue;
    StoredRecord record;
    record.dir = entry.path();
    Result<activity::Meta> meta =
        DecodeJson<activity::Meta>(ReadFile(entry.path() / activity::kJobFile));
    EXPECT_TRUE(meta) << entry.path();
    if (meta) record.meta = *meta;
    if (std::filesystem::exists(entry.path() / activity::kResultFile)) {
      Result<activity::RecordOutcome> outcome =
          DecodeJson<activity::RecordOutcome>(ReadFile(entry.path() / activity::kResultFile));
      EXPECT_TRUE(outcome) << entry.path();
      if (outcome) record.outcome = *outcome;
    }
    record.stdout_log = ReadFile(entry.path() / activity::kStdoutFile);
    record.stderr_log = ReadFile(entry.path() / activity::kStderrFile);
    records.push_back(std::move(record));
  }
  return records;
}

// The records of one request ID.
inline std::vector<StoredRecord> RecordsOf(const std::filesystem::path& root,
                                           const std::string& request_id) {
  std::vector<StoredRecord> found;
  for (StoredRecord& record : RecordsIn(root)) {
    if (record.meta.job.request_id == request_id) found.push_back(std::move(record));
  }
  return found;
}

// One device's data: its key and its archive in a directory of its own.
struct Device {
  std::filesystem::path dir;
  crypto::Ed25519PrivateKey key{};
  activity::Log log;

  static Device Create(const std::filesystem::path& dir) {
    Device device;
    device.dir = dir;
    std::filesystem::create_directories(dir);
    device.key = crypto::Ed25519Generate();
    Result<activity::Log> log = activity::Log::Open(device.Records().string());
    EXPECT_TRUE(log) << (log ? "" : log.error().text());
    if (log) device.log = *log;
    return device;
  }
  std::filesystem::path Records() const { return dir / "records"; }
  crypto::Bytes KeyBytes() const { return crypto::Bytes(key.begin(), key.end()); }
  // The records that have ended.
  std::vector<StoredRecord> Finished() const {
    std::vector<StoredRecord> records = RecordsIn(Records());
    std::erase_if(records, [](const StoredRecord& record) { return !record.outcome; });
    return records;
  }
};

// Collects what a job run writes to its caller in the local frame encoding and splits it
// into stdout, stderr, the local job information and the result.
class FrameCollector final : public protocol::Writer {
 public:
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::lock_guard<std::mutex> lock(mu_);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return data.size();
  }

  struct Parsed {
    std::string out;
    std::string err;
    std::vector<protocol::LocalJobInfo> infos;
    std::optional<protocol::Result> result;
  };
  Parsed Parse() {
    std::lock_guard<std::mutex> lock(mu_);
    Parsed parsed;
    BytesReader reader(bytes_);
    for (;;) {
      Result<protocol::Frame> frame = protocol::ReadLocalFrame(reader);
      if (!frame) break;
      const std::string data(frame->data.begin(), frame->data.end());
      EXPECT_FALSE(parsed.result) << "a frame after the result";
      if (frame->kind == protocol::kFrameStdout) parsed.out += data;
      if (frame->kind == protocol::kFrameStderr) parsed.err += data;
      if (frame->kind == protocol::kFrameLocalJobInfo) {
        Result<protocol::LocalJobInfo> info = DecodeJson<protocol::LocalJobInfo>(data);
        EXPECT_TRUE(info) << data;
        if (info) parsed.infos.push_back(*info);
      }
      if (frame->kind == protocol::kFrameResult) {
        Result<protocol::Result> result = DecodeJson<protocol::Result>(data);
        EXPECT_TRUE(result) << data;
        if (result) parsed.result = *result;
      }
    }
    EXPECT_EQ(reader.left(), 0u) << "trailing bytes that are no frame";
    return parsed;
  }

 private:
  class BytesReader final : public protocol::Reader {
   public:
    explicit BytesReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    Result<std::size_t> Read(std::span<std::uint8_t> out) override {
      if (at_ == bytes_.size()) return EofError();
      const std::size_t n = std::min(out.size(), bytes_.size() - at_);
      std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
      at_ += n;
      return n;
    }
    std::size_t left() const { return bytes_.size() - at_; }

   private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t at_ = 0;
  };

  std::mutex mu_;
  std::vector<std::uint8_t> bytes_;
};

// Waits on `source`'s change signal (its Version and WaitChange: a host, a connection
// manager, an archive) until `predicate` holds, at most `limit`.
template <typename Source, typename Predicate>
bool WaitFor(const Source& source, Predicate predicate, std::chrono::milliseconds limit = 20000ms) {
  CancelableContext bound = WithTimeout(Background(), limit);
  for (;;) {
    const std::uint64_t seen = source.Version();
    if (predicate()) {
      bound.cancel();
      return true;
    }
    if (bound.context.is_done()) return false;
    (void)source.WaitChange(bound.context, seen);
  }
}

// Polls until `predicate` holds, at most `limit`: for what has no change signal to wait
// on (processes, terminal text, files written by another program).
template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds limit = 20000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return predicate();
}

}  // namespace tovix::e2e::testing
