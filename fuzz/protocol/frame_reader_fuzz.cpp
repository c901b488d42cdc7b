// Reads frames from arbitrary bytes until the stream fails, through both readers and with
// reads of every size the input chooses.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/frame.h"

namespace {

class FuzzReader : public tovix::protocol::Reader {
 public:
  FuzzReader(const std::uint8_t* data, std::size_t size, std::size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}

  tovix::Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    // End of input is reported only once nothing is left, so the last bytes are handed out before
    // the stream fails.
    if (position_ == size_) return tovix::EofError();
    // At most chunk_ bytes go out per call, so one frame can arrive split over several reads. With
    // room for 8, chunk_ 4 and 10 bytes left, this gives 4.
    const std::size_t n = std::min({out.size(), chunk_, size_ - position_});
    std::copy_n(data_ + position_, n, out.begin());
    position_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t chunk_;
  std::size_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool local = (data[0] & 0x80) != 0;
  // The low seven bits give 1 to 128 bytes per read, never 0. A first byte of 0x85 means local
  // frames in reads of at most 6.
  const std::size_t chunk = (data[0] & 0x7F) + 1;
  FuzzReader reader(data + 1, size - 1, chunk);
  while (true) {
    tovix::Result<tovix::protocol::Frame> frame =
        local ? tovix::protocol::ReadLocalFrame(reader) : tovix::protocol::ReadFrame(reader);
    if (!frame) break;
    const std::size_t length = frame->data.size();
    if (length == 0 || length > tovix::protocol::kMaxFrameData) std::abort();
    // Kind 0 must not come out of either reader; kind 4 may come only from the local one.
    if (frame->kind == 0 || frame->kind > (local ? 4 : 3)) std::abort();
  }
  return 0;
}
