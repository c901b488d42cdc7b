/*
 * Derives a device's ID from its public key and checks typed IDs, host keys and device names. The
 * derivation runs one way: key, SSH blob, SHA-256, base32, prefix. A hash cannot be turned back
 * into a key, so HostKeyCallback derives the ID of the presented key again and compares the
 * strings. ParseID undoes only the text encoding. The functions share no mutable state.
 */
#include "protocol/device_id.h"

#include <algorithm>
#include <cctype>

#include "base/utf8.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "protocol/ssh_wire.h"

namespace tovix::protocol {
namespace {

constexpr std::string_view kBadDeviceID = "设备 ID 格式不正确";
constexpr std::string_view kHostKeyMismatch = "设备 ID 和主机公钥不相符";

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which bytes of non-ASCII text have where char
  // is signed; hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string DeviceIDOfDigest(const crypto::Sha256Digest& digest) {
  // The digest's 256 bits at 5 bits per character need 52 characters; the prefix adds 3, which
  // gives the 55 of kDeviceIDLength.
  return std::string(kDeviceIDPrefix) + AsciiLower(crypto::Base32Encode(digest));
}

}  // namespace

crypto::Bytes SshPublicKeyBlob(const crypto::Ed25519PublicKey& key) {
  crypto::Bytes blob;
  // Two 4-byte lengths, 11 bytes of type name and 32 of key: 51 bytes.
  blob.reserve(4 + kSshEd25519.size() + 4 + key.size());
  AppendSshString(blob, kSshEd25519);
  AppendSshString(blob, crypto::ByteView(key));
  return blob;
}

std::optional<crypto::Ed25519PublicKey> ParseSshPublicKeyBlob(crypto::ByteView blob) {
  SshWireReader reader(blob);
  const std::optional<crypto::ByteView> type = reader.ReadString();
  const std::optional<crypto::ByteView> key = reader.ReadString();
  // Bytes left after the key are refused; otherwise different blobs would yield the same key and
  // ID.
  if (!type || !key || !reader.AtEnd() || crypto::AsText(*type) != kSshEd25519) {
    return std::nullopt;
  }
  crypto::Ed25519PublicKey out{};
  // The size must match before the copy, which would run past the fixed array with a longer key.
  if (key->size() != out.size()) return std::nullopt;
  std::copy(key->begin(), key->end(), out.begin());
  return out;
}

std::string DeviceID(const crypto::Ed25519PublicKey& key) {
  return DeviceIDOfDigest(crypto::Sha256(SshPublicKeyBlob(key)));
}

tovix::Result<std::string> ParseID(std::string_view text) {
  // Only ASCII is lower-cased: any other character makes the ID invalid anyway.
  const std::string id = AsciiLower(TrimSpace(text));
  if (!id.starts_with(kDeviceIDPrefix)) return Error(std::string(kBadDeviceID));
  tovix::Result<crypto::Bytes> digest =
      crypto::Base32Decode(AsciiUpper(std::string_view(id).substr(kDeviceIDPrefix.size())));
  if (!digest || digest->size() != crypto::Sha256Digest().size()) {
    return Error(std::string(kBadDeviceID));
  }
  crypto::Sha256Digest bytes{};
  std::copy(digest->begin(), digest->end(), bytes.begin());
  // The 52 characters carry 260 bits, 4 more than the digest. Encoding again yields zeros there,
  // so an ID whose last character sets a spare bit differs from `id` and is refused, whatever the
  // decoder tolerates.
  if (DeviceIDOfDigest(bytes) != id) return Error(std::string(kBadDeviceID));
  return id;
}

bool ValidDeviceName(std::string_view name) {
  // The limit counts bytes, not characters: 42 Chinese characters of 3 bytes each (126) fit, 43
  // (129) do not.
  if (name.empty() || name.size() > kMaxDeviceNameBytes) return false;
  if (!ValidUtf8(name) || TrimSpace(name).empty()) return false;
  while (!name.empty()) {
    const DecodedRune decoded = DecodeRune(name);
    if (IsControlFormatOrSeparator(decoded.rune)) return false;
    name.remove_prefix(decoded.size);
  }
  return true;
}

HostKeyCheck HostKeyCallback(std::string device_id) {
  // The check owns its copy of the ID and can outlive this call. The comparison is exact, so the
  // ID must be in the form ParseID returns; an upper-case one would match no key.
  return [device_id = std::move(device_id)](crypto::ByteView blob) -> tovix::Result<void> {
    const std::optional<crypto::Ed25519PublicKey> key = ParseSshPublicKeyBlob(blob);
    if (!key || DeviceID(*key) != device_id) return Error(std::string(kHostKeyMismatch));
    return Ok();
  };
}

}  // namespace tovix::protocol
