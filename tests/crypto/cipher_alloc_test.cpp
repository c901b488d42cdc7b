// The SSH transport encrypts every packet with the cipher objects; they must not allocate
// per call. OpenSSL's allocator is replaced with a counting one before OpenSSL allocates
// anything, which is why this test is an executable of its own.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

#include "crypto/cipher.h"

namespace tovix::crypto {
namespace {

std::atomic<long> g_allocations{0};

void* CountingMalloc(std::size_t size, const char*, int) {
  ++g_allocations;
  return std::malloc(size);
}
void* CountingRealloc(void* pointer, std::size_t size, const char*, int) {
  ++g_allocations;
  return std::realloc(pointer, size);
}
void PlainFree(void* pointer, const char*, int) {
  std::free(pointer);
}

const bool g_counting_installed =
    CRYPTO_set_mem_functions(CountingMalloc, CountingRealloc, PlainFree) == 1;

TEST(CipherAllocationTest, PacketOperationsDoNotAllocate) {
  ASSERT_TRUE(g_counting_installed);
  const Bytes key(32, 7);
  const Bytes iv(12, 3);
  Bytes packet(32768, 0);
  std::array<std::uint8_t, 16> tag{};
  ChaCha20 chacha = ChaCha20::Create(key).value();
  Aes256Gcm gcm = Aes256Gcm::Create(key).value();
  Aes256Ctr ctr = Aes256Ctr::Create(key, Bytes(16, 0)).value();
  ASSERT_TRUE(Poly1305(key, packet).has_value());  // creates this thread's context

  const long before = g_allocations.load();
  for (std::uint64_t seqnr = 0; seqnr < 4; ++seqnr) {
    chacha.Xor(seqnr, 1, packet, packet);
    ASSERT_TRUE(Poly1305(key, packet).has_value());
    ASSERT_TRUE(gcm.Seal(iv, iv, packet, packet, tag).has_value());
    ASSERT_TRUE(gcm.Open(iv, iv, packet, tag, packet).has_value());
    ctr.Xor(packet, packet);
  }
  EXPECT_EQ(g_allocations.load(), before);
}

}  // namespace
}  // namespace tovix::crypto
