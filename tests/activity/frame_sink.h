// A protocol::Writer that keeps what was written and splits it into frames.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "protocol/frame.h"

namespace tovix::activity::testing {

class FrameSink final : public protocol::Writer {
 public:
  tovix::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu_);
    bytes_.append(reinterpret_cast<const char*>(data.data()), data.size());
    ++writes_;
    return data.size();
  }
  // How many Write calls there were.
  std::size_t Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

  struct Parsed {
    std::uint8_t kind;
    std::string data;
  };
  std::vector<Parsed> Frames() const {
    std::lock_guard lock(mu_);
    std::vector<Parsed> out;
    std::size_t at = 0;
    while (at + 5 <= bytes_.size()) {
      const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes_[at + i]); };
      const std::size_t n =
          (std::size_t{b(1)} << 24) | (std::size_t{b(2)} << 16) | (std::size_t{b(3)} << 8) | b(4);
      out.push_back({b(0), bytes_.substr(at + 5, n)});
      at += 5 + n;
    }
    return out;
  }
  // The concatenated data of all frames of one kind.
  std::string Stream(std::uint8_t kind) const {
    std::string s;
    for (const Parsed& f : Frames()) {
      if (f.kind == kind) s += f.data;
    }
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::string bytes_;
  std::size_t writes_ = 0;
};

}  // namespace tovix::activity::testing
