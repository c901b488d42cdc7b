// WebSocket frames from a peer: any bytes, in any split, as a client's (masked) or a
// server's stream. Every item must lie inside the bytes received, the reader must always
// move on or ask for more, and a control frame must never need more than its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tunnel/ws_frame.h"

using tovix::tunnel::ws::FrameItem;
using tovix::tunnel::ws::FrameReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  FrameReader reader;
  reader.masked = (data[0] & 1) != 0;
  reader.max_message = (data[0] & 2) != 0 ? 1024 : 0;
  const std::size_t piece = 1 + data[1] % 64;
  data += 2;
  size -= 2;
  std::vector<std::uint8_t> buffer;
  std::size_t fed = 0;
  while (fed < size) {
    const std::size_t n = std::min(piece, size - fed);
    buffer.insert(buffer.end(), data + fed, data + fed + n);
    fed += n;
    std::size_t pos = 0;
    for (;;) {
      const FrameItem item = NextItem(reader, buffer.data(), buffer.size(), pos);
      if (item.kind == FrameItem::Kind::kBad) return 0;
      if (item.kind == FrameItem::Kind::kNeedMore) break;
      if (item.begin < pos || item.begin > item.end || item.end > buffer.size() ||
          item.next != item.end) {
        std::abort();
      }
      if (item.next == pos && item.kind == FrameItem::Kind::kControl) std::abort();
      pos = item.next;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    // Whatever waits for more is a header or a control frame, never more than their bound
    // (data payload is handed out as it comes).
    if (buffer.size() > tovix::tunnel::ws::kMaxControlFrame + piece) std::abort();
  }
  return 0;
}
