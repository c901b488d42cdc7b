/*
 * Converts Ed25519 keys and signatures to and from SSH blobs, which hold two strings: the
 * algorithm name, then the raw bytes. SignBlob wraps a raw signature with MarshalSignature, and
 * VerifyBlob unpacks that same form before checking it. AuthorizedKeyLine puts the marshalled key
 * into Base64 text.
 */
#include "ssh/keys.h"

#include "crypto/encoding.h"
#include "ssh/wire.h"

namespace tovix::ssh {

crypto::Bytes MarshalPublicKey(const crypto::Ed25519PublicKey& key) {
  crypto::Bytes out;
  WireWriter w(out);
  w.String(kEd25519Algorithm);
  w.String(crypto::ByteView(key));
  return out;
}

Result<PublicKey> ParsePublicKey(crypto::ByteView blob) {
  WireReader r(blob);
  std::string_view type = r.Text();
  crypto::ByteView key = r.String();
  // One check covers both reads above; it must come before `type` and `key` are used. Trailing
  // bytes are refused as well.
  if (!r.ok() || !r.empty()) return Error("ssh: malformed public key");
  if (type != kEd25519Algorithm) return Errorf("ssh: unsupported key type %q", type);
  if (key.size() != 32) return Error("ssh: invalid ssh-ed25519 key size");
  PublicKey out;
  out.type = std::string(type);
  std::copy(key.begin(), key.end(), out.key.begin());
  // The blob is copied, so the result does not depend on the caller's buffer.
  out.blob.assign(blob.begin(), blob.end());
  return out;
}

std::string AuthorizedKeyLine(const crypto::Ed25519PublicKey& key, std::string_view comment) {
  std::string line(kEd25519Algorithm);
  line += ' ';
  line += crypto::Base64Encode(MarshalPublicKey(key));
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  return line;
}

crypto::Bytes MarshalSignature(const crypto::Ed25519Signature& signature) {
  crypto::Bytes out;
  WireWriter w(out);
  w.String(kEd25519Algorithm);
  w.String(crypto::ByteView(signature));
  return out;
}

Result<crypto::Bytes> SignBlob(const crypto::Ed25519PrivateKey& key, crypto::ByteView message) {
  auto sig = crypto::Ed25519Sign(key, message);
  if (!sig) return sig.error();
  return MarshalSignature(*sig);
}

bool VerifyBlob(const crypto::Ed25519PublicKey& key, crypto::ByteView message,
                crypto::ByteView signature_blob) {
  WireReader r(signature_blob);
  std::string_view type = r.Text();
  crypto::ByteView sig = r.String();
  // Malformed blobs and wrong signatures both yield false, so callers cannot tell them apart.
  if (!r.ok() || !r.empty() || type != kEd25519Algorithm || sig.size() != 64) return false;
  return crypto::Ed25519Verify(key, message, sig);
}

}  // namespace tovix::ssh
