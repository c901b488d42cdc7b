// A WebSocket client over TLS, with blocking operations.
//
// The connection runs on its own I/O thread; every operation here blocks the calling
// thread until it completes. One read and one write may run at the same time (full
// duplex), and a ping may run beside both. Close works from any thread, at once: it drops
// the TCP connection without a closing handshake and fails every pending operation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "crypto/bytes.h"

namespace tovix::tunnel {

enum class MessageType : std::uint8_t { kText, kBinary };

struct Message {
  MessageType type = MessageType::kBinary;
  crypto::Bytes data;
};

// One piece of a message (ReadSome).
struct MessagePart {
  std::size_t size = 0;
  MessageType type = MessageType::kBinary;
  bool message_done = false;
};

// The HTTP response that refused an opening handshake. status is 0 when no response
// arrived at all (the failure happened earlier).
struct RefusedUpgrade {
  int status = 0;
  std::string retry_after;  // the Retry-After header, empty when absent
};

class WebSocket {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Opens "wss://host[:port]/path" (the path may be empty): TCP, TLS with SNI and
  // host-name verification against the system trust store (SSL_CERT_FILE and
  // SSL_CERT_DIR are honoured), then the opening handshake without subprotocols or extra
  // headers. When `ctx` ends first the attempt is dropped and its error returned. When
  // the server answered the upgrade with another status, `refused` receives it.
  static Result<std::unique_ptr<WebSocket>> Dial(const Context& ctx, std::string_view url,
                                                 RefusedUpgrade* refused);

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Largest message that reads accept, in bytes; 0 lifts the limit (ReadSome never holds
  // more than its buffer). A longer message fails the read.
  void SetReadLimit(std::size_t bytes);

  // Reads one whole message (up to the read limit).
  Result<Message> ReadMessage();
  // Reads the next bytes of the current message into `out` (may return 0 bytes for an
  // empty message, with message_done set).
  Result<MessagePart> ReadSome(crypto::MutableByteView out);

  // Sends `data` as one message. Concurrent writers take turns.
  Result<void> Write(MessageType type, crypto::ByteView data);

  // Sends a ping and waits up to `timeout` for a pong. Pongs are seen only while a read is
  // pending (the reader consumes them).
  Result<void> Ping(std::chrono::steady_clock::duration timeout);

  // A time after which every pending and later operation fails with a timeout and the
  // connection is dropped; Deadline::max() clears it.
  void SetDeadline(Deadline deadline);

  // Drops the connection at once; idempotent. Pending and later operations fail.
  void Close();

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovix::tunnel
