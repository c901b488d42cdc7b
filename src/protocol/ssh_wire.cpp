/*
 * Writes and reads byte strings with a four-byte big-endian length in front; the reader keeps a
 * view of the unread rest.
 */
#include "protocol/ssh_wire.h"

namespace tovix::protocol {

void AppendSshString(crypto::Bytes& out, crypto::ByteView data) {
  const auto length = static_cast<std::uint32_t>(data.size());
  out.push_back(static_cast<std::uint8_t>(length >> 24));
  out.push_back(static_cast<std::uint8_t>(length >> 16));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), data.begin(), data.end());
}

void AppendSshString(crypto::Bytes& out, std::string_view text) {
  AppendSshString(out, crypto::AsBytes(text));
}

std::optional<crypto::ByteView> SshWireReader::ReadString() {
  if (rest_.size() < 4) return std::nullopt;
  const std::uint32_t length = (std::uint32_t{rest_[0]} << 24) | (std::uint32_t{rest_[1]} << 16) |
                               (std::uint32_t{rest_[2]} << 8) | std::uint32_t{rest_[3]};
  // The check above keeps this subtraction from wrapping. On failure rest_ stays where it was, so
  // AtEnd remains false if bytes are left.
  if (length > rest_.size() - 4) return std::nullopt;
  // The result is a view into the buffer given to the constructor, which must outlive it.
  const crypto::ByteView value = rest_.subspan(4, length);
  rest_ = rest_.subspan(4 + length);
  return value;
}

}  // namespace tovix::protocol
