/*
 * Turns single, possibly partial stream calls into all-or-nothing results: a loop that fills a
 * whole buffer, and a write that treats partial acceptance as failure.
 */
#include "protocol/stream.h"

#include <algorithm>

namespace tovix::protocol {

tovix::Result<void> ReadFull(Reader& reader, std::span<std::uint8_t> out) {
  constexpr int kMaxEmptyReads = 100;
  std::size_t filled = 0;
  int empty_reads = 0;
  // An empty span succeeds without touching the reader.
  while (filled < out.size()) {
    tovix::Result<std::size_t> n = reader.Read(out.subspan(filled));
    if (!n) {
      if (filled > 0 && HasKind(n.error(), ErrorKind::kEof)) return UnexpectedEofError();
      return std::move(n).error();
    }
    if (*n == 0) {
      if (++empty_reads >= kMaxEmptyReads) {
        return Error("multiple Read calls return no data or error");
      }
      continue;
    }
    // Progress restarts the count, so only 100 empty reads in a row fail.
    empty_reads = 0;
    filled += std::min(*n, out.size() - filled);
  }
  return Ok();
}

tovix::Result<void> WriteOnce(Writer& writer, std::span<const std::uint8_t> data) {
  tovix::Result<std::size_t> n = writer.Write(data);
  if (!n) return std::move(n).error();
  if (*n < data.size()) return ShortWriteError();
  return Ok();
}

}  // namespace tovix::protocol
