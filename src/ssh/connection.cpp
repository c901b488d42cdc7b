/*
 * Runs the multiplexed part of an SSH connection over a finished transport. One reader thread,
 * started by StartConnection, reads packets in order; Dispatch passes them to handlers that update
 * shared state under locks and wake the callers waiting for it. Callers register a pending reply
 * or a channel before their packet leaves, because the answer can arrive at once. Replies to
 * requests carry no id and are matched by order alone, so both directions keep queues in wire
 * order. Shutdown takes effect once, whoever calls it first, and fails whatever is still waiting.
 */
#include "ssh/connection.h"

#include <functional>

#include "base/thread_name.h"
#include "ssh/connection_impl.h"
#include "ssh/messages.h"
#include "ssh/packet.h"
#include "ssh/wire.h"

namespace tovix::ssh {

// Gives nullopt for failures that did not come from the peer's refusal, such as the local channel
// limit, so a caller can tell the two apart.
std::optional<OpenRefusal> OpenRefusalOf(const Error& error) {
  const OpenRefusal* refusal = PayloadOf<OpenRefusal>(error);
  if (refusal == nullptr) return std::nullopt;
  return *refusal;
}

namespace {

// The refusal's node reads as the peer's message and carries the refusal itself.
Error RefusedError(const OpenRefusal& refusal) {
  Error refused = Error(refusal.message).WithPayload(refusal);
  return Errorf("ssh: rejected: %s (%w)", OpenFailureReasonText(refusal.reason), refused);
}

// The channel field is the recipient's number for the channel, so callers pass the peer's id, not
// local_id.
crypto::Bytes ChannelOnlyMessage(std::uint8_t number, std::uint32_t channel) {
  crypto::Bytes out;
  WireWriter w(out);
  w.Byte(number);
  w.Uint32(channel);
  return out;
}

crypto::Bytes OpenFailureMessage(std::uint32_t remote, std::uint32_t reason,
                                 std::string_view message) {
  crypto::Bytes out;
  WireWriter w(out);
  w.Byte(kMsgChannelOpenFailure);
  w.Uint32(remote);
  w.Uint32(reason);
  w.String(message);
  w.String(std::string_view());
  return out;
}

}  // namespace

// ---- ReplyTarget, Request, NewChannel ----

Result<void> ReplyTarget::Send(crypto::ByteView message) {
  // Held for the whole send: ~Connection clears impl under the same mutex, so the connection
  // cannot be destroyed halfway through. Requests and new channels may outlive the connection and
  // get an error here afterwards.
  std::lock_guard<std::mutex> lock(mu);
  if (impl == nullptr) return Error("ssh: connection closed");
  return impl->SendControl(message);
}

Result<bool> ReplyTarget::SendOnChannel(ChannelState& state, crypto::ByteView message) {
  // Locked for the same reason as in Send. A result of false means the channel may no longer send
  // and the message was dropped.
  std::lock_guard<std::mutex> lock(mu);
  if (impl == nullptr) return Error("ssh: connection closed");
  return impl->SendOnChannel(state, message, {}, true);
}

void ConnectionImpl::FlushReplies(ReplyTarget& target, OrderedReplies& order, bool is_channel,
                                  const std::weak_ptr<ChannelState>& channel,
                                  std::uint32_t remote_channel) {
  // Held from taking a slot until its answer is written. Otherwise one thread could take the first
  // slot, another the second, and the second answer could reach the wire first. order.mu is
  // separate and held only briefly, so the reader thread can add slots during a slow write.
  std::lock_guard<std::mutex> send_lock(order.send_mu);
  for (;;) {
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard<std::mutex> lock(order.mu);
      // Stops at the first unanswered slot. If requests 1, 2 and 3 are queued and 2 and 3 are
      // answered, nothing is sent; the answer to 1 then releases all three.
      if (order.slots.empty() || !order.slots.front()->ready) return;
      slot = order.slots.front();
      order.slots.pop_front();
    }
    crypto::Bytes msg;
    WireWriter w(msg);
    if (is_channel) {
      // No reply may follow our CLOSE: SendOnChannel drops it then.
      auto state = channel.lock();
      // With the channel state gone its answers have nowhere to go, but the loop goes on so that
      // the ready slots are still removed.
      if (!state) continue;
      w.Byte(slot->ok ? kMsgChannelSuccess : kMsgChannelFailure);
      w.Uint32(remote_channel);
      // One slot can stand for several identical answers; each is still a message of its own,
      // since the peer counts replies.
      for (std::uint64_t i = 0; i < slot->count; ++i) {
        auto sent = target.SendOnChannel(*state, msg);
        if (!sent || !*sent) break;
      }
    } else {
      w.Byte(slot->ok ? kMsgRequestSuccess : kMsgRequestFailure);
      if (slot->ok) w.Raw(slot->payload);
      for (std::uint64_t i = 0; i < slot->count; ++i) {
        if (!target.Send(msg)) break;
      }
    }
  }
}

