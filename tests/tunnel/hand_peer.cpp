/*
 * Lets tests act as a WebSocket client of the relay, with two transports behind one interface. One
 * wraps the WebSocket class; the other does the opening handshake, framing and masking itself on a
 * loopback TCP socket, so a test can also send raw bytes and read single frames. A factory
 * connects first, then Register or Dial exchanges a challenge, a proof and a text status as whole
 * messages, and ReadSome can read the binary stream after that. On the plain transport only
 * ReadSome remembers a partly read frame, so the other reads must start at a frame boundary.
 */
#include "tunnel/hand_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "base/error.h"
#include "crypto/random.h"
#include "protocol/identity.h"
#include "tunnel/client.h"

namespace tovix::tunnel::testing {
namespace {

// The opcode is the low four bits of a frame's first byte. Values from 0x8 up are control frames,
// which may arrive between the fragments of a message.
constexpr std::uint8_t kOpContinuation = 0x0;
constexpr std::uint8_t kOpText = 0x1;
constexpr std::uint8_t kOpBinary = 0x2;
constexpr std::uint8_t kOpClose = 0x8;
constexpr std::uint8_t kOpPing = 0x9;
constexpr std::uint8_t kOpPong = 0xA;

// Leaves framing to WebSocket, so SendRaw and ReadFrame keep the failing defaults of HandPeer.
class TlsPeer final : public HandPeer {
 public:
  explicit TlsPeer(std::unique_ptr<WebSocket> ws) : ws_(std::move(ws)) {}
  Result<void> Send(crypto::ByteView data) override { return ws_->Write(MessageType::kBinary, data); }
  Result<Message> ReadMessage() override { return ws_->ReadMessage(); }
  Result<std::size_t> ReadSome(crypto::MutableByteView out) override {
    auto part = ws_->ReadSome(out);
    if (!part) return part.error();
    if (part->type != MessageType::kBinary) return Error("text message in the stream");
    return part->size;
  }
  Result<void> HalfClose() override { return Error("no half-close over TLS here"); }
  void Close() override { ws_->Close(); }

 private:
  std::unique_ptr<WebSocket> ws_;
};

// Owns the socket. Close only shuts it down, which wakes a read blocked in another thread; the
// descriptor is released in the destructor, so its number cannot be reused while the peer exists.
class PlainPeer final : public HandPeer {
 public:
  explicit PlainPeer(int fd) : fd_(fd) {}
  ~PlainPeer() override {
    Close();
    ::close(fd_);
  }

  Result<void> Send(crypto::ByteView data) override { return SendFrame(kOpBinary, data); }
  Result<void> SendRaw(crypto::ByteView wire) override { return SendAll(wire); }
  // Returns the next frame as it came, control frames and single fragments included, which
  // ReadMessage would skip or join.
  Result<Frame> ReadFrame() override {
    auto header = ReadHeader();
    if (!header) return header.error();
    Frame frame;
    frame.opcode = header->opcode;
    frame.fin = header->fin;
    frame.payload.resize(header->length);
    if (auto read = ReadExactly(frame.payload); !read) return read.error();
    return frame;
  }
  // Sends the end of our data but keeps the receiving side open, so replies can still be read.
  Result<void> HalfClose() override {
    if (::shutdown(fd_, SHUT_WR) != 0) return SystemError(errno, "shutdown");
    return Ok();
  }
  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  // Joins fragments until one has fin set: text "ab" without fin, then continuation "c" with fin,
  // gives the text "abc". Pings and pongs in between are dropped, and no pong is sent.
  Result<Message> ReadMessage() override {
    Message message;
    for (;;) {
      auto header = ReadHeader();
      if (!header) return header.error();
      crypto::Bytes payload(header->length);
      if (auto read = ReadExactly(payload); !read) return read.error();
      // A close frame is an orderly end; a socket that ends without one gives UnexpectedEofError
      // instead.
      if (header->opcode == kOpClose) return EofError();
      if (header->opcode == kOpPing || header->opcode == kOpPong) continue;
      if (header->opcode != kOpContinuation) {
        message.type = header->opcode == kOpText ? MessageType::kText : MessageType::kBinary;
      }
      message.data.insert(message.data.end(), payload.begin(), payload.end());
      if (header->fin) return message;
    }
  }

