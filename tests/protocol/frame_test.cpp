/*
 * Exercises the framing of remote output: a five-byte header with kind and length, followed by the
 * data. Frames are written into a MemoryStream and mostly read back from the same object, which
 * also counts writes, tracks the read position and simulates short or failing writes. The tests
 * fix the limits on both sides: a frame carries between 1 and kMaxFrameData bytes, and a bad
 * header is refused before its data is touched.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/memory_stream.h"

namespace tovix::protocol {
namespace {

using testing::MemoryStream;

// The length goes out in big-endian order after the kind byte, so Header(2, 5) is 2, 0, 0, 0, 5.
std::vector<std::uint8_t> Header(std::uint8_t kind, std::uint32_t length) {
  return {kind, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FrameTest, WritesHeaderAndDataWithOneCallEach) {
  MemoryStream stream;
  const std::string text = "hello";
  ASSERT_TRUE(WriteFrame(stream, kFrameStderr, crypto::AsBytes(text)));
  EXPECT_EQ(stream.writes(), 2);
  EXPECT_EQ(stream.data(), Concat(Header(2, 5), {'h', 'e', 'l', 'l', 'o'}));

  tovix::Result<Frame> frame = ReadFrame(stream);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, kFrameStderr);
  EXPECT_EQ(crypto::AsText(frame->data), "hello");
  // The one frame has been consumed, so the next read meets the end of the stream exactly at a
  // frame boundary.
  EXPECT_TRUE(HasKind(ReadFrame(stream).error(), ErrorKind::kEof));
}

TEST(FrameTest, FrameInPlaceGoesOutInOneWrite) {
  MemoryStream stream;
  // The first five bytes are room for the header and are overwritten in the caller's buffer; the
  // nines must not reach the stream.
  std::vector<std::uint8_t> frame = Concat({9, 9, 9, 9, 9}, {'h', 'i'});
  ASSERT_TRUE(WriteFrameInPlace(stream, kFrameStdout, frame));
  EXPECT_EQ(stream.writes(), 1);
  EXPECT_EQ(stream.data(), Concat(Header(1, 2), {'h', 'i'}));
  std::vector<std::uint8_t> largest(kFrameHeaderSize + kMaxFrameData, 'x');
  ASSERT_TRUE(WriteFrameInPlace(stream, kFrameStdout, largest));
  // The refused sizes are a buffer with no room for a header, one with a header but no data, and
  // one a single byte over the limit.
  for (std::size_t size : {std::size_t{0}, kFrameHeaderSize, kFrameHeaderSize + kMaxFrameData + 1}) {
    std::vector<std::uint8_t> bad(size, 'x');
    EXPECT_FALSE(WriteFrameInPlace(stream, kFrameStdout, bad)) << size;
  }
  // Only the two accepted frames were written; the refused buffers caused no write.
  EXPECT_EQ(stream.writes(), 2);
}

TEST(FrameTest, WriteFailures) {
  MemoryStream short_writer;
  // Three accepted bytes cannot hold even the five-byte header, and the writer must report that
  // instead of going on with a broken stream.
  short_writer.set_accept(3);
  EXPECT_EQ(WriteFrame(short_writer, 1, crypto::AsBytes("x")).error().text(), "short write");

  MemoryStream failing;
  failing.set_fail_writes(SystemError(EPIPE, "write"));
  EXPECT_EQ(ErrnoOf(WriteFrame(failing, 1, crypto::AsBytes("x")).error()), EPIPE);

  MemoryStream untouched;
  // Empty and oversized data are refused before the header is sent, since a header without its
  // data would put the reader out of step.
  EXPECT_FALSE(WriteFrame(untouched, 1, {}));
  const std::vector<std::uint8_t> big(kMaxFrameData + 1, 'x');
  EXPECT_FALSE(WriteFrame(untouched, 1, big));
  EXPECT_EQ(untouched.writes(), 0);
}

TEST(FrameTest, OutputIsSplitIntoFullFrames) {
  MemoryStream stream;
  const std::vector<std::uint8_t> output(2 * kMaxFrameData + 1, 'o');
  ASSERT_TRUE(WriteOutputFrames(stream, kFrameStdout, output));
  ASSERT_TRUE(WriteOutputFrames(stream, kFrameStdout, {}));
  std::vector<std::size_t> sizes;
  while (true) {
    tovix::Result<Frame> frame = ReadFrame(stream);
    if (!frame) break;
    sizes.push_back(frame->data.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kMaxFrameData, kMaxFrameData, 1}));
}

TEST(FrameTest, ResultFrameCarriesJson) {
  MemoryStream stream;
  const Result result{.code = 77, .error = "远端拒绝", .reason = "denied"};
  ASSERT_TRUE(WriteResult(stream, result));
  tovix::Result<Frame> frame = ReadFrame(stream);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, kFrameResult);
  EXPECT_EQ(crypto::AsText(frame->data), R"({"code":77,"error":"远端拒绝","reason":"denied"})");
}

TEST(FrameTest, ReaderRefusesBadHeadersWithoutReadingFurther) {
  struct Case {
    std::vector<std::uint8_t> header;
    bool partner_ok;
    bool local_ok;
  };
  // Kinds 1 to 3 are valid for both readers, while kind 4 is accepted only by ReadLocalFrame.
  // Kinds 0 and 5 fail for both, as do lengths outside 1 to kMaxFrameData.
  const Case cases[] = {
      {Header(1, 1), true, true},
      {Header(3, kMaxFrameData), true, true},
      {Header(4, 1), false, true},
      {Header(0, 1), false, false},
      {Header(5, 1), false, false},
      {Header(1, 0), false, false},
      {Header(1, kMaxFrameData + 1), false, false},
      {Header(2, 0xFFFFFFFF), false, false},
  };
  for (const Case& c : cases) {
    const std::uint32_t length = (std::uint32_t{c.header[1]} << 24) |
                                 (std::uint32_t{c.header[2]} << 16) |
                                 (std::uint32_t{c.header[3]} << 8) | c.header[4];
    // The cap keeps the 0xFFFFFFFF case from building 4 GiB of data. It must stay at or above
    // kMaxFrameData, or the largest valid frame would be cut short.
    const std::vector<std::uint8_t> data =
        Concat(c.header, std::vector<std::uint8_t>(std::min(length, 40000u), 'd'));
    for (const bool local : {false, true}) {
      MemoryStream stream(data);
      tovix::Result<Frame> frame = local ? ReadLocalFrame(stream) : ReadFrame(stream);
      const bool want = local ? c.local_ok : c.partner_ok;
      EXPECT_EQ(frame.has_value(), want) << int(c.header[0]) << " " << length << " " << local;
      if (!want) {
        EXPECT_EQ(frame.error().text(), "无效的远端输出帧");
        // Data is available behind the header, so a position of exactly kFrameHeaderSize shows
        // that the reader stopped on the header alone.
        EXPECT_EQ(stream.position(), kFrameHeaderSize);
      }
    }
  }
}

TEST(FrameTest, ShortStreams) {
  // End of stream before a header: EOF. Inside the header or data: unexpected EOF.
  MemoryStream empty;
  EXPECT_EQ(ReadFrame(empty).error().text(), "EOF");
  MemoryStream half_header({1, 0, 0});
  EXPECT_EQ(ReadFrame(half_header).error().text(), "unexpected EOF");
  MemoryStream half_data(Concat(Header(1, 4), {'a', 'b'}));
  EXPECT_EQ(ReadFrame(half_data).error().text(), "unexpected EOF");
  // A reader that hands out one byte at a time still yields whole frames.
  MemoryStream trickle(Concat(Header(2, 3), {'x', 'y', 'z'}), 1);
  tovix::Result<Frame> frame = ReadFrame(trickle);
  ASSERT_TRUE(frame);
  EXPECT_EQ(crypto::AsText(frame->data), "xyz");
}

// Reports success with zero bytes, which is neither progress nor an end of stream. ReadFrame must
// give up on it, or it would loop forever.
class EmptyReader : public Reader {
 public:
  tovix::Result<std::size_t> Read(std::span<std::uint8_t>) override { return std::size_t{0}; }
};

TEST(FrameTest, ReaderWithoutProgressFails) {
  EmptyReader reader;
  EXPECT_FALSE(ReadFrame(reader));
}

}  // namespace
}  // namespace tovix::protocol
