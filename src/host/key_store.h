// The device's identity key: its 32-byte Ed25519 seed, kept in the data directory.
#pragma once

#include <string>

#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"

namespace tovix::host {

// Carried by the error that Load returns when no key has been stored yet.
extern const ErrorTag kKeyNotFound;

// Where the seed is kept. A platform may offer several stores (a file, a keyring).
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored seed; an error tagged kKeyNotFound ("device key not found") when none was
  // stored yet.
  virtual Result<crypto::Bytes> Load() = 0;
  virtual Result<void> Save(crypto::ByteView seed) = 0;
};

// The file store: "device.key" in `dir` holds the seed itself. The file is written
// atomically with mode 0600 in a directory of mode 0700; Load refuses a file that is not
// owned by this user or that others may read or write, and such a file is never replaced.
class FileKeyStore final : public KeyStore {
 public:
  explicit FileKeyStore(std::string dir) : dir_(std::move(dir)) {}
  Result<crypto::Bytes> Load() override;
  Result<void> Save(crypto::ByteView seed) override;
  // The key file's path.
  std::string Path() const;

 private:
  std::string dir_;
};

inline constexpr const char* kKeyFileName = "device.key";

// The device's 64-byte private key from `store`. A new key is made and saved only when the
// store has none ("not found"); every other failure is returned and the stored key is left
// as it is, so a device never silently changes its ID.
Result<crypto::Ed25519PrivateKey> LoadKey(KeyStore* store);

// Writes `data` to dir/name atomically (temporary file, flush, rename).
Result<void> writeFileAtomic(const std::string& dir, const std::string& name,
                             crypto::ByteView data);

}  // namespace tovix::host