void ConnectionImpl::RefuseRequest(ReplyTarget& target, OrderedReplies& order, bool is_channel,
                                   const std::weak_ptr<ChannelState>& channel,
                                   std::uint32_t remote_channel) {
  {
    std::lock_guard<std::mutex> lock(order.mu);
    // Queued behind the unanswered requests instead of sent directly: the peer matches replies by
    // order and would take an early refusal for the answer to an older request.
    order.AppendRefusalLocked();
  }
  FlushReplies(target, order, is_channel, channel, remote_channel);
}

// A request dropped without an answer is refused. Its slot would otherwise stay unready and hold
// back the answers to all later requests in the same queue. After an explicit Reply this call
// changes nothing.
Request::~Request() {
  [[maybe_unused]] auto r = Reply(false);
}

Result<void> Request::Reply(bool ok, crypto::ByteView payload) {
  // The slot is also missing when the handler found the queue full. RefuseRequest answers that
  // request, so its destructor must not answer a second time.
  if (!want_reply_ || !slot_) return Ok();
  {
    std::lock_guard<std::mutex> lock(order_->mu);
    // The first answer counts; a later one is ignored and still returns Ok.
    if (slot_->ready) return Ok();
    slot_->ready = true;
    slot_->ok = ok;
    // Channel replies have no data field, so a payload is kept for global requests only.
    if (ok && !is_channel_) slot_->payload.assign(payload.begin(), payload.end());
  }
  // Ok means the answer is recorded, not that it has been sent: an older unanswered request may
  // still hold it back.
  ConnectionImpl::FlushReplies(*target_, *order_, is_channel_, channel_, remote_channel_);
  return Ok();
}

// A channel open that the application drops unanswered is rejected, so the peer is not left
// waiting.
NewChannel::~NewChannel() {
  if (!answered_) [[maybe_unused]]
    auto r = Reject(kOpenAdministrativelyProhibited, "rejected");
}

Result<void> NewChannel::Reject(std::uint32_t reason, std::string_view message) {
  if (answered_) return Error("ssh: channel already answered");
  // Set before sending, so the destructor does not try a second rejection when this one fails.
  answered_ = true;
  return target_->Send(OpenFailureMessage(remote_id_, reason, message));
}

Result<std::shared_ptr<Channel>> NewChannel::Accept() {
  if (answered_) return Error("ssh: channel already answered");
  // A waiting channel does not keep the connection alive, so the connection may be gone by now.
  std::shared_ptr<Connection> conn = connection_.lock();
  if (!conn) return Error("ssh: connection closed");
  ConnectionImpl& impl = *conn->impl_;
  auto state = std::make_shared<ChannelState>();
  state->type = type_;
  state->remote_id = remote_id_;
  state->remote_window = remote_window_;
  state->remote_max_packet = remote_max_packet_;
  // Open from the start, unlike in OpenChannel: the peer may send data as soon as it sees the
  // confirmation, and OnChannelMessage rejects messages for a channel that is not open.
  state->phase = ChannelState::Phase::kOpen;
  // Must come before the confirmation, which carries the local_id assigned here and after which
  // messages for that id may arrive.
  if (!impl.AddChannel(state)) {
    // AddChannel fails either at the limit or after shutdown. If the rejection can still be sent,
    // the limit was the cause; if not, the connection's own error is returned.
    return Reject(kOpenResourceShortage, "too many channels").has_value()
               ? Result<std::shared_ptr<Channel>>(Error("ssh: too many channels"))
               : Result<std::shared_ptr<Channel>>(impl.DeadError());
  }
  answered_ = true;
  crypto::Bytes msg;
  WireWriter w(msg);
  w.Byte(kMsgChannelOpenConfirmation);
  w.Uint32(remote_id_);
  w.Uint32(state->local_id);
  w.Uint32(kInitialWindow);
  w.Uint32(kAnnouncedMaxPacket);
  if (auto r = impl.SendControl(msg); !r) {
    // No Channel will own this state, so its entry is removed to free the place.
    impl.RemoveChannel(state->local_id);
    return r.error();
  }
  return std::shared_ptr<Channel>(new Channel(std::move(conn), std::move(state)));
}

// ---- Connection ----

