// An in-memory stream for protocol tests: reads hand out at most `chunk` bytes per call,
// writes append (or accept fewer bytes, or fail, when told to).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "protocol/stream.h"

namespace tovix::protocol::testing {

// Reads and writes share one vector: Write appends at its end while Read goes on from position_,
// so written bytes come after the constructor's data.
class MemoryStream : public Reader, public Writer {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> data = {}, std::size_t chunk = 1 << 20)
      : data_(std::move(data)), chunk_(chunk) {}

  tovix::Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    ++reads_;
    // This is tested before the sizes, so at the end even an empty out gets EofError. A later
    // Write that appends bytes makes reading possible again.
    if (position_ == data_.size()) return EofError();
    // With 10 bytes, chunk 4 and an 8-byte out, calls return 4, 4 and 2, then EofError.
    const std::size_t n = std::min({out.size(), chunk_, data_.size() - position_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(position_), n, out.begin());
    position_ += n;
    return n;
  }

  tovix::Result<std::size_t> Write(std::span<const std::uint8_t> in) override {
    ++writes_;
    // The call is already counted, nothing is appended, and the stored error stays for later
    // calls.
    if (fail_writes_) return *fail_writes_;
    // The limit applies per call, and a short count is still a success.
    const std::size_t n = std::min(in.size(), accept_);
    data_.insert(data_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  const std::vector<std::uint8_t>& data() const { return data_; }
  std::size_t position() const { return position_; }
  int reads() const { return reads_; }
  int writes() const { return writes_; }
  void set_accept(std::size_t accept) { accept_ = accept; }
  void set_fail_writes(Error error) { fail_writes_ = std::move(error); }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t chunk_;
  std::size_t position_ = 0;
  std::size_t accept_ = SIZE_MAX;
  std::optional<Error> fail_writes_;
  int reads_ = 0;
  int writes_ = 0;
};

}  // namespace tovix::protocol::testing
