/*
 * Queues bytes in 64 KiB blocks: appends fill the last block, takes drain the first, and drained
 * storage becomes a spare that later blocks use before allocating.
 */
#include "ssh/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace tovix::ssh {

ByteQueue::Block ByteQueue::newBlock() {
  if (!spares_.empty()) {
    Block block{.bytes = std::move(spares_.back())};
    spares_.pop_back();
    return block;
  }
  return Block{.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize)};
}

void ByteQueue::Append(crypto::ByteView bytes) {
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().end == kBlockSize) blocks_.push_back(newBlock());
    Block& tail = blocks_.back();
    // 100,000 bytes appended to an empty queue put 65,536 in one block and 34,464 in the next.
    const std::size_t n = std::min(bytes.size(), kBlockSize - tail.end);
    std::memcpy(tail.bytes.get() + tail.end, bytes.data(), n);
    tail.end += n;
    size_ += n;
    bytes = bytes.subspan(n);
  }
}

std::size_t ByteQueue::Take(crypto::MutableByteView out) {
  std::size_t taken = 0;
  while (taken < out.size() && !blocks_.empty()) {
    Block& head = blocks_.front();
    const std::size_t n = std::min(out.size() - taken, head.end - head.begin);
    std::memcpy(out.data() + taken, head.bytes.get() + head.begin, n);
    head.begin += n;
    taken += n;
    // Even a part-filled tail leaves once drained, so no empty block stays queued.
    if (head.begin == head.end) {
      spares_.push_back(std::move(head.bytes));
      blocks_.pop_front();
    }
  }
  size_ -= taken;
  return taken;
}

}  // namespace tovix::ssh
