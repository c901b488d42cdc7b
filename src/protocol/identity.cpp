/*
 * Makes and checks the signatures by which devices prove who they are, to each other and to the
 * relay, and packs a device name into an SSH user name. Each signer and its verifier build the
 * signed message with the same function, so a change to a message changes both sides at once and
 * breaks proofs exchanged with older peers. Every message begins with its own domain text, which
 * keeps a signature made for one purpose from passing for another. The verifiers report the key's
 * owner as a device ID or a plain yes or no; access user names carry no signature at all.
 */
#include "protocol/identity.h"

#include <algorithm>

#include "crypto/ed25519.h"
#include "crypto/encoding.h"
#include "protocol/device_id.h"
#include "protocol/ssh_wire.h"

namespace tovix::protocol {
namespace {

constexpr std::size_t kPrivateKeySize = std::tuple_size_v<crypto::Ed25519PrivateKey>;
constexpr std::size_t kPublicKeySize = std::tuple_size_v<crypto::Ed25519PublicKey>;
constexpr std::size_t kSignatureSize = std::tuple_size_v<crypto::Ed25519Signature>;
// The header states these sizes as plain numbers; the build fails here if they stop matching the
// crypto types (32 + 64 = 96).
static_assert(kRegistrationProofSize == kPublicKeySize + kSignatureSize);
static_assert(kDialKeySize == kPublicKeySize && kDialProofSize == kSignatureSize);

void Append(crypto::Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void Append(crypto::Bytes& out, crypto::ByteView data) {
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

void WriteJson(JsonObjectWriter& out, const DeviceIdentity& value) {
  out.Field("id", value.id);
  out.Field("name", value.name);
}

void ReadJson(JsonObjectReader& in, DeviceIdentity& value) {
  in.Field("id", value.id);
  in.Field("name", value.name);
}

// SSH strings carry their length in front, so bytes cannot move between fields: "ab" then "c"
// differs from "a" then "bc". Receiver and session are signed to tie the proof to one connection
// with one device.
crypto::Bytes ControllerIdentityMessage(std::string_view receiver_id, crypto::ByteView session_id,
                                        std::string_view name) {
  crypto::Bytes message;
  AppendSshString(message, kControllerIdentityDomain);
  AppendSshString(message, receiver_id);
  AppendSshString(message, session_id);
  AppendSshString(message, name);
  return message;
}

std::optional<crypto::Bytes> SignControllerIdentity(crypto::ByteView private_key,
                                                    std::string_view receiver_id,
                                                    std::string_view name,
                                                    crypto::ByteView session_id) {
  if (private_key.size() != kPrivateKeySize || !ValidDeviceName(name) || session_id.empty()) {
    return std::nullopt;
  }
  tovix::Result<crypto::Ed25519Signature> signature =
      crypto::Ed25519Sign(private_key, ControllerIdentityMessage(receiver_id, session_id, name));
  if (!signature) return std::nullopt;
  // The receiver and session are signed but not sent; the verifier puts in its own values.
  crypto::Bytes proof;
  AppendSshString(proof, name);
  // A 64-byte Ed25519 private key ends with its public key, so the last 32 bytes are what the
  // verifier needs.
  AppendSshString(proof, private_key.subspan(kPrivateKeySize - kPublicKeySize));
  AppendSshString(proof, crypto::ByteView(*signature));
  return proof;
}

std::optional<ControllerIdentity> VerifyControllerIdentity(crypto::ByteView proof,
                                                           std::string_view receiver_id,
                                                           crypto::ByteView session_id) {
  // Three 4-byte lengths, the key and the signature take 108 bytes, which leaves 148 of the 256
  // for the name.
  if (proof.size() > kMaxControllerIdentityProof || session_id.empty()) return std::nullopt;
  SshWireReader reader(proof);
  const std::optional<crypto::ByteView> name = reader.ReadString();
  const std::optional<crypto::ByteView> key = reader.ReadString();
  const std::optional<crypto::ByteView> signature = reader.ReadString();
  // AtEnd refuses extra bytes after the signature, so nothing unsigned can ride along.
  if (!name || !key || !signature || !reader.AtEnd()) return std::nullopt;
  const std::string_view name_text = crypto::AsText(*name);
  if (!ValidDeviceName(name_text) || key->size() != kPublicKeySize ||
      signature->size() != kSignatureSize) {
    return std::nullopt;
  }
  // The message is rebuilt from this side's receiver and session, so a proof made for another
  // device or connection fails even though its signature is genuine.
  if (!crypto::Ed25519Verify(*key, ControllerIdentityMessage(receiver_id, session_id, name_text),
                             *signature)) {
    return std::nullopt;
  }
  crypto::Ed25519PublicKey public_key{};
  std::copy(key->begin(), key->end(), public_key.begin());
  // The ID is derived from the key that signed, not read from the proof. It says who the
  // controller is; whether that device may do anything is for the caller to decide.
  return ControllerIdentity{DeviceID(public_key), std::string(name_text)};
}

// Domain, a zero byte, challenge: 13 + 1 + 32 = 46 bytes for a 32-byte challenge.
crypto::Bytes RegistrationMessage(crypto::ByteView challenge) {
  crypto::Bytes message;
  message.reserve(kRegistrationDomain.size() + 1 + challenge.size());
  Append(message, kRegistrationDomain);
  message.push_back(0);
  Append(message, challenge);
  return message;
}

crypto::Bytes DialMessage(std::string_view target, crypto::ByteView challenge) {
  crypto::Bytes message;
  message.reserve(kDialDomain.size() + 1 + target.size() + 1 + challenge.size());
  Append(message, kDialDomain);
  message.push_back(0);
  Append(message, target);
  // Marks where the target ends, given a target without zero bytes. Signing the target keeps a
  // proof for one device from being used to dial another.
  message.push_back(0);
  Append(message, challenge);
  return message;
}

std::optional<crypto::Bytes> RegistrationProof(crypto::ByteView private_key,
                                               crypto::ByteView challenge) {
  if (private_key.size() != kPrivateKeySize) return std::nullopt;
  tovix::Result<crypto::Ed25519Signature> signature =
      crypto::Ed25519Sign(private_key, RegistrationMessage(challenge));
  if (!signature) return std::nullopt;
  crypto::Bytes proof;
  proof.reserve(kRegistrationProofSize);
  // Key first, then signature: VerifyRegistrationProof cuts at this same offset.
  Append(proof, private_key.subspan(kPrivateKeySize - kPublicKeySize));
  Append(proof, crypto::ByteView(*signature));
  return proof;
}

std::optional<crypto::Bytes> DialProof(crypto::ByteView private_key, std::string_view target,
                                       crypto::ByteView challenge) {
  if (private_key.size() != kPrivateKeySize || challenge.size() != kRelayChallengeSize) {
    return std::nullopt;
  }
  tovix::Result<crypto::Ed25519Signature> signature =
      crypto::Ed25519Sign(private_key, DialMessage(target, challenge));
  if (!signature) return std::nullopt;
  // The signature alone, because the relay already has the controller's public key when it checks
  // this.
  return crypto::Bytes(signature->begin(), signature->end());
}

std::optional<std::string> VerifyRegistrationProof(crypto::ByteView proof,
                                                   crypto::ByteView challenge) {
  // The exact size makes both cuts below fall inside the proof and leaves 64 bytes for the
  // signature.
  if (proof.size() != kRegistrationProofSize) return std::nullopt;
  const crypto::ByteView key = proof.first(kPublicKeySize);
  if (!crypto::Ed25519Verify(key, RegistrationMessage(challenge), proof.subspan(kPublicKeySize))) {
    return std::nullopt;
  }
  crypto::Ed25519PublicKey public_key{};
  std::copy(key.begin(), key.end(), public_key.begin());
  return DeviceID(public_key);
}

bool VerifyDialProof(crypto::ByteView public_key, std::string_view target,
                     crypto::ByteView challenge, crypto::ByteView proof) {
  return public_key.size() == kDialKeySize && proof.size() == kDialProofSize &&
         crypto::Ed25519Verify(public_key, DialMessage(target, challenge), proof);
}

// The name is not checked here; AccessDeviceName does that on the other side. The encoding keeps a
// name in any script within ASCII: "PC" becomes "tovix-access-v1:UEM".
std::string AccessUsername(std::string_view name) {
  return std::string(kAccessUserPrefix) + crypto::Base64UrlEncode(crypto::AsBytes(name));
}

// Callers must test `ok`, not whether the name is empty: text that decodes but is no valid device
// name is returned with `ok` false.
AccessName AccessDeviceName(std::string_view user) {
  if (!user.starts_with(kAccessUserPrefix)) return {};
  const std::string_view encoded = user.substr(kAccessUserPrefix.size());
  // Bounds the decoding work. 128 bytes are 42 groups of three (168 characters) and two bytes more
  // (3 characters), together 171.
  if (encoded.size() > kMaxAccessNameEncoded) return {};
  tovix::Result<crypto::Bytes> decoded = crypto::Base64UrlDecode(encoded);
  if (!decoded) return {};
  AccessName result;
  result.name.assign(crypto::AsText(*decoded));
  result.ok = ValidDeviceName(result.name);
  return result;
}

}  // namespace tovix::protocol