Connection::~Connection() {
  if (!impl_) return;
  // Closes the transport, which makes the reader's ReadPacket fail so that the join below can
  // finish.
  impl_->Shutdown(Error("ssh: connection closed"));
  if (impl_->reader.joinable()) {
    // The last reference may be dropped on the reader thread itself, and a thread cannot join
    // itself. Leaving it joinable is no option either: destroying a joinable std::thread
    // terminates the process.
    if (impl_->reader.get_id() == std::this_thread::get_id()) {
      impl_->reader.detach();
    } else {
      impl_->reader.join();
    }
  }
  // Waits for an answer that is being sent, then makes later answers from surviving requests fail
  // instead of using the destroyed impl.
  std::lock_guard<std::mutex> lock(impl_->target->mu);
  impl_->target->impl = nullptr;
}

crypto::ByteView Connection::SessionID() const {
  return impl_->transport->session_id();
}
const std::string& Connection::User() const {
  return impl_->user;
}
const Permissions& Connection::permissions() const {
  return impl_->permissions;
}
const std::string& Connection::PeerVersion() const {
  return impl_->transport->peer_version();
}
const PublicKey& Connection::HostKey() const {
  return impl_->transport->host_key();
}
std::uint64_t Connection::KeyExchanges() const {
  return impl_->transport->key_exchanges();
}
Result<void> Connection::Rekey() {
  return impl_->transport->RequestKeyExchange();
}
// Does not join the reader thread; the destructor does that. If the connection has already ended,
// the earlier error is kept.
void Connection::Close() {
  impl_->Shutdown(Error("ssh: connection closed"));
}

bool Connection::Done() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->done;
}

// Shutdown sets done before it marks the channels dead, so a return from here does not mean that
// each channel has been told yet.
void Connection::Wait() const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->done; });
}

// Returns false when the timeout passes while the connection is still up.
bool Connection::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->done; });
}

std::optional<Error> Connection::Err() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->err;
}

Result<GlobalReply> Connection::SendRequest(const Context& ctx, std::string_view name,
                                            bool want_reply, crypto::ByteView payload) {
  if (std::optional<Error> done = ctx.err()) return *std::move(done);
  ConnectionImpl& impl = *impl_;
  crypto::Bytes msg;
  WireWriter w(msg);
  w.Byte(kMsgGlobalRequest);
  w.String(name);
  w.Bool(want_reply);
  if (msg.size() + payload.size() > kMaxPayload) return Error("ssh: request too large");
  // No pending reply is registered here: the peer will not answer, and a leftover entry would take
  // the answer meant for the next request.
  if (!want_reply) {
    if (auto r = impl.transport->WritePacket(msg, payload); !r) return r.error();
    return GlobalReply{true, {}};
  }
  auto pending = std::make_shared<PendingReply>();
  {
    // Makes queueing the entry and writing the packet one step. Without it two threads could queue
    // A then B but send B then A, and each would get the other's answer. impl.mu is not held
    // during the write, so the reader thread can go on handling packets.
    std::lock_guard<std::mutex> send_lock(impl.global_send_mu);
    {
      std::lock_guard<std::mutex> lock(impl.mu);
      // Shutdown has already cleared the pending list, so an entry added now would never be
      // completed.
      if (impl.done) return impl.DeadError();
      impl.pending_global.push_back(pending);
    }
    if (auto r = impl.transport->WritePacket(msg, payload); !r) {
      // The entry is queued, but its request may not have reached the peer. Later replies would
      // then go to the wrong callers, so the connection is ended.
      impl.Shutdown(r.error());
      return r.error();
    }
  }
  // Registered before the lock is taken and released after it (the callback takes it).
  const Context::Registration wake = ctx.on_done([&impl] {
    // Taken so that the wake-up cannot fall between the waiter's check of ctx and its going to
    // sleep, where it would be lost.
    std::lock_guard<std::mutex> lock(impl.mu);
    impl.cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(impl.mu);
  impl.cv.wait(lock, [&] { return pending->done || impl.done || ctx.is_done(); });
  // Tested first: an answer that has arrived wins over a cancellation or shutdown that came at the
  // same time.
  if (pending->done) return GlobalReply{pending->ok, std::move(pending->payload)};
  // The entry stays in pending_global after a cancellation, so the late answer is matched to it
  // and not to the next request.
  if (!impl.done) return ctx.err().value_or(CanceledError());
  return impl.DeadError();
}

Result<std::shared_ptr<Channel>> Connection::OpenChannel(const Context& ctx,
                                                         std::string_view type,
                                                         crypto::ByteView extra_data) {
  if (std::optional<Error> done = ctx.err()) return *std::move(done);
  ConnectionImpl& impl = *impl_;
  auto state = std::make_shared<ChannelState>();
  state->type = std::string(type);
  // Registered before the open is sent, because the peer's answer names the local_id assigned here
  // and the reader looks it up.
  if (!impl.AddChannel(state)) {
    std::lock_guard<std::mutex> lock(impl.mu);
    return impl.done ? impl.DeadError() : Error("ssh: too many channels");
  }
  crypto::Bytes msg;
  WireWriter w(msg);
  w.Byte(kMsgChannelOpen);
  w.String(type);
  w.Uint32(state->local_id);
  w.Uint32(kInitialWindow);
  w.Uint32(kAnnouncedMaxPacket);
  if (msg.size() + extra_data.size() > kMaxPayload) {
    impl.RemoveChannel(state->local_id);
    return Error("ssh: channel open data too large");
  }
  if (auto r = impl.transport->WritePacket(msg, extra_data); !r) {
    impl.RemoveChannel(state->local_id);
    return r.error();
  }
  // Registered before the lock is taken and released after it (the callback takes it).
  const Context::Registration wake = ctx.on_done([state] {
    std::lock_guard<std::mutex> lock(state->mu);
    state->NotifyAllLocked();
  });
  std::unique_lock<std::mutex> lock(state->mu);
  state->cv.wait(lock, [&] {
    return state->phase != ChannelState::Phase::kOpening || state->dead || ctx.is_done();
  });
  // Checked under state->mu, which OnOpenConfirmation also holds. The confirmation is therefore
  // either seen here or finds abandoned set; a channel cannot slip between the two. Until the peer
  // answers, the entry keeps its place and counts towards the limit.
  if (state->phase == ChannelState::Phase::kOpening && !state->dead) {
    state->abandoned = true;  // the reader closes it once the peer confirms
    return ctx.err().value_or(CanceledError());
  }
  if (state->phase == ChannelState::Phase::kRefused) return RefusedError(state->refusal);
  // Still opening here means the connection died first. A channel confirmed just before the end is
  // returned all the same, and its writes then report the connection's error.
  if (state->phase != ChannelState::Phase::kOpen) return impl.DeadError();
  lock.unlock();
  return std::shared_ptr<Channel>(new Channel(shared_from_this(), std::move(state)));
}

std::unique_ptr<Request> Connection::AcceptRequest() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->incoming_requests.empty() || impl_->done; });
  // Shutdown empties the queue, so requests still waiting at that point are not handed out;
  // nullptr tells an accept loop to stop.
  if (impl_->incoming_requests.empty()) return nullptr;
  auto req = std::move(impl_->incoming_requests.front());
  impl_->incoming_requests.pop_front();
  return req;
}

