// Base32 (RFC 4648 alphabet, no padding), base64 (standard with padding, URL-safe without),
// and hexadecimal. Decoders are strict: no white space, no padding where none belongs,
// unused trailing bits must be zero, and every failure is an error value.
#pragma once

#include <string>

#include "base/result.h"
#include "crypto/bytes.h"

namespace tovix::crypto {

// Upper-case RFC 4648 alphabet, no padding.
std::string Base32Encode(ByteView data);
// Accepts the upper-case alphabet only, without padding.
Result<Bytes> Base32Decode(std::string_view text);

// Standard alphabet with "=" padding.
std::string Base64Encode(ByteView data);
Result<Bytes> Base64Decode(std::string_view text);

// URL-safe alphabet ("-", "_"), no padding.
std::string Base64UrlEncode(ByteView data);
Result<Bytes> Base64UrlDecode(std::string_view text);

// Lower-case hex.
std::string HexEncode(ByteView data);
// Accepts upper- and lower-case digits; the length must be even.
Result<Bytes> HexDecode(std::string_view text);

}  // namespace tovix::crypto
