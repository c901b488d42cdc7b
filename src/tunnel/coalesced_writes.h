// A stream layer for Beast's WebSocket over TLS that writes a frame's header together with
// the start of its payload. Beast hands each frame over as a short header buffer followed
// by the payload; a TLS stream encrypts only the first buffer of a write, so every frame
// header became its own TLS record and its own socket write. Here a write whose first
// buffer is short is copied, with what follows up to one full TLS record, into one buffer.
// Later writes of the same frame start inside the payload and pass through unchanged.
//
// Threads: like the stream it wraps (one pending write at a time, which Beast guarantees;
// reads pass through). The copy buffer grows to what the largest coalesced write needed,
// at most one TLS record (an idle connection's small messages keep it small).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tovix::tunnel {

template <class Next>
class CoalescedWrites {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  // A first buffer shorter than this is a frame header (at most 14 bytes) or a small
  // message: worth a copy.
  static constexpr std::size_t kShortBuffer = 256;
  // The largest plaintext of one TLS record.
  static constexpr std::size_t kRecordBytes = 16 * 1024;

  template <class... Args>
  explicit CoalescedWrites(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    namespace asio = boost::asio;
    auto it = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    while (it != end && asio::const_buffer(*it).size() == 0) ++it;
    const bool coalesce = it != end && asio::const_buffer(*it).size() < kShortBuffer &&
                          std::next(it) != end;
    if (!coalesce) return next_.async_write_some(buffers, std::forward<Handler>(handler));
    // Small messages (challenges, status words) need only a small copy.
    const std::size_t want = std::min(asio::buffer_size(buffers), kRecordBytes);
    if (copy_.size() < want) copy_.resize(want);
    std::size_t used = 0;
    for (; it != end && used < want; ++it) {
      const asio::const_buffer piece(*it);
      const std::size_t n = std::min(piece.size(), want - used);
      std::copy_n(static_cast<const std::uint8_t*>(piece.data()), n, copy_.data() + used);
      used += n;
    }
    // The bytes written are a prefix of `buffers`, which is what the caller counts.
    return next_.async_write_some(asio::const_buffer(copy_.data(), used),
                                  std::forward<Handler>(handler));
  }

 private:
  Next next_;
  std::vector<std::uint8_t> copy_;
};

// The WebSocket closing handshake ends the wrapped stream as it would end without us.
template <class Next>
void teardown(boost::beast::role_type role, CoalescedWrites<Next>& stream,
              boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CoalescedWrites<Next>& stream,
                    Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tovix::tunnel