std::unique_ptr<NewChannel> Connection::AcceptChannel() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->incoming_channels.empty() || impl_->done; });
  if (impl_->incoming_channels.empty()) return nullptr;
  auto ch = std::move(impl_->incoming_channels.front());
  impl_->incoming_channels.pop_front();
  return ch;
}

Result<std::shared_ptr<Connection>> StartConnection(std::unique_ptr<ConnectionImpl> impl) {
  std::shared_ptr<Connection> conn(new Connection());
  conn->impl_ = std::move(impl);
  ConnectionImpl* raw = conn->impl_.get();
  // Both must be set before the thread starts: the first packet may already create a NewChannel
  // that needs self or a request answered through target.
  raw->self = conn;
  raw->target->impl = raw;
  // Captures a plain pointer. A shared_ptr would let the thread keep its own connection alive, and
  // the destructor, which normally stops and joins the thread, would not run.
  raw->reader = std::thread([raw] {
    NameThisThread("ssh-read");
    raw->ReadLoop();
  });
  return conn;
}

// ---- ConnectionImpl ----

Error ConnectionImpl::DeadError() const {
  // A plain end of stream becomes a readable message; other causes are passed on, so waiting calls
  // report the real reason.
  if (err) {
    if (HasKind(*err, ErrorKind::kEof)) return Error("ssh: connection closed by peer");
    return *err;
  }
  return Error("ssh: connection closed");
}

// Returns a shared pointer so that the state stays valid after mu is released, even if another
// thread removes the channel meanwhile.
std::shared_ptr<ChannelState> ConnectionImpl::FindChannel(std::uint32_t local_id) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = channels.find(local_id);
  return it == channels.end() ? nullptr : it->second;
}

bool ConnectionImpl::AddChannel(const std::shared_ptr<ChannelState>& state) {
  std::lock_guard<std::mutex> lock(mu);
  // Checked under the lock with which Shutdown empties the map, so no channel can be added after
  // that and miss being marked dead.
  if (done || channels.size() >= kMaxChannels) return false;
  while (channels.count(next_id) != 0 || RecentlyClosedLocked(next_id)) ++next_id;
  // Ids in use or recently closed have been skipped, which matters once the counter wraps: if 5 is
  // open and 6 recently closed, a next_id of 5 yields 7. A reused id could receive late messages
  // meant for the old channel.
  state->local_id = next_id++;
  channels.emplace(state->local_id, state);
  return true;
}

