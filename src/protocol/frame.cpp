/*
 * Encodes and decodes the frames that carry job output and results. The writers take their header
 * from frameHeader, which refuses an unusable size before a byte goes out; they differ in how many
 * Write calls a frame costs and in whose buffer holds the header. On the way in, ReadFrame and
 * ReadLocalFrame share ReadFrameOf and differ only in whether kind 4 is accepted.
 */
#include "protocol/frame.h"

#include <algorithm>
#include <array>

namespace tovix::protocol {
namespace {

constexpr std::string_view kBadFrame = "无效的远端输出帧";

// Reads the header, checks it, then reads exactly the announced data. After a refused header its
// five bytes are consumed but its data is not, so the reader no longer stands at the start of a
// frame and cannot be used for the next one.
tovix::Result<Frame> ReadFrameOf(Reader& reader, bool local) {
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  if (tovix::Result<void> read = ReadFull(reader, header); !read) return std::move(read).error();
  const std::uint8_t kind = header[0];
  // Widening each byte before the shift keeps a top byte of 0x80 or more out of the sign bit of an
  // int. Bytes 00 00 80 00 give 32,768, the largest length accepted.
  const std::uint32_t length = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                               (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]};
  const bool kind_ok =
      (kind >= kFrameStdout && kind <= kFrameResult) || (local && kind == kFrameLocalJobInfo);
  // Must come before the buffer is allocated: the length is the sender's claim and could otherwise
  // ask for almost 4 GiB.
  if (!kind_ok || length == 0 || length > kMaxFrameData) return Error(std::string(kBadFrame));
  Frame frame{.kind = kind, .data = crypto::Bytes(length)};
  if (tovix::Result<void> read = ReadFull(reader, frame.data); !read) {
    return std::move(read).error();
  }
  return frame;
}

using FrameHeader = std::array<std::uint8_t, kFrameHeaderSize>;

// The header of a frame of `size` data bytes, or the refusal of a size no reader accepts.
tovix::Result<FrameHeader> frameHeader(std::uint8_t kind, std::size_t size) {
  if (size == 0 || size > kMaxFrameData) {
    return Errorf("frame data of %d bytes is outside 1 to %d", size, kMaxFrameData);
  }
  // The range check above makes this narrowing lossless. With kind 1 and 300 data bytes (0x12C)
  // the header is 01 00 00 01 2C.
  const auto length = static_cast<std::uint32_t>(size);
  return FrameHeader{kind, static_cast<std::uint8_t>(length >> 24),
                     static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                     static_cast<std::uint8_t>(length)};
}

}  // namespace

tovix::Result<void> Frame::Write(Writer& writer) const {
  return WriteFrame(writer, kind, data);
}

tovix::Result<void> WriteFrame(Writer& writer, std::uint8_t kind, crypto::ByteView data) {
  tovix::Result<FrameHeader> header = frameHeader(kind, data.size());
  if (!header) return std::move(header).error();
  // If the second write fails, the header may already be out, so the stream cannot carry another
  // frame after an error.
  if (tovix::Result<void> written = WriteOnce(writer, *header); !written) return written;
  return WriteOnce(writer, data);
}

tovix::Result<void> WriteFrameInPlace(Writer& writer, std::uint8_t kind,
                                      std::span<std::uint8_t> frame) {
  // The min keeps the subtraction from wrapping: a span of 3 bytes counts as 0 data bytes and is
  // refused, so the copy below has room for the whole header.
  tovix::Result<FrameHeader> header =
      frameHeader(kind, frame.size() - std::min(frame.size(), kFrameHeaderSize));
  if (!header) return std::move(header).error();
  std::copy(header->begin(), header->end(), frame.begin());
  return WriteOnce(writer, frame);
}

tovix::Result<void> WriteFrameCopied(Writer& writer, std::uint8_t kind, crypto::ByteView data,
                                     crypto::Bytes& scratch) {
  tovix::Result<FrameHeader> header = frameHeader(kind, data.size());
  if (!header) return std::move(header).error();
  // Replaces what the last call left but keeps the capacity, so repeated calls rarely allocate.
  // `data` must not point into `scratch`, which is overwritten here before `data` is read.
  scratch.assign(header->begin(), header->end());
  scratch.insert(scratch.end(), data.begin(), data.end());
  return WriteOnce(writer, scratch);
}

tovix::Result<void> WriteOutputFrames(Writer& writer, std::uint8_t kind, crypto::ByteView data) {
  // 70,000 bytes go out as frames of 32,768, 32,768 and 4,464. An error stops the loop with the
  // earlier frames already written.
  while (!data.empty()) {
    const std::size_t chunk = std::min(data.size(), kMaxFrameData);
    if (tovix::Result<void> written = WriteFrame(writer, kind, data.first(chunk)); !written) {
      return written;
    }
    data = data.subspan(chunk);
  }
  return Ok();
}

// The JSON is not split as output is: a result that encodes to more than 32,768 bytes is refused
// by WriteFrame.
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
