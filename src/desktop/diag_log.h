// The diagnostic log of the App's own lifecycle: one JSON object per line in
// <data directory>/logs/tovix.log, rotated to tovix.log.1 before a record would take the
// file past its limit (2 MiB for the device). Records carry device IDs cut to 8
// characters and never a pairing code, a key or a request secret: callers pass only the
// attributes of the event table, and the logger cuts every ID attribute itself.
//
// Threads: any. The writer's mutex serialises writes and rotation, so each record is
// written whole and rotation happens between records. Logging never fails its caller: a
// log file that cannot be opened or written drops records.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace tovix::desktop {

inline constexpr std::int64_t kDiagLogLimit = 2097152;
inline constexpr std::string_view kLogsDir = "logs";
inline constexpr std::string_view kLogFile = "tovix.log";

// A file that is renamed to path + ".1" (replacing the previous one) and started afresh
// before a write would take it past `maxBytes`. A record larger than the limit is still
// written whole into an empty file.
class RotatingLogWriter {
 public:
  // Creates the folder (0700) and opens the file for appending (0600). A limit of 0 or less
  // means 2 MiB.
  static Result<std::unique_ptr<RotatingLogWriter>> Open(std::string path, std::int64_t limit);
  ~RotatingLogWriter();
  RotatingLogWriter(const RotatingLogWriter&) = delete;
  RotatingLogWriter& operator=(const RotatingLogWriter&) = delete;

  Result<std::size_t> Write(std::string_view bytes);
  // Later writes fail with "file already closed".
  Result<void> Close();

 private:
  RotatingLogWriter(std::string path, std::int64_t limit, int fd, std::int64_t size)
      : path_(std::move(path)), max_bytes_(limit), fd_(fd), size_(size) {}
  Result<void> rotateLocked();

  std::mutex mu_;
  const std::string path_;
  const std::int64_t max_bytes_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

enum class DiagLevel { kInfo, kWarn, kError };

// One attribute: a text, a boolean or a number.
struct DiagAttr {
  enum class Type { kText, kBool, kNumber };
  DiagAttr(std::string_view k, std::string_view v) : key(k), type(Type::kText), text(v) {}
  DiagAttr(std::string_view k, const char* v) : key(k), type(Type::kText), text(v) {}
  DiagAttr(std::string_view k, const std::string& v) : key(k), type(Type::kText), text(v) {}
  DiagAttr(std::string_view k, bool v) : key(k), type(Type::kBool), flag(v) {}
  DiagAttr(std::string_view k, std::int64_t v) : key(k), type(Type::kNumber), number(v) {}
  DiagAttr(std::string_view k, int v) : key(k), type(Type::kNumber), number(v) {}

  std::string key;
  Type type;
  std::string text;
  bool flag = false;
  std::int64_t number = 0;
};

class DiagLogger {
 public:
  // Never fails: without a file the logger drops records. `now` (tests) defaults to the
  // system clock.
  static std::shared_ptr<DiagLogger> Open(const std::string& data_dir,
                                          std::int64_t limit = kDiagLogLimit,
                                          std::function<TimePoint()> now = {});

  void Info(std::string_view event, std::initializer_list<DiagAttr> attrs = {}) {
    Log(DiagLevel::kInfo, event, attrs);
  }
  void Warn(std::string_view event, std::initializer_list<DiagAttr> attrs = {}) {
    Log(DiagLevel::kWarn, event, attrs);
  }
  void Error(std::string_view event, std::initializer_list<DiagAttr> attrs = {}) {
    Log(DiagLevel::kError, event, attrs);
  }
  void Log(DiagLevel level, std::string_view event, std::span<const DiagAttr> attrs);
  void Close();

  const std::string& path() const { return path_; }
  // True when records reach a file.
  bool writing() const { return writer_ != nullptr; }

  // One record line (with its LF), as Log writes it.
  static std::string FormatRecord(TimePoint time, DiagLevel level, std::string_view event,
                                  std::span<const DiagAttr> attrs);

 private:
  DiagLogger() = default;
  std::string path_;
  std::unique_ptr<RotatingLogWriter> writer_;
  std::function<TimePoint()> now_;
};

// The first 8 characters of a device ID (all of it when shorter).
std::string shortID(std::string_view id);
// The protocol code carried by `error`'s chain, or "".
std::string errCodeAttr(const tovix::Error& error);

}  // namespace tovix::desktop