// For channels that never got going, such as a refused open. The id is not remembered, so a later
// message for it is a protocol error; RetireChannel is for closed ones.
void ConnectionImpl::RemoveChannel(std::uint32_t local_id) {
  std::lock_guard<std::mutex> lock(mu);
  channels.erase(local_id);
}

void ConnectionImpl::RetireChannel(std::uint32_t local_id) {
  std::lock_guard<std::mutex> lock(mu);
  // Already gone after Shutdown or an earlier call; returning here keeps an id from being
  // remembered twice.
  if (channels.erase(local_id) == 0) return;
  // The oldest id is forgotten at the limit; after that it may be reused, and a message for it
  // counts as an error.
  if (recently_closed.size() >= kMaxRecentlyClosed) recently_closed.pop_front();
  recently_closed.push_back(local_id);
}

bool ConnectionImpl::RecentlyClosedLocked(std::uint32_t local_id) const {
  for (std::uint32_t id : recently_closed) {
    if (id == local_id) return true;
  }
  return false;
}

Result<bool> ConnectionImpl::SendOnChannel(ChannelState& ch, crypto::ByteView head,
                                           crypto::ByteView body, bool control) {
  // The check runs under the transport's write lock. Since close_sent is set before CLOSE is
  // written, a packet either goes out ahead of CLOSE or is dropped with result false. The lock
  // order is thus write lock first, then ch.mu, so code holding ch.mu must release it before
  // sending on a channel.
  return transport->WritePacketIf(
      [&ch] {
        std::lock_guard<std::mutex> lock(ch.mu);
        return ch.MaySendLocked();
      },
      head, body, control);
}

void ConnectionImpl::Shutdown(Error error) {
  std::map<std::uint32_t, std::shared_ptr<ChannelState>> dying;
  std::deque<std::unique_ptr<NewChannel>> channels_left;
  std::deque<std::unique_ptr<Request>> requests_left;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The first caller wins and its error is the one that is kept, for example when Close makes
    // the reader's ReadPacket fail and the reader calls this too.
    if (done) return;
    done = true;
    err = error;
    dying.swap(channels);
    channels_left.swap(incoming_channels);
    requests_left.swap(incoming_requests);
    // Waiting callers hold their own reference to the entry and are woken through done.
    pending_global.clear();
  }
  transport->Close();
  cv.notify_all();
  for (auto& [id, state] : dying) {
    // Declared outside the locked block so that the requests are destroyed after state->mu is
    // released: their destructors may send a refusal, which takes that mutex again.
    std::deque<std::unique_ptr<Request>> left;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->dead = true;
      state->dead_error = DeadError();
      left.swap(state->requests);
    }
    state->NotifyAllLocked();
  }
  // The queued requests and channels are dropped here, outside every lock; their answers
  // fail quietly on the closed transport.
}

void ConnectionImpl::ReadLoop() {
  // Wake-ups that were put off must be given before this thread blocks for more input, or a reader
  // would sleep beside data already queued for it.
  const std::function<void()> before_wait = [this] { WakeDeferred(); };
  for (;;) {
    auto payload = transport->ReadPacket(before_wait);
    if (!payload) {
      WakeDeferred();
      Shutdown(payload.error());
      return;
    }
    if (auto r = Dispatch(*payload); !r) {
      WakeDeferred();
      // Tells the peer why before Shutdown closes the transport. A failed read above gets no such
      // message, as the stream itself has ended or broken.
      transport->SendDisconnect(kDisconnectProtocolError, r.error().text());
      Shutdown(r.error());
      return;
    }
  }
}

void ConnectionImpl::WakeDeferred() {
  // The list and the wake_deferred flags are used by the reader thread's own code only, so no lock
  // is taken. The list holds shared pointers, which keep a state alive if its channel is removed
  // before the wake-up.
  for (const std::shared_ptr<ChannelState>& ch : deferred_wakes) {
    ch->wake_deferred = false;
    ch->data_cv.notify_all();
  }
  deferred_wakes.clear();
}

