// Device IDs and device names.
//
// A device ID is "t1-" followed by the lower-case base32 (RFC 4648, no padding) of the
// SHA-256 of the device's Ed25519 public key in SSH wire form: 55 characters in all. A
// device name is 1 to 128 bytes of valid UTF-8, not only white space, without controls,
// format characters or line and paragraph separators.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"

namespace tovix::protocol {

inline constexpr std::string_view kDeviceIDPrefix = "t1-";
inline constexpr std::size_t kDeviceIDLength = 55;
inline constexpr std::size_t kMaxDeviceNameBytes = 128;
inline constexpr std::string_view kSshEd25519 = "ssh-ed25519";

// The SSH public-key blob of an Ed25519 key: string "ssh-ed25519", string key.
crypto::Bytes SshPublicKeyBlob(const crypto::Ed25519PublicKey& key);
// The key of a blob that is exactly string "ssh-ed25519", string of 32 bytes.
std::optional<crypto::Ed25519PublicKey> ParseSshPublicKeyBlob(crypto::ByteView blob);

std::string DeviceID(const crypto::Ed25519PublicKey& key);

// Normalises a typed ID (white space trimmed, lower-cased) and accepts it only in its
// canonical form; otherwise "设备 ID 格式不正确".
tovix::Result<std::string> ParseID(std::string_view text);

bool ValidDeviceName(std::string_view name);

// Checks the host key an SSH server presented (its public-key blob): it must be an
// Ed25519 key whose device ID is the expected one; otherwise "设备 ID 和主机公钥不相符".
using HostKeyCheck = std::function<tovix::Result<void>(crypto::ByteView host_key_blob)>;
HostKeyCheck HostKeyCallback(std::string device_id);

}  // namespace tovix::protocol
