// Packet-sized cipher throughput: the SSH transport seals at most 32 KiB of data per
// packet. Compare with `openssl speed -evp chacha20-poly1305` / `-evp aes-256-gcm` on the
// same machine in the same run.
#include <benchmark/benchmark.h>

#include "crypto/cipher.h"

namespace tovix::crypto {
namespace {

constexpr std::size_t kPacketSize = 32 * 1024;

// One chacha20-poly1305@openssh.com packet body: Poly1305 key from block 0, payload from
// block 1, tag over the ciphertext.
void BM_ChaCha20Poly1305(benchmark::State& state) {
  ChaCha20 cipher = ChaCha20::Create(Bytes(32, 1)).value();
  Bytes packet(kPacketSize, 0);
  std::uint64_t seqnr = 0;
  for (auto _ : state) {
    std::array<std::uint8_t, 32> poly_key{};
    cipher.Xor(seqnr, 0, poly_key, poly_key);
    cipher.Xor(seqnr, 1, packet, packet);
    Poly1305Tag tag = Poly1305(poly_key, packet).value();
    benchmark::DoNotOptimize(tag);
    ++seqnr;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}
BENCHMARK(BM_ChaCha20Poly1305);

void BM_Aes256GcmSeal(benchmark::State& state) {
  Aes256Gcm gcm = Aes256Gcm::Create(Bytes(32, 1)).value();
  Bytes packet(kPacketSize, 0);
  std::array<std::uint8_t, 12> iv{};
  const std::array<std::uint8_t, 4> length{0, 0, 0x80, 0};
  std::array<std::uint8_t, 16> tag{};
  for (auto _ : state) {
    ++iv[11];  // a fresh IV per packet, as the transport's invocation counter
    if (!gcm.Seal(iv, length, packet, packet, tag)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}
BENCHMARK(BM_Aes256GcmSeal);

}  // namespace
}  // namespace tovix::crypto

BENCHMARK_MAIN();