  // Hands out at most the rest of the current frame: a 10-byte frame read with a 4-byte buffer
  // gives 4, 4 and 2. The buffer must not be empty, since a zero-byte recv returns 0 and would
  // pass for the end of the connection.
  Result<std::size_t> ReadSome(crypto::MutableByteView out) override {
    // Control frames and empty data frames leave the count at zero, so the loop goes on to the
    // next header.
    while (left_in_frame_ == 0) {
      auto header = ReadHeader();
      if (!header) return header.error();
      if (header->opcode == kOpClose) return EofError();
      if (header->opcode == kOpText) return Error("text message in the stream");
      if (header->opcode == kOpPing || header->opcode == kOpPong) {
        crypto::Bytes ignored(header->length);
        if (auto read = ReadExactly(ignored); !read) return read.error();
        continue;
      }
      left_in_frame_ = header->length;
    }
    // Asking for more than the frame holds would swallow the next header as data.
    const std::size_t want = std::min<std::uint64_t>(out.size(), left_in_frame_);
    const ssize_t n = ::recv(fd_, out.data(), want, 0);
    if (n == 0) return UnexpectedEofError();
    if (n < 0) return SystemError(errno, "recv");
    left_in_frame_ -= static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }

  // The opening handshake of `path`.
  Result<void> Upgrade(int port, const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (auto sent = SendAll(crypto::AsBytes(request)); !sent) return sent.error();
    std::string response;
    while (!response.ends_with("\r\n\r\n")) {
      // Reads byte by byte because frames may follow the head directly, and there is no buffer to
      // keep bytes read too far.
      std::uint8_t byte = 0;
      if (auto read = ReadExactly(crypto::MutableByteView(&byte, 1)); !read) return read.error();
      response.push_back(static_cast<char>(byte));
      if (response.size() > 8192) return Error("response head too long");
    }
    if (!response.starts_with("HTTP/1.1 101")) return Error("upgrade refused: " + response);
    return Ok();
  }

 private:
  struct Header {
    std::uint8_t opcode = 0;
    bool fin = false;
    std::uint64_t length = 0;
  };

  // Sends one masked, final frame. Sizes up to 125 fit the second byte; up to 65535 the marker 126
  // and two bytes follow, so 300 becomes FE 01 2C; larger sizes take the marker 127 and eight
  // bytes.
  Result<void> SendFrame(std::uint8_t opcode, crypto::ByteView data) {
    crypto::Bytes frame = {static_cast<std::uint8_t>(0x80 | opcode)};
    if (data.size() < 126) {
      frame.push_back(static_cast<std::uint8_t>(0x80 | data.size()));
    } else if (data.size() <= 0xFFFF) {
      frame.push_back(0x80 | 126);
      for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(data.size() >> shift);
    } else {
      frame.push_back(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<std::uint8_t>(std::uint64_t{data.size()} >> shift));
      }
    }
    std::uint8_t mask[4];
    crypto::RandomFill(mask);
    frame.insert(frame.end(), mask, mask + 4);
    const std::size_t start = frame.size();
    frame.insert(frame.end(), data.begin(), data.end());
    // The mask index counts from the first payload byte; the header and the mask itself stay as
    // they are.
    for (std::size_t i = start; i < frame.size(); ++i) frame[i] ^= mask[(i - start) % 4];
    return SendAll(frame);
  }

  Result<void> SendAll(crypto::ByteView data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) return SystemError(errno, "send");
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return Ok();
  }

  // An empty span succeeds without calling recv, so frames with no payload are not mistaken for a
  // closed socket.
  Result<void> ReadExactly(crypto::MutableByteView out) {
    while (!out.empty()) {
      const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
      if (n == 0) return UnexpectedEofError();
      if (n < 0) return SystemError(errno, "recv");
      out = out.subspan(static_cast<std::size_t>(n));
    }
    return Ok();
  }

