// Byte containers shared by the crypto module and its users.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tovix::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view AsText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Compares in time that depends only on the lengths, never on the contents.
bool ConstantTimeEqual(ByteView a, ByteView b);

// Overwrites memory in a way the compiler cannot drop.
void Wipe(MutableByteView bytes);

}  // namespace tovix::crypto
