// Internals of Connection and Channel. Not part of the module's API.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ssh/byte_queue.h"
#include "ssh/channel.h"
#include "ssh/connection.h"
#include "ssh/transport.h"

namespace tovix::ssh {

// Limits of the connection layer.
inline constexpr std::uint32_t kInitialWindow = 2 * 1024 * 1024;
// The window a channel grants grows, doubling, up to this much while its reader keeps up
// (it emptied its queue since the last grant): a fast link is then not held back by the
// round trip of the window adjustments nor by a reader that was briefly not scheduled. A
// reader that falls behind stops the growth, and nothing is granted unless it reads, so
// the data queued for a channel never exceeds this.
inline constexpr std::uint32_t kMaxWindow = 16 * 1024 * 1024;
// Largest data per packet we send, and the maximum packet size we announce.
inline constexpr std::uint32_t kMaxDataPerPacket = 32 * 1024;
inline constexpr std::uint32_t kAnnouncedMaxPacket = 32 * 1024;
// Incoming channels, global requests and channel requests waiting for the application.
inline constexpr std::size_t kMaxQueuedChannels = 16;
inline constexpr std::size_t kMaxQueuedRequests = 16;
// Channels open at once on one connection.
inline constexpr std::size_t kMaxChannels = 256;
// Channels closed in both directions whose late messages are still dropped quietly.
inline constexpr std::size_t kMaxRecentlyClosed = 64;

// The answer to one incoming request, sent when all earlier ones are answered. A slot
// answered false may stand for `count` consecutive false answers: requests refused because
// their queue was full share one slot, so a flood behind an unanswered request costs a
// counter, not memory per request.
struct ReplySlot {
  bool ready = false;
  bool ok = false;
  std::uint64_t count = 1;
  crypto::Bytes payload;
};

// Keeps replies in request order (per connection for global requests, per channel).
struct OrderedReplies {
  std::mutex mu;
  std::deque<std::shared_ptr<ReplySlot>> slots;
  std::mutex send_mu;  // held while sending, so that replies leave in order

  // Queues one false answer behind the slots already waiting (merged into the last slot
  // when that is a false answer too). Under `mu`.
  void AppendRefusalLocked() {
    if (!slots.empty() && slots.back()->ready && !slots.back()->ok) {
      ++slots.back()->count;
      return;
    }
    auto slot = std::make_shared<ReplySlot>();
    slot->ready = true;
    slots.push_back(std::move(slot));
  }
};

// How requests and pending channels reach the connection once the Connection handle may
// be gone: `impl` is cleared (under `mu`) before the connection's internals are destroyed.
struct ReplyTarget {
  std::mutex mu;
  ConnectionImpl* impl = nullptr;
  // Sends a control message; fails once the connection is gone.
  Result<void> Send(crypto::ByteView message);
  // The same, sent only while `state` may still send (see ChannelState::MaySendLocked).
  Result<bool> SendOnChannel(ChannelState& state, crypto::ByteView message);
};

// An answer we wait for: to a global request, a channel request, or a channel open.
struct PendingReply {
  bool done = false;
  bool ok = false;
  crypto::Bytes payload;
};

struct ChannelState {
  std::mutex mu;
  // Waiters under `mu`: `data_cv` the readers of channel data, `window_cv` the writers
  // waiting for window, `cv` everyone else (requests, replies, the open). Data and window
  // changes wake only their own waiters, so a busy stream does not wake the request
  // handlers for every packet; every other change wakes all three (NotifyAllLocked).
  std::condition_variable cv;
  std::condition_variable data_cv;
  std::condition_variable window_cv;
  std::string type;
  std::uint32_t local_id = 0;
  std::uint32_t remote_id = 0;
  enum class Phase { kOpening, kOpen, kRefused } phase = Phase::kOpening;
  OpenRefusal refusal;
  std::uint64_t remote_window = 0;
  std::uint32_t remote_max_packet = 0;
  std::uint32_t local_window = kInitialWindow;  // bytes the peer may still send
  std::uint32_t window_size = kInitialWindow;   // the window we grant back to; grows
  bool caught_up = false;  // the reader emptied the queues since the last grant
  std::uint32_t consumed = 0;                   // read by the application, not yet granted
  ByteQueue data;
  ByteQueue stderr_data;
  bool wake_deferred = false;  // listed in ConnectionImpl::deferred_wakes (reader thread only)
  bool eof_received = false;
  bool close_received = false;
  bool eof_sent = false;
  bool close_sent = false;
  bool dead = false;  // the connection ended
  bool abandoned = false;  // the opener gave up before the answer: close once confirmed
  std::optional<Error> dead_error;
  std::deque<std::unique_ptr<Request>> requests;
  std::deque<std::shared_ptr<PendingReply>> pending_replies;
  std::shared_ptr<OrderedReplies> reply_order = std::make_shared<OrderedReplies>();

