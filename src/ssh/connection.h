// An authenticated SSH connection (RFC 4254), the same object on the client and the server
// side: global requests and channels in both directions.
//
// Use:
//   - SendRequest / OpenChannel to ask the peer;
//   - AcceptRequest / AcceptChannel to take what the peer asks, in arrival order. Both
//     queues are bounded: while a queue is full, further global requests are answered
//     false and further channels refused with "resource shortage", so a peer cannot grow
//     our memory. Every incoming request and channel must be answered; one dropped
//     unanswered is answered false / refused automatically.
//   - Close ends the connection from any thread; Wait/Done/Err report its end.
//
// Objects here are thread-safe unless stated otherwise. Replies to global requests (and to
// the requests of one channel) go out in the order the requests came, whatever the order
// in which the application answers them (RFC 4254 section 4).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "ssh/keys.h"

namespace tovix::ssh {

class Channel;
class Connection;
struct ChannelState;
struct ConnectionImpl;
struct ReplyTarget;
struct OrderedReplies;
struct ReplySlot;

// What a server's authentication callback attaches to the authenticated connection
// (for example the applicant's device ID under a name of the caller's choice).
struct Permissions {
  std::map<std::string, std::string> extensions;
};

// Answer to a global request we sent. `ok` false means REQUEST_FAILURE (no payload).
struct GlobalReply {
  bool ok = false;
  crypto::Bytes payload;
};

// Why the peer refused a channel we opened.
struct OpenRefusal {
  std::uint32_t reason = 0;  // OpenFailureReason
  std::string message;       // the peer's description, as sent
};

// The error OpenChannel returns when the peer refused the channel reads
// "ssh: rejected: <reason> (<message>)" and carries the OpenRefusal as its payload.
// The refusal carried by an error from OpenChannel, or nullopt for any other error.
std::optional<OpenRefusal> OpenRefusalOf(const Error& error);

// An incoming global request, or an incoming request on a channel.
class Request {
 public:
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& name() const { return name_; }
  bool want_reply() const { return want_reply_; }
  const crypto::Bytes& payload() const { return payload_; }

  // Answers the request; the first call counts, later calls do nothing. Without want-reply
  // nothing is sent. Channel requests carry no reply payload (it is ignored).
  Result<void> Reply(bool ok, crypto::ByteView payload = {});

 private:
  friend struct ConnectionImpl;
  Request() = default;
  std::string name_;
  bool want_reply_ = false;
  crypto::Bytes payload_;
  bool is_channel_ = false;
  std::uint32_t remote_channel_ = 0;
  std::weak_ptr<ChannelState> channel_;
  std::shared_ptr<ReplyTarget> target_;
  std::shared_ptr<OrderedReplies> order_;
  std::shared_ptr<ReplySlot> slot_;
};

// A channel the peer wants to open; answer with Accept or Reject.
class NewChannel {
 public:
  ~NewChannel();
  NewChannel(const NewChannel&) = delete;
  NewChannel& operator=(const NewChannel&) = delete;

  const std::string& type() const { return type_; }
  // The type-specific data of the CHANNEL_OPEN.
  const crypto::Bytes& extra_data() const { return extra_; }

  // Confirms the channel.
  Result<std::shared_ptr<Channel>> Accept();
  // Refuses with a reason code (OpenFailureReason) and a message for the peer.
  Result<void> Reject(std::uint32_t reason, std::string_view message);

 private:
  friend struct ConnectionImpl;
  NewChannel() = default;
  std::string type_;
  crypto::Bytes extra_;
  std::uint32_t remote_id_ = 0;
  std::uint32_t remote_window_ = 0;
  std::uint32_t remote_max_packet_ = 0;
  bool answered_ = false;
  std::weak_ptr<Connection> connection_;
  std::shared_ptr<ReplyTarget> target_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The session identifier: H of the first key exchange (32 bytes).
  crypto::ByteView SessionID() const;
  // The authenticated user name.
  const std::string& User() const;
  // Server: what the authentication callback attached. Client: empty.
  const Permissions& permissions() const;
  // The peer's version line, e.g. "SSH-2.0-OpenSSH_9.2p1 Debian-2".
  const std::string& PeerVersion() const;
  // Client: the server's host key.
  const PublicKey& HostKey() const;

  // Sends a global request. With want_reply, waits for the peer's answer; without it,
  // returns {ok=true} once sent. When `ctx` ends first, returns its error at once; the
  // peer's later answer is then taken in its turn and dropped.
  Result<GlobalReply> SendRequest(const Context& ctx, std::string_view name, bool want_reply,
                                  crypto::ByteView payload = {});
  Result<GlobalReply> SendRequest(std::string_view name, bool want_reply,
                                  crypto::ByteView payload = {}) {
    return SendRequest(Background(), name, want_reply, payload);
  }

  // Opens a channel of `type` with type-specific `extra_data` and waits for the answer.
  // A refusal is an error carrying an OpenRefusal (see OpenRefusalOf). When `ctx` ends
  // first, returns its error at once; a channel the peer confirms after that is closed by
  // the reader as soon as the confirmation arrives, so nothing waits for the peer.
  Result<std::shared_ptr<Channel>> OpenChannel(const Context& ctx, std::string_view type,
                                               crypto::ByteView extra_data = {});
  Result<std::shared_ptr<Channel>> OpenChannel(std::string_view type,
                                               crypto::ByteView extra_data = {}) {
    return OpenChannel(Background(), type, extra_data);
  }

  // The next global request from the peer, in arrival order; nullptr once the connection
  // has ended.
  std::unique_ptr<Request> AcceptRequest();
  // The next channel the peer opens, in arrival order; nullptr once the connection ended.
  std::unique_ptr<NewChannel> AcceptChannel();

  // Starts a key re-exchange now.
  Result<void> Rekey();
  // Completed key exchanges (tests and diagnostics).
  std::uint64_t KeyExchanges() const;

  // Ends the connection: the stream is closed, every blocked call returns. Any thread.
  void Close();
  // True once the connection has ended.
  bool Done() const;
  // Waits until the connection has ended.
  void Wait() const;
  // Waits at most `timeout`; true when the connection has ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Why the connection ended (EofError() when the peer closed it cleanly); empty while live.
  std::optional<Error> Err() const;

 private:
  friend class Channel;
  friend class NewChannel;
  friend struct ConnectionImpl;
  friend Result<std::shared_ptr<Connection>> StartConnection(std::unique_ptr<ConnectionImpl>);
  Connection() = default;
  std::unique_ptr<ConnectionImpl> impl_;
};

}  // namespace tovix::ssh
