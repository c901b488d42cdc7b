#include "protocol/frame.h"

#include <algorithm>
#include <array>

namespace tovix::protocol {
namespace {

constexpr std::string_view kBadFrame = "无效的远端输出帧";

tovix::Result<Frame> ReadFrameOf(Reader& reader, bool local) {
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  if (tovix::Result<void> read = ReadFull(reader, header); !read) return std::move(read).error();
  const std::uint8_t kind = header[0];
  const std::uint32_t length = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                               (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]};
  const bool kind_ok =
      (kind >= kFrameStdout && kind <= kFrameResult) || (local && kind == kFrameLocalJobInfo);
  if (!kind_ok || length == 0 || length > kMaxFrameData) return Error(std::string(kBadFrame));
  Frame frame{.kind = kind, .data = crypto::Bytes(length)};
  if (tovix::Result<void> read = ReadFull(reader, frame.data); !read) {
    return std::move(read).error();
  }
  return frame;
}

}  // namespace

tovix::Result<void> Frame::Write(Writer& writer) const {
  return WriteFrame(writer, kind, data);
}

tovix::Result<void> WriteFrame(Writer& writer, std::uint8_t kind, crypto::ByteView data) {
  if (data.empty() || data.size() > kMaxFrameData) {
    return Errorf("frame data of %d bytes is outside 1 to %d", data.size(), kMaxFrameData);
  }
  const auto length = static_cast<std::uint32_t>(data.size());
  const std::array<std::uint8_t, kFrameHeaderSize> header = {
      kind, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  if (tovix::Result<void> written = WriteOnce(writer, header); !written) return written;
  return WriteOnce(writer, data);
}

tovix::Result<void> WriteFrameInPlace(Writer& writer, std::uint8_t kind,
                                      std::span<std::uint8_t> frame) {
  if (frame.size() <= kFrameHeaderSize || frame.size() > kFrameHeaderSize + kMaxFrameData) {
    return Errorf("frame data of %d bytes is outside 1 to %d",
                  frame.size() - std::min(frame.size(), kFrameHeaderSize), kMaxFrameData);
  }
  const auto length = static_cast<std::uint32_t>(frame.size() - kFrameHeaderSize);
  frame[0] = kind;
  frame[1] = static_cast<std::uint8_t>(length >> 24);
  frame[2] = static_cast<std::uint8_t>(length >> 16);
  frame[3] = static_cast<std::uint8_t>(length >> 8);
  frame[4] = static_cast<std::uint8_t>(length);
  return WriteOnce(writer, frame);
}

tovix::Result<void> WriteOutputFrames(Writer& writer, std::uint8_t kind, crypto::ByteView data) {
  while (!data.empty()) {
    const std::size_t chunk = std::min(data.size(), kMaxFrameData);
    if (tovix::Result<void> written = WriteFrame(writer, kind, data.first(chunk)); !written) {
      return written;
    }
    data = data.subspan(chunk);
  }
  return Ok();
}

tovix::Result<void> WriteResult(Writer& writer, const Result& result) {
  const std::string json = EncodeJson(result);
  return WriteFrame(writer, kFrameResult, crypto::AsBytes(json));
}

tovix::Result<Frame> ReadFrame(Reader& reader) {
  return ReadFrameOf(reader, false);
}

tovix::Result<Frame> ReadLocalFrame(Reader& reader) {
  return ReadFrameOf(reader, true);
}

}  // namespace tovix::protocol