  // Leaves the payload in the socket: the caller must consume exactly length bytes before the next
  // call.
  Result<Header> ReadHeader() {
    std::uint8_t head[2];
    if (auto read = ReadExactly(head); !read) return read.error();
    if ((head[1] & 0x80) != 0) return Error("masked frame from the relay");
    Header header;
    header.fin = (head[0] & 0x80) != 0;
    header.opcode = head[0] & 0x0F;
    header.length = head[1] & 0x7F;
    if (header.length >= 126) {
      std::uint8_t extended[8];
      const std::size_t size = header.length == 126 ? 2 : 8;
      if (auto read = ReadExactly(crypto::MutableByteView(extended, size)); !read) {
        return read.error();
      }
      // Clears the marker, which would otherwise be shifted into the result. Bytes come high
      // first: 01 2C gives 300.
      header.length = 0;
      for (std::size_t i = 0; i < size; ++i) header.length = header.length << 8 | extended[i];
    }
    return header;
  }

  int fd_;
  std::atomic<bool> closed_{false};
  std::uint64_t left_in_frame_ = 0;  // reader only
};

}  // namespace

Result<void> HandPeer::SendRaw(crypto::ByteView) {
  return Error("raw frames only without TLS");
}

Result<HandPeer::Frame> HandPeer::ReadFrame() {
  return Error("raw frames only without TLS");
}

Result<std::unique_ptr<HandPeer>> HandPeer::Tls(const std::string& url, const std::string& role,
                                                const std::string& id) {
  auto ws = WebSocket::Dial(Background(), RoleURL(url, role, id), nullptr);
  if (!ws) return ws.error();
  return std::unique_ptr<HandPeer>(new TlsPeer(std::move(*ws)));
}

Result<std::unique_ptr<HandPeer>> HandPeer::Plain(int port, const std::string& role,
                                                  const std::string& id) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError(errno, "socket");
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    // close may overwrite errno, so it is saved first.
    const int error = errno;
    ::close(fd);
    return SystemError(error, "connect");
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The peer owns fd from here, so a failed upgrade releases it through the destructor.
  auto peer = std::make_unique<PlainPeer>(fd);
  if (auto upgraded = peer->Upgrade(port, "/v2/" + role + "/" + id); !upgraded) {
    return upgraded.error();
  }
  return std::unique_ptr<HandPeer>(std::move(peer));
}

Result<std::string> HandPeer::ReadStatus() {
  auto status = ReadMessage();
  if (!status) return status.error();
  if (status->type != MessageType::kText) return Error("status is not text");
  return std::string(status->data.begin(), status->data.end());
}

// The relay speaks first here, and any status other than "ready" becomes an error carrying its
// text.
Result<void> HandPeer::Register(const crypto::Ed25519PrivateKey& key) {
  auto challenge = ReadMessage();
  if (!challenge) return challenge.error();
  auto proof = protocol::RegistrationProof(key, challenge->data);
  if (!proof) return Error("cannot make the registration proof");
  if (auto sent = Send(*proof); !sent) return sent.error();
  auto status = ReadStatus();
  if (!status) return status.error();
  if (*status != "ready") return Error("registration: " + *status);
  return Ok();
}

// Unlike Register, this side speaks first, with its public key, and the proof also covers the
// target. Any text status counts as success, so the caller must compare it.
Result<std::string> HandPeer::Dial(const crypto::Ed25519PrivateKey& key,
                                   const std::string& target) {
  if (auto sent = Send(crypto::Ed25519PublicOf(key)); !sent) return sent.error();
  auto challenge = ReadMessage();
  if (!challenge) return challenge.error();
  auto proof = protocol::DialProof(key, target, challenge->data);
  if (!proof) return Error("cannot make the dial proof");
  if (auto sent = Send(*proof); !sent) return sent.error();
  return ReadStatus();
}

}  // namespace tovix::tunnel::testing
