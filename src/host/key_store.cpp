/*
 * Turns the stored seed into the device's private key, or generates and saves a key when the store
 * reports that it has none, wiping a loaded seed before returning.
 */
#include "host/key_store.h"

#include "base/atomic_file.h"

namespace tovix::host {

const ErrorTag kKeyNotFound{"device key not found"};

Result<void> writeFileAtomic(const std::string& dir, const std::string& name,
                             crypto::ByteView data) {
  return WriteFileAtomic(dir + "/" + name, crypto::AsText(data));
}

Result<crypto::Ed25519PrivateKey> LoadKey(KeyStore* store) {
  if (store == nullptr) return Error("缺少设备密钥存储");
  Result<crypto::Bytes> seed = store->Load();
  if (!seed) {
    if (!Is(seed.error(), kKeyNotFound)) return seed.error();
    crypto::Ed25519PrivateKey key = crypto::Ed25519Generate();
    // The first 32 bytes are the seed, enough to rebuild the key later. An unsaved key is not
    // returned, since the next start would make another.
    if (auto saved = store->Save(crypto::ByteView(key.data(), 32)); !saved) {
      crypto::Wipe(key);
      return saved.error();
    }
    return key;
  }
  if (seed->size() != 32) {
    std::size_t length = seed->size();
    crypto::Wipe(*seed);
    return Errorf("无法读取设备密钥：长度异常（%d 字节）", length);
  }
  Result<crypto::Ed25519PrivateKey> key = crypto::Ed25519FromSeed(*seed);
  crypto::Wipe(*seed);
  return key;
}

}  // namespace tovix::host
