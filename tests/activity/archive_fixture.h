// A temporary archive for the activity tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "activity/log.h"

namespace tovix::activity::testing {

// A file that cannot be opened gives an empty string, just like an empty file; use exists() where
// a test must tell the two apart.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// lstat does not follow links, so a dangling symbolic link still counts as existing.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline protocol::Job runJob(std::string text = "echo hi") {
  protocol::Job job;
  job.kind = "run";
  job.text = std::move(text);
  job.timeout = 60;
  return job;
}

inline protocol::Frame frame(std::uint8_t kind, std::string_view data) {
  const crypto::ByteView bytes = crypto::AsBytes(data);
  return protocol::Frame{.kind = kind, .data = crypto::Bytes(bytes.begin(), bytes.end())};
}

inline protocol::Result result(std::uint32_t code, std::string error = "",
                               std::string reason = "") {
  protocol::Result r;
  r.code = code;
  r.error = std::move(error);
  r.reason = std::move(reason);
  return r;
}

// A request ID made of one repeated hex digit.
inline std::string requestId(char digit) {
  return std::string(64, digit);
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a mutable array and is copied
    // only after the call.
    char pattern[] = "/tmp/tovix-activity-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    root_ = base_ + "/records";
    Reopen();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  // The space probe reads free_ at each call, so a test can change the free space of an open log.
  // free_ is declared before log_ and so outlives it.
  void Reopen() {
    Result<Log> opened =
        Log::Open(root_, [this]() -> Result<std::uint64_t> { return free_.load(); });
    ASSERT_TRUE(opened) << opened.error().text();
    log_ = *opened;
  }

  // Uses EXPECT because ASSERT cannot leave a function that returns a value; after a failure the
  // caller gets an empty Record.
  Record Begin(protocol::Job job = runJob(), std::string_view direction = kIncoming,
               bool waiting = false, std::optional<RequestProof> proof = std::nullopt) {
    Result<Record> r =
        log_.BeginTracked(direction, "peer", "/home/u", job, waiting, std::move(proof));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Record();
  }

  std::string Path(std::uint64_t id, const char* name = nullptr) const {
    std::string p = root_ + "/" + std::to_string(id);
    if (name != nullptr) p += std::string("/") + name;
    return p;
  }

  std::string base_;
  std::string root_;
  // 1 TiB, ample space unless a test lowers it; atomic because a waiting thread may probe while
  // the test stores a new value.
  std::atomic<std::uint64_t> free_{std::uint64_t{1} << 40};
  Log log_;
};

}  // namespace tovix::activity::testing
