#include "base/encoding.h"

#include <array>

namespace tovix {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHexDigits = "0123456789abcdef";

constexpr std::uint8_t kInvalid = 0xff;

// Maps each byte to its value in `alphabet`, or kInvalid.
constexpr std::array<std::uint8_t, 256> ReverseTable(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kBase32Values = ReverseTable(kBase32Alphabet);
constexpr auto kBase64Values = ReverseTable(kBase64Alphabet);
constexpr auto kBase64UrlValues = ReverseTable(kBase64UrlAlphabet);
constexpr auto kHexValues = ReverseTable("0123456789abcdefABCDEF");

// Hex table above maps 'A'..'F' to 16..21; fold them onto 10..15.
std::uint8_t HexValue(char c) {
  const std::uint8_t v = kHexValues[static_cast<unsigned char>(c)];
  return v == kInvalid ? kInvalid : static_cast<std::uint8_t>(v < 16 ? v : v - 6);
}

// Packs `bits_per_char`-bit groups into bytes. `text` holds only alphabet characters
// (no padding); its length has already been checked to leave fewer than 8 spare bits.
// Fails on a character outside the alphabet or on non-zero spare bits.
Result<Bytes> UnpackBits(std::string_view text, const std::array<std::uint8_t, 256>& values,
                         unsigned bits_per_char, std::string_view name) {
  Bytes out;
  out.reserve(text.size() / 8 * bits_per_char + (text.size() % 8) * bits_per_char / 8);
  std::uint32_t buffer = 0;
  unsigned bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t v = values[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) {
      return Errorf("invalid %s character at offset %d", name, i);
    }
    buffer = (buffer << bits_per_char) | v;
    bits += bits_per_char;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  if (buffer != 0) return Errorf("non-zero trailing bits in %s", name);
  return out;
}

// Writes `data` as `bits_per_char`-bit groups, the last group zero-filled on the right.
std::string PackBits(ByteView data, std::string_view alphabet, unsigned bits_per_char) {
  std::string out;
  out.reserve((data.size() * 8 + bits_per_char - 1) / bits_per_char);
  std::uint32_t buffer = 0;
  unsigned bits = 0;
  const std::uint32_t mask = (1u << bits_per_char) - 1;
  for (std::uint8_t byte : data) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= bits_per_char) {
      bits -= bits_per_char;
      out.push_back(alphabet[(buffer >> bits) & mask]);
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(alphabet[(buffer << (bits_per_char - bits)) & mask]);
  return out;
}

}  // namespace

std::string Base32Encode(ByteView data) {
  return PackBits(data, kBase32Alphabet, 5);
}

Result<Bytes> Base32Decode(std::string_view text) {
  // 1, 3 or 6 characters past a full group can never come out of an encoder.
  const std::size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return Errorf("invalid base32 length %d", text.size());
  return UnpackBits(text, kBase32Values, 5, "base32");
}

std::string Base64Encode(ByteView data) {
  std::string out = PackBits(data, kBase64Alphabet, 6);
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Errorf("invalid base64 length %d", text.size());
  // Padding: at most two "=", only at the very end. Any other "=" fails as a character
  // outside the alphabet below.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  return UnpackBits(text.substr(0, text.size() - padding), kBase64Values, 6, "base64");
}

std::string Base64UrlEncode(ByteView data) {
  return PackBits(data, kBase64UrlAlphabet, 6);
}

Result<Bytes> Base64UrlDecode(std::string_view text) {
  if (text.size() % 4 == 1) return Errorf("invalid base64url length %d", text.size());
  return UnpackBits(text, kBase64UrlValues, 6, "base64url");
}

std::string HexEncode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t byte : data) {
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0f]);
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Errorf("odd hex length %d", text.size());
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::uint8_t high = HexValue(text[i]);
    const std::uint8_t low = HexValue(text[i + 1]);
    if (high == kInvalid || low == kInvalid) {
      return Errorf("invalid hex character at offset %d", high == kInvalid ? i : i + 1);
    }
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace tovix
