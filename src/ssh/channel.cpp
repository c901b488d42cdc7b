#include "ssh/channel.h"

#include "ssh/connection_impl.h"
#include "ssh/messages.h"
#include "ssh/packet.h"
#include "ssh/wire.h"

namespace tovix::ssh {
namespace {

Error ChannelClosedError() {
  return Error("ssh: channel closed");
}

// Why a send on `ch` was dropped: the connection ended, or the channel is closed.
Error ClosedOrDeadError(ChannelState& ch) {
  std::lock_guard<std::mutex> lock(ch.mu);
  if (ch.dead) return *ch.dead_error;
  return ChannelClosedError();
}

}  // namespace

Channel::~Channel() {
  Close();
}

const std::string& Channel::type() const {
  return state_->type;
}

Result<std::size_t> Channel::Read(crypto::MutableByteView out) {
  return ReadStream(false, out);
}

Result<std::size_t> Channel::ReadStderr(crypto::MutableByteView out) {
  return ReadStream(true, out);
}

std::size_t Channel::Queued() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->data.size();
}

Result<std::size_t> Channel::ReadStream(bool stderr_stream, crypto::MutableByteView out) {
  ChannelState& ch = *state_;
  std::uint32_t grant = 0;
  std::size_t n = 0;
  {
    std::unique_lock<std::mutex> lock(ch.mu);
    ByteQueue& queue = stderr_stream ? ch.stderr_data : ch.data;
    ch.data_cv.wait(lock, [&] {
      return !queue.empty() || ch.eof_received || ch.close_received || ch.close_sent || ch.dead;
    });
    if (queue.empty()) {
      if (ch.eof_received || ch.close_received) return EofError();
      if (ch.dead) return *ch.dead_error;
      return ChannelClosedError();
    }
    if (out.empty()) return std::size_t{0};
    n = queue.Take(out);
    ch.consumed += static_cast<std::uint32_t>(n);
    if (ch.data.empty() && ch.stderr_data.empty()) ch.caught_up = true;
    // Grant the window back once half of it was consumed; a reader that caught up with
    // the peer since the last grant (it is not what holds the stream back) gets a window
    // twice as large.
    if (ch.consumed >= ch.window_size / 2 && !ch.close_sent && !ch.eof_received) {
      grant = ch.consumed;
      ch.consumed = 0;
      if (ch.window_size < kMaxWindow && ch.caught_up) {
        grant += ch.window_size;
        ch.window_size *= 2;
      }
      ch.caught_up = false;
      ch.local_window += grant;
    }
  }
  if (grant > 0) {
    crypto::Bytes msg;
    WireWriter w(msg);
    w.Byte(kMsgChannelWindowAdjust);
    w.Uint32(state_->remote_id);
    w.Uint32(grant);
    // Not sent once we closed the channel; the peer no longer needs the window then.
    if (auto r = connection_->impl_->SendOnChannel(ch, msg, {}, true); !r) return r.error();
  }
  return n;
}

Result<void> Channel::Write(crypto::ByteView data) {
  return WriteStream(0, data);
}

Result<void> Channel::WriteStderr(crypto::ByteView data) {
  return WriteStream(1, data);
}

Result<void> Channel::WriteStream(std::uint32_t data_type, crypto::ByteView data) {
  ChannelState& ch = *state_;
  while (!data.empty()) {
    std::size_t n = 0;
    {
      std::unique_lock<std::mutex> lock(ch.mu);
      ch.window_cv.wait(lock, [&] {
        return ch.remote_window > 0 || ch.eof_sent || ch.close_sent || ch.close_received || ch.dead;
      });
      if (ch.dead) return *ch.dead_error;
      if (ch.close_sent || ch.close_received) return ChannelClosedError();
      if (ch.eof_sent) return Error("ssh: write after EOF");
      n = std::min<std::uint64_t>(
          {data.size(), ch.remote_window, ch.remote_max_packet, kMaxDataPerPacket});
      ch.remote_window -= n;
    }
    std::uint8_t header[13];
    std::size_t header_len = 0;
    if (data_type == 0) {
      header[0] = kMsgChannelData;
      StoreBe32(header + 1, ch.remote_id);
      StoreBe32(header + 5, static_cast<std::uint32_t>(n));
      header_len = 9;
    } else {
      header[0] = kMsgChannelExtendedData;
      StoreBe32(header + 1, ch.remote_id);
      StoreBe32(header + 5, data_type);
      StoreBe32(header + 9, static_cast<std::uint32_t>(n));
      header_len = 13;
    }
    auto sent = connection_->impl_->SendOnChannel(ch, crypto::ByteView(header, header_len),
                                                  data.first(n), false);
    if (!sent) return sent.error();
    if (!*sent) return ClosedOrDeadError(ch);
    data = data.subspan(n);
  }
  return Ok();
}

