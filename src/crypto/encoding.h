// The text encodings under their crypto names; the implementation is base/encoding.h.
#pragma once

#include "base/encoding.h"
#include "crypto/bytes.h"

namespace tovix::crypto {

using tovix::Base32Decode;
using tovix::Base32Encode;
using tovix::Base64Decode;
using tovix::Base64Encode;
using tovix::Base64UrlDecode;
using tovix::Base64UrlEncode;
using tovix::HexDecode;
using tovix::HexEncode;

}  // namespace tovix::crypto
