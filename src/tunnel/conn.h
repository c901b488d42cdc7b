// tunnelConn: the byte stream that SSH runs over once the relay has paired both sides.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "crypto/bytes.h"
#include "ssh/stream.h"
#include "tunnel/websocket.h"

namespace tovix::tunnel {

// A full-duplex byte stream over binary WebSocket messages: reads run across message
// boundaries, each write is sent as one binary message. A text message fails the read.
// Reads are served from a bounded read-ahead and writes return once queued (bounded); a
// failed send is reported by the next call. Close calls `stop` and fails every pending
// read and write at once; the WebSocket still sends what was queued (for a few seconds
// at most) and then drops the connection without a closing handshake. The stream also closes when `ctx` ends. `keepalive`, when given, is a thread that
// uses the WebSocket and ends once `stop` has run; the stream joins it before letting the
// WebSocket go.
class tunnelConn final : public ssh::Stream {
 public:
  tunnelConn(std::unique_ptr<WebSocket> ws, const Context& ctx, std::function<void()> stop,
             std::thread keepalive);
  ~tunnelConn() override;

  Result<std::size_t> Read(crypto::MutableByteView out) override;
  Result<void> Write(crypto::ByteView data) override;
  void Close() override;
  void SetDeadline(ssh::Deadline deadline) override;

 private:
  std::unique_ptr<WebSocket> ws_;
  std::function<void()> stop_;
  std::thread keepalive_;
  std::atomic<bool> closed_{false};
  Context::Registration on_done_;
};

}  // namespace tovix::tunnel
