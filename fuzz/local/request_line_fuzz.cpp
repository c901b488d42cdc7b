// The request line of the local control socket: reading it from a stream that delivers
// the input in pieces, then decoding and classifying it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "local/request.h"

namespace {

// Hands out the input in pieces whose sizes come from the input's first byte.
class Pieces : public tovix::protocol::Reader {
 public:
  Pieces(const std::uint8_t* data, std::size_t size, std::size_t step)
      : data_(data), size_(size), step_(step) {}
  tovix::Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    if (offset_ == size_) return tovix::EofError();
    const std::size_t n = std::min({out.size(), size_ - offset_, step_});
    std::copy_n(data_ + offset_, n, out.begin());
    offset_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t step_;
  std::size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Pieces reader(data + 1, size - 1, std::size_t{data[0]} * 37 + 1);
  auto line = tovix::local::ReadRequestLine(reader, 4096);
  if (line) {
    if (line->text.find('\n') != std::string::npos) __builtin_trap();
    const auto parsed = tovix::local::ParseRequest(line->text);
    if (parsed.klass != tovix::local::RequestClass::kInvalid &&
        tovix::local::Classify(parsed.request) != parsed.klass) {
      __builtin_trap();
    }
  }
  return 0;
}
