// The SSH wire encoding (RFC 4251 section 5): bounds-checked reading and appending of
// byte, boolean, uint32, uint64, string, mpint and name-list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"

namespace tovix::ssh {

// Reads fields from a byte view. A read past the end, or a malformed field, puts the
// reader into the failed state: every later read returns an empty value and ok() is false.
// Callers read all fields and then check ok() once.
class WireReader {
 public:
  explicit WireReader(crypto::ByteView data) : data_(data) {}

  std::uint8_t Byte();
  // Any non-zero byte is true (RFC 4251).
  bool Bool();
  std::uint32_t Uint32();
  std::uint64_t Uint64();
  // A length-prefixed string; the view points into the input.
  crypto::ByteView String();
  std::string_view Text() { return crypto::AsText(String()); }
  // An mpint; returns its two's-complement bytes as sent. Negative values fail.
  crypto::ByteView Mpint();
  // A comma-separated name-list; empty names and non-ASCII bytes fail.
  std::vector<std::string_view> NameList();
  // The unread remainder, consumed.
  crypto::ByteView Rest();

  bool ok() const { return ok_; }
  bool empty() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  // Marks the reader failed (for checks the caller makes on a field).
  void Fail() { ok_ = false; }

 private:
  crypto::ByteView Take(std::size_t n);
  crypto::ByteView data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Appends fields to a byte vector.
class WireWriter {
 public:
  explicit WireWriter(crypto::Bytes& out) : out_(out) {}

  void Byte(std::uint8_t value) { out_.push_back(value); }
  void Bool(bool value) { out_.push_back(value ? 1 : 0); }
  void Uint32(std::uint32_t value);
  void Uint64(std::uint64_t value);
  void String(crypto::ByteView value);
  void String(std::string_view value) { String(crypto::AsBytes(value)); }
  // An mpint from an unsigned big-endian magnitude (leading zeros dropped, a zero byte
  // added when the top bit is set).
  void Mpint(crypto::ByteView magnitude);
  void NameList(const std::vector<std::string>& names);
  void Raw(crypto::ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

 private:
  crypto::Bytes& out_;
};

// Big-endian helpers for fixed-size fields in packet buffers.
inline std::uint32_t LoadBe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline void StoreBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void StoreBe64(std::uint8_t* p, std::uint64_t v) {
  StoreBe32(p, static_cast<std::uint32_t>(v >> 32));
  StoreBe32(p + 4, static_cast<std::uint32_t>(v));
}

}  // namespace tovix::ssh
