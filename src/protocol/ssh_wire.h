// The SSH wire form of strings (RFC 4251): an unsigned 32-bit big-endian length, then the
// bytes. Used for the public-key blob behind device IDs and for the controller identity
// proof and message.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/bytes.h"

namespace tovix::protocol {

void AppendSshString(crypto::Bytes& out, crypto::ByteView data);
void AppendSshString(crypto::Bytes& out, std::string_view text);

// Reads strings one after the other from a buffer; never reads past its end.
class SshWireReader {
 public:
  explicit SshWireReader(crypto::ByteView data) : rest_(data) {}

  // The next string, or nothing when the buffer ends inside its length or bytes.
  std::optional<crypto::ByteView> ReadString();
  bool AtEnd() const { return rest_.empty(); }

 private:
  crypto::ByteView rest_;
};

}  // namespace tovix::protocol
