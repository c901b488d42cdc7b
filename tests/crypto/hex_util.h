// Test helpers: byte strings written as hex.
#pragma once

#include <string_view>

#include "crypto/bytes.h"
#include "crypto/encoding.h"

namespace tovix::crypto::testing {

// Decodes a hex literal of the test itself; spaces are allowed for readability.
inline Bytes Hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\n') compact.push_back(c);
  }
  return HexDecode(compact).value();
}

template <std::size_t N>
std::string HexOf(const std::array<std::uint8_t, N>& bytes) {
  return HexEncode(bytes);
}

}  // namespace tovix::crypto::testing
