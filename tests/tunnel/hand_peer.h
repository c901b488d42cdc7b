// Relay peers spoken by hand, for tests that need what the product's stream hides: a
// WebSocket that reads only when asked (so the relay's writes to it back up), sends from
// one thread while another reads, and a plain (no-TLS) WebSocket for a relay behind a
// TLS-terminating proxy. Each peer is used by at most one sending and one reading thread;
// Close ends both at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "tunnel/websocket.h"

namespace tovix::tunnel::testing {

class HandPeer {
 public:
  // Over TLS: `url` is the relay's "wss://" base; the product's WebSocket without stream
  // mode. Without TLS: a WebSocket client written here over a blocking socket to
  // 127.0.0.1:`port` (frames masked, as a client must).
  static Result<std::unique_ptr<HandPeer>> Tls(const std::string& url, const std::string& role,
                                               const std::string& id);
  static Result<std::unique_ptr<HandPeer>> Plain(int port, const std::string& role,
                                                 const std::string& id);
  virtual ~HandPeer() = default;

  // Sends one binary message.
  virtual Result<void> Send(crypto::ByteView data) = 0;
  // One whole message (the challenge or a status word).
  virtual Result<Message> ReadMessage() = 0;
  // The next bytes of the binary stream; EofError once the relay closed cleanly (a
  // closing handshake), another error for a reset or an end without one.
  virtual Result<std::size_t> ReadSome(crypto::MutableByteView out) = 0;
  // A clean end from this side as the product's stream makes it: everything sent, then
  // the TCP connection half-closed (plain only).
  virtual Result<void> HalfClose() = 0;
  // Drops the connection at once; a blocked Send or ReadSome fails.
  virtual void Close() = 0;

  // Without TLS only: bytes sent as they are (frames the test made), and the next frame
  // read whatever it is.
  struct Frame {
    std::uint8_t opcode = 0;
    bool fin = false;
    crypto::Bytes payload;
  };
  virtual Result<void> SendRaw(crypto::ByteView wire);
  virtual Result<Frame> ReadFrame();

  // The relay's protocol by hand: a host's registration up to "ready", a controller's
  // dial up to its status word (returned).
  Result<void> Register(const crypto::Ed25519PrivateKey& key);
  Result<std::string> Dial(const crypto::Ed25519PrivateKey& key, const std::string& target);
  // Reads a text status word.
  Result<std::string> ReadStatus();
};

}  // namespace tovix::tunnel::testing
