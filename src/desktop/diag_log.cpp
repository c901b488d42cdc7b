/*
 * Writes diagnostic events as JSON objects, one per line, to a size-limited file with one older
 * file kept beside it. The logger formats an event, shortens the device IDs in it and passes the
 * finished line to the writer, which rotates under its own lock before a line would exceed the
 * limit. Logging failures do not reach the code that logs: if the file cannot be opened, the
 * logger still exists and drops its events.
 */
#include "desktop/diag_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/atomic_file.h"
#include "base/json.h"

namespace tovix::desktop {
namespace {

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Text under these keys is shortened in the log. An ID logged under a new key appears in full
// until the key is added here.
bool isIDKey(std::string_view key) {
  return key == "device_id" || key == "old_device_id" || key == "new_device_id" ||
         key == "target_id";
}

std::string_view levelName(DiagLevel level) {
  switch (level) {
    case DiagLevel::kWarn:
      return "WARN";
    case DiagLevel::kError:
      return "ERROR";
    case DiagLevel::kInfo:
      break;
  }
  return "INFO";
}

}  // namespace

RotatingLogWriter::~RotatingLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<RotatingLogWriter>> RotatingLogWriter::Open(std::string path,
                                                                   std::int64_t limit) {
  // Zero or a negative limit selects the default.
  if (limit <= 0) limit = kDiagLogLimit;
  if (Result<void> made = MakeDirs(parentOf(path)); !made) return std::move(made).error();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError(errno, "open " + path);
  struct stat info{};
  // The count starts from the size on disk, so lines from earlier runs also count towards the
  // limit.
  if (::fstat(fd, &info) != 0) {
    // Kept because close may overwrite errno.
    const int saved = errno;
    ::close(fd);
    return SystemError(saved, "stat " + path);
  }
  return std::unique_ptr<RotatingLogWriter>(
      new RotatingLogWriter(std::move(path), limit, fd, info.st_size));
}

Result<std::size_t> RotatingLogWriter::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return tovix::Error("write " + path_ + ": file already closed");
  // With a limit of 100, a file of 90 bytes is rotated before a 20-byte record. An empty file is
  // never rotated, so a single record of 150 bytes is written whole.
  if (size_ > 0 && size_ + static_cast<std::int64_t>(bytes.size()) > max_bytes_) {
    if (Result<void> rotated = rotateLocked(); !rotated) return std::move(rotated).error();
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns zero is reported as an I/O error, since repeating it might loop
    // forever. Bytes already written are still counted, which keeps size_ in step with the file.
    if (n <= 0) {
      size_ += static_cast<std::int64_t>(written);
      return SystemError(n < 0 ? errno : EIO, "write " + path_);
    }
    written += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(written);
  return written;
}

Result<void> RotatingLogWriter::rotateLocked() {
  ::fsync(fd_);
  const int closed = ::close(fd_);
  // Cleared before the result is checked, so a descriptor whose close failed is not closed a
  // second time.
  fd_ = -1;
  if (closed != 0) return SystemError(errno, "close " + path_);
  const std::string old = path_ + ".1";
  ::unlink(old.c_str());
  // When the rename fails, the current file is emptied and reused: logging continues within the
  // limit, at the price of the lines it held.
  if (::rename(path_.c_str(), old.c_str()) != 0) {
    const tovix::Error rename_error = SystemError(errno, "rename " + path_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      return Errorf("rotate log: %w (reopen: %v)", rename_error,
                    SystemError(errno, "open " + path_).text());
    }
  } else {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return SystemError(errno, "open " + path_);
  }
  size_ = 0;
  return Ok();
}

// May be called repeatedly. A later Write returns an error instead of using a descriptor number
// that may have been given to another file.
Result<void> RotatingLogWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Ok();
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) return SystemError(errno, "close " + path_);
  return Ok();
}

std::shared_ptr<DiagLogger> DiagLogger::Open(const std::string& data_dir, std::int64_t limit,
                                             std::function<TimePoint()> now) {
  std::shared_ptr<DiagLogger> logger(new DiagLogger());
  logger->path_ = data_dir + "/" + std::string(kLogsDir) + "/" + std::string(kLogFile);
  logger->now_ = std::move(now);
  Result<std::unique_ptr<RotatingLogWriter>> writer =
      RotatingLogWriter::Open(logger->path_, limit);
  // An open failure leaves writer_ null, which Log and Close check, so callers always get a usable
  // logger.
  if (writer) logger->writer_ = std::move(*writer);
  return logger;
}

std::string DiagLogger::FormatRecord(TimePoint time, DiagLevel level, std::string_view event,
                                     std::span<const DiagAttr> attrs) {
  std::string line;
  line.reserve(128);
  line += "{\"time\":";
  AppendJsonString(line, FormatRfc3339(time));
  line += ",\"level\":";
  AppendJsonString(line, levelName(level));
  line += ",\"msg\":";
  AppendJsonString(line, event);
  // Attributes follow the fixed fields in the order given. Text is escaped as a JSON string, while
  // booleans and numbers are written bare.
  for (const DiagAttr& attr : attrs) {
    line += ',';
    AppendJsonString(line, attr.key);
    line += ':';
    switch (attr.type) {
      case DiagAttr::Type::kText:
        AppendJsonString(line, isIDKey(attr.key) ? shortID(attr.text) : attr.text);
        break;
      case DiagAttr::Type::kBool:
        line += attr.flag ? "true" : "false";
        break;
      case DiagAttr::Type::kNumber:
        line += std::to_string(attr.number);
        break;
    }
  }
  line += "}\n";
  return line;
}

void DiagLogger::Log(DiagLevel level, std::string_view event, std::span<const DiagAttr> attrs) {
  if (writer_ == nullptr) return;
  const TimePoint now =
      now_ ? now_()
           : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  (void)writer_->Write(FormatRecord(now, level, event, attrs));
}

void DiagLogger::Close() {
  // The writer object is kept, so an event logged after this gets a write error that Log discards.
  if (writer_ != nullptr) (void)writer_->Close();
}

std::string shortID(std::string_view id) {
  // Cut after 8 code points so that a malformed ID never leaves a broken character.
  std::size_t at = 0;
  // An ID of 8 code points or fewer is returned whole; "123456789" becomes "12345678".
  for (int count = 0; count < 8 && at < id.size(); ++count) {
    // Steps over the first byte, then over the UTF-8 continuation bytes (10xxxxxx) after it, so a
    // three-byte character moves `at` by 3 but counts once.
    ++at;
    while (at < id.size() && (static_cast<unsigned char>(id[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(id.substr(0, at));
}

std::string errCodeAttr(const tovix::Error& error) {
  return std::string(CodeOf(error));
}

}  // namespace tovix::desktop