Result<void> ConnectionImpl::Dispatch(crypto::ByteView payload) {
  // Relies on the transport never returning an empty payload.
  const std::uint8_t number = payload[0];
  // Everything but channel data may send or wait: the readers get what they have first.
  if (number != kMsgChannelData && number != kMsgChannelExtendedData) WakeDeferred();
  switch (number) {
    case kMsgGlobalRequest:
      return OnGlobalRequest(payload);
    case kMsgRequestSuccess:
      return OnGlobalReply(payload, true);
    case kMsgRequestFailure:
      return OnGlobalReply(payload, false);
    case kMsgChannelOpen:
      return OnChannelOpen(payload);
    case kMsgChannelOpenConfirmation:
    case kMsgChannelOpenFailure:
    case kMsgChannelWindowAdjust:
    case kMsgChannelData:
    case kMsgChannelExtendedData:
    case kMsgChannelEof:
    case kMsgChannelClose:
    case kMsgChannelRequest:
    case kMsgChannelSuccess:
    case kMsgChannelFailure:
      return OnChannelMessage(number, payload);
    case kMsgUserauthSuccess:
    case kMsgUserauthBanner:
      return Ok();  // late authentication messages carry nothing for us
    // An unknown message does not end the connection. The reply names the packet by sequence
    // number, which must be fetched before the next packet is read.
    default: {
      crypto::Bytes msg;
      WireWriter w(msg);
      w.Byte(kMsgUnimplemented);
      w.Uint32(transport->last_read_seq());
      return SendControl(msg);
    }
  }
}

Result<void> ConnectionImpl::OnGlobalRequest(crypto::ByteView payload) {
  auto m = ParseGlobalRequest(payload);
  if (!m) return m.error();
  std::unique_ptr<Request> req(new Request());
  req->name_ = std::string(m->name);
  req->want_reply_ = m->want_reply;
  req->payload_.assign(m->data.begin(), m->data.end());
  req->target_ = target;
  req->order_ = global_order;
  // Only this reader thread adds requests, so the room checked here is still there below.
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    full = done || incoming_requests.size() >= kMaxQueuedRequests;
  }
  if (full) {
    // Answered false in order, without a slot of its own.
    if (m->want_reply) RefuseRequest(*target, *global_order, false, {}, 0);
    return Ok();
  }
  // The slot is queued before the request becomes visible to AcceptRequest. The other way round, a
  // fast Reply could flush before its slot was there, and the answer would sit unsent until some
  // later one.
  if (m->want_reply) {
    req->slot_ = std::make_shared<ReplySlot>();
    std::lock_guard<std::mutex> lock(global_order->mu);
    global_order->slots.push_back(req->slot_);
  }
  std::lock_guard<std::mutex> lock(mu);
  incoming_requests.push_back(std::move(req));
  cv.notify_all();
  return Ok();
}

Result<void> ConnectionImpl::OnGlobalReply(crypto::ByteView payload, bool ok) {
  std::lock_guard<std::mutex> lock(mu);
  // An answer that nobody asked for means the two sides no longer agree on the order, so the error
  // ends the connection.
  if (pending_global.empty()) return Error("ssh: unexpected global request reply");
  auto pending = pending_global.front();
  pending_global.pop_front();
  pending->done = true;
  pending->ok = ok;
  // The first byte is the message number and is left out: a payload of 5 bytes gives 4 bytes of
  // reply data.
  if (ok) pending->payload.assign(payload.begin() + 1, payload.end());
  cv.notify_all();
  return Ok();
}

Result<void> ConnectionImpl::OnChannelOpen(crypto::ByteView payload) {
  auto m = ParseChannelOpen(payload);
  if (!m) return m.error();
  // With a packet limit of 0, Channel::WriteStream would take 0 bytes each round and never finish.
  if (m->max_packet == 0) {
    return SendControl(OpenFailureMessage(m->sender, kOpenAdministrativelyProhibited,
                                          "invalid maximum packet size"));
  }
  std::unique_ptr<NewChannel> ch(new NewChannel());
  ch->type_ = std::string(m->type);
  ch->extra_.assign(m->data.begin(), m->data.end());
  ch->remote_id_ = m->sender;
  ch->remote_window_ = m->window;
  ch->remote_max_packet_ = m->max_packet;
  ch->connection_ = self;
  ch->target_ = target;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Channels waiting to be accepted count towards the limit together with the open ones. Accept
    // checks again, because OpenChannel may have taken the remaining places meanwhile.
    if (!done && incoming_channels.size() < kMaxQueuedChannels &&
        channels.size() + incoming_channels.size() < kMaxChannels) {
      incoming_channels.push_back(std::move(ch));
      cv.notify_all();
      return Ok();
    }
  }
  // The refusal is sent below, so the destructor must not send another.
  ch->answered_ = true;
  return SendControl(OpenFailureMessage(m->sender, kOpenResourceShortage, "too many channels"));
}

