// A byte FIFO in fixed-size blocks, for the data a channel has received and its reader has
// not yet taken.
//
// Appending never moves bytes already queued (no compaction), and emptied blocks are kept
// for later appends instead of going back to the allocator (which would return their
// pages to the system and fault them in again at the next burst), so a busy stream copies
// each byte in once and out once. The queued size is bounded by the caller (the window it
// grants); the memory held is the largest the queue has been, until it is destroyed.
//
// Threads: none of its own; the owner serialises every call (the channel's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "crypto/bytes.h"

namespace tovix::ssh {

class ByteQueue {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void Append(crypto::ByteView bytes);
  // Moves up to `out.size()` bytes from the front into `out`; returns how many.
  std::size_t Take(crypto::MutableByteView out);

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t begin = 0;  // first queued byte
    std::size_t end = 0;    // one past the last
  };
  Block newBlock();

  std::deque<Block> blocks_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spares_;
  std::size_t size_ = 0;
};

}  // namespace tovix::ssh
