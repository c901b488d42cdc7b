// Reading a record's output logs back: opening them inside the record directory only,
// and sending a range of them as frames.
#include <algorithm>

#include "activity/log_internal.h"

namespace tovix::activity {

namespace {
constexpr std::string_view kUnreadable = "操作输出文件不可读取";
}

Result<OutputFiles> openOutputs(const std::string& directory, OutputMode mode) {
  Result<UniqueFd> dir = openDirectory(directory);
  if (!dir) return dir.error();
  const FileAccess access = mode == OutputMode::kRead ? FileAccess::kRead : FileAccess::kAppend;
  OutputFiles files;
  Result<UniqueFd> out =
      openRegularAt(dir->get(), kStdoutFile, access, &files.sizes.stdout_bytes, kUnreadable);
  if (!out) return out.error();
  Result<UniqueFd> err =
      openRegularAt(dir->get(), kStderrFile, access, &files.sizes.stderr_bytes, kUnreadable);
  if (!err) return err.error();
  files.out = std::move(*out);
  files.err = std::move(*err);
  return files;
}

Result<void> send(const Context& cancel, protocol::Writer& writer, const OutputFiles& files,
                  protocol::Offsets& position, protocol::Offsets target, std::string& buffer) {
  if (position.stdout_bytes < 0 || position.stderr_bytes < 0 ||
      target.stdout_bytes < position.stdout_bytes || target.stderr_bytes < position.stderr_bytes) {
    return Error("输出位置与远端记录不符");
  }
  struct Stream {
    std::uint8_t kind;
    int fd;
    std::int64_t* at;
    std::int64_t end;
  };
  const Stream streams[] = {
      {1, files.out.get(), &position.stdout_bytes, target.stdout_bytes},
      {2, files.err.get(), &position.stderr_bytes, target.stderr_bytes},
  };
  if (buffer.empty()) buffer.resize(32768);
  while (position.stdout_bytes != target.stdout_bytes ||
         position.stderr_bytes != target.stderr_bytes) {
    for (const Stream& s : streams) {
      if (std::optional<Error> err = cancel.err()) return *err;
      if (*s.at == s.end) continue;
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), s.end - *s.at));
      Result<std::size_t> got = readAt(s.fd, buffer.data(), n, *s.at);
      if (!got) return got.error();
      if (*got < n) return UnexpectedEofError();
      const crypto::ByteView chunk = crypto::AsBytes(std::string_view(buffer.data(), n));
      if (Result<void> w = protocol::WriteFrame(writer, s.kind, chunk); !w) return w;
      *s.at += static_cast<std::int64_t>(n);
    }
  }
  return Ok();
}

}  // namespace tovix::activity