Result<void> ConnectionImpl::OnChannelMessage(std::uint8_t number, crypto::ByteView payload) {
  auto recipient = ParseChannelOnly(payload);
  if (!recipient) return recipient.error();
  std::shared_ptr<ChannelState> ch = FindChannel(*recipient);
  if (!ch) {
    // A peer may have sent data or a request before it saw our CLOSE, yet after its own:
    // drop such late messages (a request among them gets no answer, since our CLOSE is out).
    // Answers to an open are never late, and a channel never opened stays an error.
    const bool late = number != kMsgChannelOpenConfirmation && number != kMsgChannelOpenFailure;
    std::lock_guard<std::mutex> lock(mu);
    if (late && RecentlyClosedLocked(*recipient)) return Ok();
    return Errorf("ssh: message %d for unknown channel %d", number, *recipient);
  }
  // Both are handled before the phase check below, since the channel is still opening when they
  // arrive.
  if (number == kMsgChannelOpenConfirmation) return OnOpenConfirmation(*ch, payload);
  if (number == kMsgChannelOpenFailure) return OnOpenFailure(*ch, payload);

  // The lock is handed to some handlers by reference so that they can release it before they send
  // or wake anyone.
  std::unique_lock<std::mutex> lock(ch->mu);
  if (ch->phase != ChannelState::Phase::kOpen) return Error("ssh: message for unopened channel");
  switch (number) {
    case kMsgChannelWindowAdjust:
      return OnWindowAdjust(*ch, lock, payload);
    case kMsgChannelData:
    case kMsgChannelExtendedData:
      return OnChannelData(ch, lock, number, payload);
    case kMsgChannelEof:
      // Data already queued stays readable; ReadStream reports the end only once its queue is
      // empty.
      ch->eof_received = true;
      ch->NotifyAllLocked();
      return Ok();
    case kMsgChannelClose:
      return OnChannelClose(*ch, lock);
    case kMsgChannelRequest:
      return OnChannelRequest(ch, lock, payload);
    case kMsgChannelSuccess:
    case kMsgChannelFailure:
      return OnChannelReplyLocked(*ch, number == kMsgChannelSuccess);
    default:
      return Error("ssh: unexpected channel message");
  }
}

Result<void> ConnectionImpl::OnOpenConfirmation(ChannelState& ch, crypto::ByteView payload) {
  auto m = ParseChannelOpenConfirmation(payload);
  if (!m) return m.error();
  {
    std::lock_guard<std::mutex> lock(ch.mu);
    if (ch.phase != ChannelState::Phase::kOpening) {
      return Error("ssh: duplicate open confirmation");
    }
    if (m->max_packet == 0) return Error("ssh: invalid maximum packet size");
    // The peer's values are stored under the same lock as the phase change, so a woken OpenChannel
    // or a first Write sees them complete.
    ch.remote_id = m->sender;
    ch.remote_window = m->window;
    ch.remote_max_packet = m->max_packet;
    ch.phase = ChannelState::Phase::kOpen;
    ch.NotifyAllLocked();
    if (!ch.abandoned) return Ok();
    // Nobody took the channel: close it at once. close_sent is set before the CLOSE
    // leaves, so no message of ours follows it; the peer's CLOSE retires the channel.
    ch.close_sent = true;
  }
  return SendControl(ChannelOnlyMessage(kMsgChannelClose, m->sender));
}

Result<void> ConnectionImpl::OnOpenFailure(ChannelState& ch, crypto::ByteView payload) {
  auto m = ParseChannelOpenFailure(payload);
  if (!m) return m.error();
  {
    std::lock_guard<std::mutex> lock(ch.mu);
    if (ch.phase != ChannelState::Phase::kOpening) return Error("ssh: unexpected open failure");
    ch.phase = ChannelState::Phase::kRefused;
    ch.refusal.reason = m->reason;
    ch.refusal.message = std::string(m->message);
    ch.NotifyAllLocked();
  }
  // The id is not kept among the recently closed, as the peer never had this channel. This also
  // frees the place of an open whose caller has given up.
  RemoveChannel(ch.local_id);
  return Ok();
}

// The two handlers of a busy stream wake their waiters after unlocking the channel, so a
// woken reader or writer does not block at once on the lock still held here.
Result<void> ConnectionImpl::OnWindowAdjust(ChannelState& ch, std::unique_lock<std::mutex>& lock,
                                            crypto::ByteView payload) {
  auto m = ParseWindowAdjust(payload);
  if (!m) return m.error();
  // The window never exceeds 2^32-1; a larger total is cut there.
  ch.remote_window = std::min<std::uint64_t>(ch.remote_window + m->bytes, 0xffffffffu);
  lock.unlock();
  // Wakes writers blocked on a used-up window; data readers wait on data_cv and are left asleep.
  ch.window_cv.notify_all();
  return Ok();
}