Result<void> Channel::CloseWrite() {
  ChannelState& ch = *state_;
  {
    std::lock_guard<std::mutex> lock(ch.mu);
    if (ch.dead) return *ch.dead_error;
    if (ch.eof_sent || ch.close_sent) return Ok();
    ch.eof_sent = true;
    ch.NotifyAllLocked();
  }
  crypto::Bytes msg;
  WireWriter w(msg);
  w.Byte(kMsgChannelEof);
  w.Uint32(ch.remote_id);
  auto sent = connection_->impl_->SendOnChannel(ch, msg, {}, true);
  if (!sent) return sent.error();
  if (!*sent) {
    std::lock_guard<std::mutex> lock(ch.mu);
    if (ch.dead) return *ch.dead_error;  // after CLOSE, EOF has nothing left to say
  }
  return Ok();
}

void Channel::Close() {
  ChannelState& ch = *state_;
  bool both = false;
  {
    std::lock_guard<std::mutex> lock(ch.mu);
    if (ch.close_sent || ch.dead) return;
    ch.close_sent = true;
    both = ch.close_received;
    // Requests that arrived before the close stay deliverable (AcceptRequest hands them out
    // before it reports the end); their replies are no longer sent. Nothing more is read:
    // data arriving until the peer's CLOSE is dropped.
    ch.data = ByteQueue();
    ch.stderr_data = ByteQueue();
    ch.NotifyAllLocked();
  }
  // close_sent is set before CLOSE leaves, so no message of ours follows it.
  crypto::Bytes msg;
  WireWriter w(msg);
  w.Byte(kMsgChannelClose);
  w.Uint32(ch.remote_id);
  [[maybe_unused]] auto r = connection_->impl_->SendControl(msg);
  if (both) connection_->impl_->RetireChannel(ch.local_id);
}

Result<bool> Channel::SendRequest(const Context& ctx, std::string_view name, bool want_reply,
                                  crypto::ByteView payload) {
  if (std::optional<Error> done = ctx.err()) return *std::move(done);
  ChannelState& ch = *state_;
  crypto::Bytes msg;
  WireWriter w(msg);
  w.Byte(kMsgChannelRequest);
  w.Uint32(ch.remote_id);
  w.String(name);
  w.Bool(want_reply);
  if (msg.size() + payload.size() > kMaxPayload) return Error("ssh: request too large");
  auto pending = std::make_shared<PendingReply>();
  // The check, the reply slot and the packet go together under the transport's write lock:
  // slots stay in wire order and no request follows our CLOSE (nor the CLOSE we echo).
  auto sent = connection_->impl_->transport->WritePacketIf(
      [&] {
        std::lock_guard<std::mutex> lock(ch.mu);
        if (!ch.MaySendLocked() || ch.close_received) return false;
        if (want_reply) ch.pending_replies.push_back(pending);
        return true;
      },
      msg, payload);
  if (!sent) return sent.error();
  if (!*sent) return ClosedOrDeadError(ch);
  if (!want_reply) return true;
  // Registered before the lock is taken and released after it (the callback takes it). The
  // slot stays queued, so a reply arriving after we gave up is matched to it and dropped.
  const Context::Registration wake = ctx.on_done([&ch] {
    std::lock_guard<std::mutex> lock(ch.mu);
    ch.NotifyAllLocked();
  });
  std::unique_lock<std::mutex> lock(ch.mu);
  ch.cv.wait(lock,
             [&] { return pending->done || ch.dead || ch.close_received || ctx.is_done(); });
  if (pending->done) return pending->ok;
  if (ch.dead) return *ch.dead_error;
  if (ch.close_received) return ChannelClosedError();
  return ctx.err().value_or(CanceledError());
}

std::unique_ptr<Request> Channel::AcceptRequest() {
  ChannelState& ch = *state_;
  std::unique_lock<std::mutex> lock(ch.mu);
  ch.cv.wait(lock,
             [&] { return !ch.requests.empty() || ch.close_received || ch.close_sent || ch.dead; });
  if (ch.requests.empty()) return nullptr;
  auto req = std::move(ch.requests.front());
  ch.requests.pop_front();
  return req;
}

}  // namespace tovix::ssh
