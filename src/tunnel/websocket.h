// A WebSocket client over TLS, with blocking operations.
//
// The connection runs on its own I/O thread; every operation here blocks the calling
// thread until it completes. One read and one write may run at the same time (full
// duplex), and a ping may run beside both. Close works from any thread, at once: it fails
// every pending operation and drops the TCP connection without a closing handshake.
// The I/O thread answers pings, and answers a close frame from the server once: reads
// then end with EofError after everything that came before it, writes fail. A frame that
// breaks the protocol fails the read (and later calls) and drops the connection.
//
// Stream mode (StartStreaming, for the byte stream after the relay's "start"): the I/O
// thread reads binary messages ahead into a bounded buffer and sends queued messages
// behind the writer, so neither side waits for a round trip to the I/O thread per call.
// A waiting reader is woken per batch: once the I/O thread has read all that arrived (it
// would wait for the socket) or a quarter of the read-ahead is in.
// A failed send is reported by the next call. Close then first sends what is queued and
// half-closes, for at most the flush limit, before dropping the connection; the calling
// thread does not wait for that (the destructor does).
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

// How Dial connects. The defaults are what the product uses.
struct DialOptions {
  // The local address to connect from (a numeric IP address); empty: chosen by the system.
  std::string local_address;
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
                                                 RefusedUpgrade* refused,
                                                 const DialOptions& options = {});

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Largest message that reads accept, in bytes; 0 lifts the limit (ReadSome never holds
  // more than its buffer). A longer message fails the read and drops the connection. The
  // limit applies to messages as they are read, also to those that arrived before it
  // was set.
  void SetReadLimit(std::size_t bytes);

  // Reads one whole message (up to the read limit).
  Result<Message> ReadMessage();
  // Reads the next bytes of the current message into `out` (may return 0 bytes for an
  // empty message, with message_done set).
  Result<MessagePart> ReadSome(crypto::MutableByteView out);

  // Sends `data` as one message. Concurrent writers take turns.
  Result<void> Write(MessageType type, crypto::ByteView data);

  // Enters stream mode: at most `read_ahead` bytes are read ahead and at most
  // `write_behind` bytes (or one message, when larger) are queued for sending; Close
  // sends what is queued for at most `flush_limit`. Call once, with no operation pending.
  void StartStreaming(std::size_t read_ahead, std::size_t write_behind,
                      std::chrono::steady_clock::duration flush_limit);
  // Stream mode: the next bytes of the binary messages, across message boundaries; a text
  // message fails the read. Blocks until at least one byte is there.
  Result<std::size_t> ReadStream(crypto::MutableByteView out);
  // Stream mode: queues `data` as one binary message; blocks while the queue is full.
  Result<void> WriteStream(crypto::ByteView data);

  // Sends a ping and waits up to `timeout` for a pong. Pongs are seen only while the I/O
  // thread reads: while a read is pending, and in stream mode while the read-ahead has
  // room.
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
