// Reading a record's output logs back: opening them inside the record directory only,
// and sending a range of them as frames.
#include <algorithm>
#include <array>
#include <span>

#include "activity/log_internal.h"

namespace tovix::activity {

namespace {
constexpr std::string_view kUnreadable = "操作输出文件不可读取";
// Output goes out in frames of this much data: with its header a frame fills one SSH data
// packet (32 KiB), so the channel carries each frame in one packet, not two.
constexpr std::size_t kFrameChunk = 32768 - protocol::kFrameHeaderSize;
constexpr std::size_t kFrameSlot = protocol::kFrameHeaderSize + kFrameChunk;
// Frames read from an output file with one system call.
constexpr std::size_t kFramesPerRead = 8;
}  // namespace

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
  // Frames are read straight into their place behind room for their headers, so that
  // each goes out with one write.
  if (buffer.size() < kFramesPerRead * kFrameSlot) buffer.resize(kFramesPerRead * kFrameSlot);
  while (position.stdout_bytes != target.stdout_bytes ||
         position.stderr_bytes != target.stderr_bytes) {
    for (const Stream& s : streams) {
      if (std::optional<Error> err = cancel.err()) return *err;
      if (*s.at == s.end) continue;
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>(kFramesPerRead * kFrameChunk, s.end - *s.at));
      std::array<std::span<char>, kFramesPerRead> parts;
      std::size_t count = 0;
      for (std::size_t done = 0; done < n; done += parts[count++].size()) {
        parts[count] = std::span<char>(buffer.data() + count * kFrameSlot + protocol::kFrameHeaderSize,
                                       std::min(kFrameChunk, n - done));
      }
      if (Result<void> got = readPartsAt(s.fd, std::span(parts.data(), count), *s.at); !got) {
        return got;
      }
      for (std::size_t i = 0; i < count; ++i) {
        auto* frame = reinterpret_cast<std::uint8_t*>(buffer.data() + i * kFrameSlot);
        const std::span<std::uint8_t> whole(frame, protocol::kFrameHeaderSize + parts[i].size());
        if (Result<void> w = protocol::WriteFrameInPlace(writer, s.kind, whole); !w) return w;
        *s.at += static_cast<std::int64_t>(parts[i].size());
      }
    }
  }
  return Ok();
}

}  // namespace tovix::activity
