// A server handshake fed by hostile bytes: version exchange, the plaintext packets of the
// first key exchange, and everything that follows until the input runs out.
#include <cstdint>
#include <cstring>
#include <memory>

#include "crypto/ed25519.h"
#include "ssh/server.h"

using namespace tovix;

namespace {

// Reads come from the fuzz input; writes are dropped.
class InputStream final : public ssh::Stream {
 public:
  InputStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  Result<std::size_t> Read(crypto::MutableByteView out) override {
    if (pos_ >= size_) return EofError();
    std::size_t n = std::min(out.size(), size_ - pos_);
    std::memcpy(out.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  Result<void> Write(crypto::ByteView) override { return Ok(); }
  void Close() override {}
  void SetDeadline(ssh::Deadline) override {}

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const crypto::Ed25519PrivateKey host_key = crypto::Ed25519Generate();
  ssh::ServerConfig config;
  config.host_key = host_key;
  config.password_callback = [](const ssh::ConnMetadata&, std::string_view) {
    return Result<ssh::Permissions>(Error("no"));
  };
  auto conn = ssh::ServerHandshake(std::make_shared<InputStream>(data, size), config);
  if (conn) __builtin_trap();  // authentication can never succeed here
  return 0;
}