Result<void> ConnectionImpl::OnChannelData(const std::shared_ptr<ChannelState>& state,
                                           std::unique_lock<std::mutex>& lock, std::uint8_t number,
                                           crypto::ByteView payload) {
  ChannelState& ch = *state;
  auto m = ParseChannelData(payload);
  if (!m) return m.error();
  // local_window is what we granted and the peer has not yet used, so the check bounds the memory
  // a peer can make us queue.
  if (m->data.size() > ch.local_window || m->data.size() > kMaxPayload) {
    return Error("ssh: peer sent data beyond the channel window");
  }
  if (ch.eof_received || ch.close_received) return Error("ssh: data after EOF");
  // Charged even when the data is then discarded. ReadStream grants nothing after our CLOSE, so a
  // peer that keeps sending soon runs into the check above.
  ch.local_window -= static_cast<std::uint32_t>(m->data.size());
  if (ch.close_sent) {
    return Ok();  // we are closing: discard
  }
  if (number == kMsgChannelData) {
    ch.data.Append(m->data);
  } else if (m->data_type == 1) {
    ch.stderr_data.Append(m->data);
  } else {
    // Other extended types are not delivered; grant their window back on the next read.
    ch.consumed += static_cast<std::uint32_t>(m->data.size());
  }
  // Small packets share a wake-up: ten in a row for one channel wake its reader once, before the
  // thread waits or handles another kind of message. At kWakeBatch queued bytes the reader is
  // woken without delay.
  const bool batch_full = ch.data.size() + ch.stderr_data.size() >= kWakeBatch;
  lock.unlock();
  if (batch_full) {
    ch.data_cv.notify_all();
  } else if (!ch.wake_deferred) {
    // The flag keeps a channel from entering the list twice.
    ch.wake_deferred = true;
    deferred_wakes.push_back(state);
  }
  return Ok();
}

Result<void> ConnectionImpl::OnChannelClose(ChannelState& ch,
                                            std::unique_lock<std::mutex>& lock) {
  ch.close_received = true;
  // The peer's CLOSE is answered with ours unless ours is already out; each side sends it once.
  const bool echo = !ch.close_sent;
  ch.close_sent = true;
  // Requests queued before the CLOSE stay deliverable; their replies are not sent.
  ch.NotifyAllLocked();
  const std::uint32_t remote = ch.remote_id;
  lock.unlock();
  // close_sent is set before the echo leaves, so no message of ours follows it.
  auto r = echo ? SendControl(ChannelOnlyMessage(kMsgChannelClose, remote)) : Ok();
  // Both sides have now closed, so the entry goes even if the echo failed. Remembering the id lets
  // late messages be dropped quietly.
  RetireChannel(ch.local_id);
  return r;
}

Result<void> ConnectionImpl::OnChannelRequest(const std::shared_ptr<ChannelState>& ch,
                                              std::unique_lock<std::mutex>& lock,
                                              crypto::ByteView payload) {
  auto m = ParseChannelRequest(payload);
  if (!m) return m.error();
  std::unique_ptr<Request> req(new Request());
  req->name_ = std::string(m->type);
  req->want_reply_ = m->want_reply;
  req->payload_.assign(m->data.begin(), m->data.end());
  req->is_channel_ = true;
  req->remote_channel_ = ch->remote_id;
  req->channel_ = ch;
  req->target_ = target;
  req->order_ = ch->reply_order;
  if (ch->close_sent || ch->requests.size() >= kMaxQueuedRequests) {
    // Queue full (or our CLOSE sent): answered false in order, without a slot of its own.
    lock.unlock();
    // ch->mu has to be released by now: flushing the refusal goes through SendOnChannel, which
    // locks it again.
    if (m->want_reply) RefuseRequest(*target, *ch->reply_order, true, ch, ch->remote_id);
    return Ok();
  }
  // The slot and the request are added while ch->mu is held, so AcceptRequest cannot hand out a
  // request whose slot is not queued yet.
  if (m->want_reply) {
    req->slot_ = std::make_shared<ReplySlot>();
    std::lock_guard<std::mutex> order_lock(ch->reply_order->mu);
    ch->reply_order->slots.push_back(req->slot_);
  }
  ch->requests.push_back(std::move(req));
  ch->NotifyAllLocked();
  return Ok();
}

Result<void> ConnectionImpl::OnChannelReplyLocked(ChannelState& ch, bool ok) {
  if (ch.pending_replies.empty()) return Error("ssh: unexpected channel request reply");
  // The oldest entry takes the answer, even if its SendRequest was cancelled. Skipping cancelled
  // ones would give their answers to the next caller.
  auto pending = ch.pending_replies.front();
  ch.pending_replies.pop_front();
  pending->done = true;
  pending->ok = ok;
  ch.NotifyAllLocked();
  return Ok();
}

}  // namespace tovix::ssh
