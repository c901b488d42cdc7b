/*
 * Decodes and encodes SSH message fields. Fixed-size and length-prefixed reads go through Take,
 * which checks bounds before advancing, and larger fields are built from smaller readers. Failure
 * is a sticky flag, so a whole message can be read before it is tested. Writers append to the
 * caller's vector.
 */
#include "ssh/wire.h"

namespace tovix::ssh {

crypto::ByteView WireReader::Take(std::size_t n) {
  // pos_ stays within the size, so this subtraction cannot wrap. Take(0) succeeds with an empty
  // view, so emptiness alone does not mean failure.
  if (!ok_ || n > data_.size() - pos_) {
    ok_ = false;
    return {};
  }
  crypto::ByteView view = data_.subspan(pos_, n);
  pos_ += n;
  return view;
}

std::uint8_t WireReader::Byte() {
  crypto::ByteView b = Take(1);
  return b.empty() ? 0 : b[0];
}

bool WireReader::Bool() {
  return Byte() != 0;
}

std::uint32_t WireReader::Uint32() {
  crypto::ByteView b = Take(4);
  return b.empty() ? 0 : LoadBe32(b.data());
}

std::uint64_t WireReader::Uint64() {
  // Separate statements fix the order, high word first; operands of one expression could be
  // evaluated either way round.
  std::uint64_t hi = Uint32();
  std::uint64_t lo = Uint32();
  return (hi << 32) | lo;
}

crypto::ByteView WireReader::String() {
  std::uint32_t n = Uint32();
  return Take(n);
}

crypto::ByteView WireReader::Mpint() {
  crypto::ByteView b = String();
  // A set top bit means negative, so 128 must arrive as 00 80, and the view keeps that zero.
  if (!b.empty() && (b[0] & 0x80) != 0) ok_ = false;
  return ok_ ? b : crypto::ByteView{};
}

std::vector<std::string_view> WireReader::NameList() {
  std::string_view text = Text();
  std::vector<std::string_view> names;
  if (!ok_ || text.empty()) return names;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view name =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // Rejects ",a", "a,,b" and "a,": after a trailing comma, start equals the text size and substr
    // gives an empty name.
    if (name.empty()) {
      ok_ = false;
      return {};
    }
    for (char c : name) {
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        ok_ = false;
        return {};
      }
    }
    names.push_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

crypto::ByteView WireReader::Rest() {
  if (!ok_) return {};
  crypto::ByteView rest = data_.subspan(pos_);
  pos_ = data_.size();
  return rest;
}

void WireWriter::Uint32(std::uint32_t value) {
  std::uint8_t b[4];
  StoreBe32(b, value);
  out_.insert(out_.end(), b, b + 4);
}

void WireWriter::Uint64(std::uint64_t value) {
  Uint32(static_cast<std::uint32_t>(value >> 32));
  Uint32(static_cast<std::uint32_t>(value));
}

void WireWriter::String(crypto::ByteView value) {
  Uint32(static_cast<std::uint32_t>(value.size()));
  Raw(value);
}

void WireWriter::Mpint(crypto::ByteView magnitude) {
  std::size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  crypto::ByteView m = magnitude.subspan(skip);
  // 00 00 80 is trimmed to 80, then sent as length 2 with bytes 00 80. Zero is sent as length 0.
  bool pad = !m.empty() && (m[0] & 0x80) != 0;
  Uint32(static_cast<std::uint32_t>(m.size() + (pad ? 1 : 0)));
  if (pad) Byte(0);
  Raw(m);
}

void WireWriter::NameList(const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ',';
    joined += names[i];
  }
  String(std::string_view(joined));
}

}  // namespace tovix::ssh
