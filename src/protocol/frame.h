// Frames: how job output and results travel over a byte stream. A frame is a kind byte, the
// data length as an unsigned 32-bit big-endian number, and 1 to 32,768 data bytes.
#pragma once

#include <cstdint>

#include "crypto/bytes.h"
#include "protocol/result.h"
#include "protocol/stream.h"

namespace tovix::protocol {

inline constexpr std::uint8_t kFrameStdout = 1;
inline constexpr std::uint8_t kFrameStderr = 2;        // also the controller's progress notes
inline constexpr std::uint8_t kFrameResult = 3;        // Result as JSON; always the last frame
inline constexpr std::uint8_t kFrameLocalJobInfo = 4;  // LocalJobInfo; local pipe only
inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kMaxFrameData = 32768;

struct Frame {
  std::uint8_t kind = 0;
  crypto::Bytes data{};

  // WriteFrame of this frame.
  tovix::Result<void> Write(Writer& writer) const;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// Writes the header and then the data, each with one Write call. Data of 0 or more than
// 32,768 bytes is refused without writing (no reader would accept it).
tovix::Result<void> WriteFrame(Writer& writer, std::uint8_t kind, crypto::ByteView data);

// Writes one frame with a single Write call: `frame` holds kFrameHeaderSize bytes of room
// for the header, which is filled in here, followed by 1 to 32,768 data bytes. One write
// lets a channel carry the frame in one packet.
tovix::Result<void> WriteFrameInPlace(Writer& writer, std::uint8_t kind,
                                      std::span<std::uint8_t> frame);

// Writes one frame with a single Write call by copying `data` behind its header in
// `scratch` (working space the caller keeps across calls); sizes as for WriteFrame.
tovix::Result<void> WriteFrameCopied(Writer& writer, std::uint8_t kind, crypto::ByteView data,
                                     crypto::Bytes& scratch);

// Writes output of any length as frames of at most 32,768 bytes; nothing for empty data.
tovix::Result<void> WriteOutputFrames(Writer& writer, std::uint8_t kind, crypto::ByteView data);

// Writes `result` as JSON in one result frame.
tovix::Result<void> WriteResult(Writer& writer, const Result& result);

// Reads one frame of kind 1 to 3 (a partner's channel) or 1 to 4 (the local pipe). A
// header with another kind or a length of 0 or above 32,768 gives "无效的远端输出帧" and
// nothing more is read; a stream that ends gives the reader's error.
tovix::Result<Frame> ReadFrame(Reader& reader);
tovix::Result<Frame> ReadLocalFrame(Reader& reader);

}  // namespace tovix::protocol
