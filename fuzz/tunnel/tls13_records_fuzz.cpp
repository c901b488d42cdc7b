// TLS 1.3 records from a peer: any bytes as a stream of records under a known key, and as
// post-handshake messages. Opening must stay inside the record and the output room it was
// given, and never accept what it did not seal; what is sealed must open to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tunnel/tls13_records.h"

using namespace tovix::tunnel::tls13;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Suite suite = static_cast<Suite>(data[0] % 3);
  const bool client = (data[0] & 4) != 0;
  const std::size_t padding = data[1];
  data += 2;
  size -= 2;
  ParsePostHandshake(data, size, client);

  std::uint8_t secret[48];
  for (std::size_t i = 0; i < sizeof secret; ++i) secret[i] = static_cast<std::uint8_t>(i);
  const std::size_t secret_size = suite == Suite::kAes256Gcm ? 48 : 32;
  Direction open;
  Direction seal;
  if (!open.Init(suite, secret, secret_size, false) ||
      !seal.Init(suite, secret, secret_size, true)) {
    std::abort();
  }
  // The input as records: none of them was sealed with this key.
  std::vector<std::uint8_t> out(kMaxInnerPlaintext);
  for (std::size_t pos = 0; size - pos >= kHeaderBytes;) {
    const std::size_t length = RecordLength(data + pos);
    if (length == 0 || size - pos - kHeaderBytes < length) break;
    std::vector<std::uint8_t> record(data + pos, data + pos + kHeaderBytes + length);
    if (open.Open(record.data(), out.data()).ok) std::abort();
    pos += kHeaderBytes + length;
  }
  // The input as content: it opens to itself.
  const std::size_t content = std::min(size, kMaxPlaintext);
  if (content + 1 + padding > kMaxInnerPlaintext) return 0;
  std::vector<std::uint8_t> record(content + padding + kSealOverhead);
  const std::size_t n =
      seal.Seal(ContentType::kApplicationData, data, content, record.data(), padding);
  if (n != record.size()) std::abort();
  Direction fresh;
  if (!fresh.Init(suite, secret, secret_size, false)) std::abort();
  const Direction::Opened opened = fresh.Open(record.data(), out.data());
  if (!opened.ok || opened.size != content || opened.type != ContentType::kApplicationData ||
      (content > 0 && std::memcmp(out.data(), data, content) != 0)) {
    std::abort();
  }
  return 0;
}
