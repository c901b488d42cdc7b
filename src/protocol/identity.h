// Proofs of identity between devices and towards the relay, and the SSH user name that
// carries a device name in an access request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "crypto/bytes.h"

namespace tovix::protocol {

// A device as partners know it (JSON).
struct DeviceIdentity {
  std::string id{};
  std::string name{};
};
void WriteJson(JsonObjectWriter& out, const DeviceIdentity& value);
void ReadJson(JsonObjectReader& in, DeviceIdentity& value);

inline constexpr std::string_view kControllerIdentityDomain = "controller-identity-v1@tovix";
inline constexpr std::size_t kMaxControllerIdentityProof = 256;

// The message a controller signs: SSH strings of the domain, the receiver's device ID,
// the SSH session identifier and the controller's name.
crypto::Bytes ControllerIdentityMessage(std::string_view receiver_id, crypto::ByteView session_id,
                                        std::string_view name);

// The proof (SSH strings of name, 32-byte public key, 64-byte signature), or nothing when
// the private key is not 64 bytes, the name is not a valid device name or the session
// identifier is empty.
std::optional<crypto::Bytes> SignControllerIdentity(crypto::ByteView private_key,
                                                    std::string_view receiver_id,
                                                    std::string_view name,
                                                    crypto::ByteView session_id);

struct ControllerIdentity {
  std::string device_id{};
  std::string name{};
};

// Checks a proof made for this receiver and session. Nothing unless the proof is at most
// 256 bytes, decodes exactly, carries a valid name, a 32-byte key and a 64-byte signature
// that verifies over the identity message.
std::optional<ControllerIdentity> VerifyControllerIdentity(crypto::ByteView proof,
                                                           std::string_view receiver_id,
                                                           crypto::ByteView session_id);

inline constexpr std::string_view kRegistrationDomain = "tovix-host-v1";
inline constexpr std::string_view kDialDomain = "tovix-dial-v1";
inline constexpr std::size_t kRelayChallengeSize = 32;

// A host's proof to the relay: its 32-byte public key, then the 64-byte signature of
// "tovix-host-v1", 0, challenge. Nothing when the private key is not a valid 64-byte key.
std::optional<crypto::Bytes> RegistrationProof(crypto::ByteView private_key,
                                               crypto::ByteView challenge);

// A controller's proof to the relay: the 64-byte signature of "tovix-dial-v1", 0, target
// device ID, 0, challenge. Nothing unless the key is 64 bytes and the challenge 32.
std::optional<crypto::Bytes> DialProof(crypto::ByteView private_key, std::string_view target,
                                       crypto::ByteView challenge);

inline constexpr std::size_t kRegistrationProofSize = 96;
inline constexpr std::size_t kDialKeySize = 32;
inline constexpr std::size_t kDialProofSize = 64;

// The messages the two relay proofs sign; the signers above and the checks below build
// them here.
crypto::Bytes RegistrationMessage(crypto::ByteView challenge);
crypto::Bytes DialMessage(std::string_view target, crypto::ByteView challenge);

// The relay's check of a registration proof: the device ID of the key it carries when
// the proof is 96 bytes and its signature verifies over this challenge; else nothing.
std::optional<std::string> VerifyRegistrationProof(crypto::ByteView proof,
                                                   crypto::ByteView challenge);

// The relay's check of a dial proof made with `public_key` (the 32 bytes the controller
// sent first) for `target` and this challenge.
bool VerifyDialProof(crypto::ByteView public_key, std::string_view target,
                     crypto::ByteView challenge, crypto::ByteView proof);

inline constexpr std::string_view kAccessUserPrefix = "tovix-access-v1:";
// 128 bytes in unpadded base64url.
inline constexpr std::size_t kMaxAccessNameEncoded = 171;

// "tovix-access-v1:" followed by the name in unpadded base64url.
std::string AccessUsername(std::string_view name);

struct AccessName {
  std::string name{};  // the decoded text; empty when the user name was not even decodable
  bool ok = false;     // every check passed
};
// Reads the device name back from an access user name (strict base64url, valid name).
AccessName AccessDeviceName(std::string_view user);

}  // namespace tovix::protocol