  // Whether we may still send on this channel: nothing may follow our CLOSE. Evaluated under
  // the transport's write lock (lock order: transport write lock, then `mu`), so the answer
  // and the packet leave in one order with the CLOSE.
  bool MaySendLocked() const { return !close_sent && !dead; }
  void NotifyAllLocked() {
    cv.notify_all();
    data_cv.notify_all();
    window_cv.notify_all();
  }
};

struct ConnectionImpl {
  std::unique_ptr<Transport> transport;
  bool is_server = false;
  std::string user;
  Permissions permissions;
  std::weak_ptr<Connection> self;
  std::shared_ptr<ReplyTarget> target = std::make_shared<ReplyTarget>();
  std::shared_ptr<OrderedReplies> global_order = std::make_shared<OrderedReplies>();
  std::thread reader;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::map<std::uint32_t, std::shared_ptr<ChannelState>> channels;
  // Local ids of channels closed in both directions lately, oldest first (bounded). Messages
  // for them are dropped: a peer may have raced them against the CLOSE. Their ids are not
  // reused while listed.
  std::deque<std::uint32_t> recently_closed;
  std::uint32_t next_id = 0;
  std::deque<std::unique_ptr<NewChannel>> incoming_channels;
  std::deque<std::unique_ptr<Request>> incoming_requests;
  std::deque<std::shared_ptr<PendingReply>> pending_global;
  std::mutex global_send_mu;  // keeps our global requests and their reply slots in order
  // Channels whose readers have data they were not yet woken for (reader thread only). A
  // busy stream wakes its reader per batch, not per packet: once the reader thread is
  // about to wait (for the stream, or to write), or a channel has kWakeBatch queued. A
  // woken reader thread preempted the connection's reader per packet, so both ran in
  // turn instead of side by side.
  static constexpr std::size_t kWakeBatch = 128 * 1024;
  std::vector<std::shared_ptr<ChannelState>> deferred_wakes;
  void WakeDeferred();

  // Sends a control message (replies, CLOSE, confirmations): queued during a key exchange
  // instead of waiting for it.
  Result<void> SendControl(crypto::ByteView message) {
    return transport->WritePacket(message, {}, true);
  }
  // Sends a message for channel `ch` unless we already sent its CLOSE (or the connection
  // ended); false when it was not sent. `control` as for SendControl.
  Result<bool> SendOnChannel(ChannelState& ch, crypto::ByteView head, crypto::ByteView body,
                             bool control);
  void ReadLoop();
  Result<void> Dispatch(crypto::ByteView payload);
  Result<void> OnGlobalRequest(crypto::ByteView payload);
  Result<void> OnGlobalReply(crypto::ByteView payload, bool ok);
  Result<void> OnChannelOpen(crypto::ByteView payload);
  // Channel messages: OnChannelMessage finds the channel and hands the message to the
  // handler of its type (the Locked ones run under the channel's lock; the others that take
  // the lock may release it before sending).
  Result<void> OnChannelMessage(std::uint8_t number, crypto::ByteView payload);
  Result<void> OnOpenConfirmation(ChannelState& ch, crypto::ByteView payload);
  Result<void> OnOpenFailure(ChannelState& ch, crypto::ByteView payload);
  // Both unlock the channel before waking its waiters (OnChannelData may leave the wake to
  // WakeDeferred).
  Result<void> OnWindowAdjust(ChannelState& ch, std::unique_lock<std::mutex>& lock,
                              crypto::ByteView payload);
  Result<void> OnChannelData(const std::shared_ptr<ChannelState>& ch,
                             std::unique_lock<std::mutex>& lock, std::uint8_t number,
                             crypto::ByteView payload);
  Result<void> OnChannelClose(ChannelState& ch, std::unique_lock<std::mutex>& lock);
  Result<void> OnChannelRequest(const std::shared_ptr<ChannelState>& ch,
                                std::unique_lock<std::mutex>& lock, crypto::ByteView payload);
  Result<void> OnChannelReplyLocked(ChannelState& ch, bool ok);
  std::shared_ptr<ChannelState> FindChannel(std::uint32_t local_id);
  // Allocates a local channel id and registers `state`; false when too many channels.
  bool AddChannel(const std::shared_ptr<ChannelState>& state);
  void RemoveChannel(std::uint32_t local_id);
  // Removes a channel whose CLOSE was both sent and received, remembering its id for a while.
  void RetireChannel(std::uint32_t local_id);
  bool RecentlyClosedLocked(std::uint32_t local_id) const;
  // Ends the connection once: records `error`, closes the stream, wakes every waiter.
  void Shutdown(Error error);
  // Sends the ready replies at the front of `order`.
  static void FlushReplies(ReplyTarget& target, OrderedReplies& order, bool is_channel,
                           const std::weak_ptr<ChannelState>& channel,
                           std::uint32_t remote_channel);
  // Answers one request false in its turn without keeping it (its queue is full).
  static void RefuseRequest(ReplyTarget& target, OrderedReplies& order, bool is_channel,
                            const std::weak_ptr<ChannelState>& channel,
                            std::uint32_t remote_channel);
  Error DeadError() const;
};

}  // namespace tovix::ssh

namespace tovix::ssh {
// Wraps authenticated internals in a Connection and starts its reader thread.
Result<std::shared_ptr<Connection>> StartConnection(std::unique_ptr<ConnectionImpl> impl);
}  // namespace tovix::ssh
