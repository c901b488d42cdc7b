// Base32 (RFC 4648 alphabet, no padding), base64 (standard with padding, URL-safe without),
// and hexadecimal: the one implementation of each. Decoders are strict: no white space, no
// padding where none belongs, unused trailing bits must be zero, and every failure is an
// error value. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovix {

// Upper-case RFC 4648 alphabet, no padding.
std::string Base32Encode(std::span<const std::uint8_t> data);
// Accepts the upper-case alphabet only, without padding.
Result<std::vector<std::uint8_t>> Base32Decode(std::string_view text);

// Standard alphabet with "=" padding (JSON byte fields, OpenSSH key lines).
std::string Base64Encode(std::span<const std::uint8_t> data);
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

// URL-safe alphabet ("-", "_"), no padding.
std::string Base64UrlEncode(std::span<const std::uint8_t> data);
Result<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view text);

// Lower-case hex.
std::string HexEncode(std::span<const std::uint8_t> data);
// Accepts upper- and lower-case digits; the length must be even.
Result<std::vector<std::uint8_t>> HexDecode(std::string_view text);

}  // namespace tovix
