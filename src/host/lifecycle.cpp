// Switching incoming access between off, the relay list and the LAN, and the listener
// tasks that keep it running.
#include <algorithm>

#include "base/format.h"
#include "host/guests.h"
#include "host/host.h"
#include "host/lan_limiter.h"
#include "host/policy.h"
#include "host/presence.h"
#include "host/session_internal.h"
#include "lan/lan.h"
#include "protocol/relay_url.h"

namespace tovix::host {
namespace {

// lan::Listener as the host's acceptor.
class LanListenerAcceptor final : public LanAcceptor {
 public:
  explicit LanListenerAcceptor(std::unique_ptr<lan::Listener> listener)
      : listener_(std::move(listener)) {}
  Result<LanConn> Accept() override {
    LanConn conn;
    Result<std::unique_ptr<ssh::Stream>> stream = listener_->Accept(&conn.remote);
    if (!stream) return stream.error();
    conn.stream = std::move(*stream);
    return conn;
  }
  std::string Address() const override { return listener_->Address(); }
  void Close() override { listener_->Close(); }

 private:
  std::unique_ptr<lan::Listener> listener_;
};

}  // namespace

Result<void> Host::SetRelay(std::string_view text) {
  // Parsed before the lock and before any change, so a bad list leaves the current access running.
  Result<std::vector<std::string>> relays = protocol::ParseRelayURLs(text);
  if (!relays) return relays.error();
  std::lock_guard<std::mutex> lock(mu_);
  // Setting the same relays in the same order again does nothing, which keeps the running listener
  // and its session; a reordered list counts as a change.
  if (lan_ || *relays != relays_) changeLocked(std::move(*relays), false);
  return Ok();
}

void Host::SetLAN() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!lan_) changeLocked({}, true);
}

void Host::Disconnect() {
  std::lock_guard<std::mutex> lock(mu_);
  // Passing the current settings back still cancels the listener and starts a new one. With access
  // off, it stays off.
  changeLocked(relays_, lan_);
}

void Host::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  changeLocked({}, false);
}

std::uint64_t Host::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_listener_();
  stop_listener_ = CancelFunc();
  relays_.clear();
  lan_ = false;
  advanceLocked(kPhaseAvailable);
  return generation_;
}

// The caller holds mu_. The old listener is cancelled here but not waited for; the new task does
// the waiting, so the lock is not held until a session has wound down.
void Host::changeLocked(std::vector<std::string> relays, bool lan) {
  stop_listener_();
  stop_listener_ = CancelFunc();
  // Kept even when access is switched off in between: listener_done_ is not cleared, so the next
  // listener still waits for the last one started and two do not run at once.
  std::shared_ptr<Signal> previous = listener_done_;
  relays_ = std::move(relays);
  lan_ = lan;
  if (relays_.empty() && !lan_) {
    advanceLocked(kPhaseUnconfigured);
    // Jobs of the old generation may still hold the scope; it closes with the last one.
    policy_->ReleaseScope();
    return;
  }
  advanceLocked(kPhaseStarting);
  CancelableContext listener = WithCancel(Background());
  stop_listener_ = listener.cancel;
  auto done = std::make_shared<Signal>();
  listener_done_ = done;
  // The task gets its own copies of the generation and the relays, taken under mu_ after
  // advanceLocked. Reading the members from the task would race with the next change and could mix
  // two generations.
  listeners_.spawn([this, ctx = listener.context, generation = generation_, relays = relays_,
                    lan, previous, done] {
    if (previous) previous->wait();
    if (lan) {
      listenLAN(ctx, generation);
    } else {
      listen(ctx, generation, relays);
    }
    done->close();
  });
}

// Returns true when the delay has passed and false when the context ended first, which the
// listener loops take as the order to stop.
bool Host::waitListener(const Context& ctx, std::chrono::nanoseconds delay) const {
  if (options_.wait) return options_.wait(ctx, delay);
  return !ctx.wait_for(std::chrono::duration_cast<Context::Clock::duration>(delay));
}

// ---- Relays ----

void Host::listen(const Context& ctx, std::uint64_t generation,
                  const std::vector<std::string>& relays) {
  if (relays.empty()) return;
  RelayListenFunc relay_listen = options_.relay_listen;
  if (!relay_listen) {
    relay_listen = [this](const Context& listen_ctx, const std::string& relay,
                          const std::function<void()>& ready) {
      return transport_.Listen(listen_ctx, relay, id_, ready, key_);
    };
  }

  std::chrono::nanoseconds backoff = kRelayBackoffStart;
  std::size_t index = 0;
  std::size_t failovers = 0;
  while (!ctx.is_done()) {
    const std::string& relay = relays[index];
    // Captures locals of this loop by reference, so it must not be called after relay_listen
    // returns. Being ready clears the earlier failures: a later loss starts again from the
    // shortest delay.
    auto ready = [&] {
      backoff = kRelayBackoffStart;
      failovers = 0;
      presence_->RelayReady(generation, relay);
    };
    Result<std::unique_ptr<ssh::Stream>> stream = relay_listen(ctx, relay, ready);
    if (!stream) {
      if (ctx.is_done()) return;
      presence_->RelayLost(generation);
      std::string code(CodeOf(stream.error()));
      if (code.empty()) code = protocol::kCodeRelayUnreachable;
      if (relays.size() >= 2 &&
          (code == protocol::kCodeRelayUnreachable || code == protocol::kCodeRelayFull)) {
        ++failovers;
        // With three relays, a failure of the first moves to the second and then the third without
        // waiting. The third failure makes failovers 3, so the round is over: index returns to 0,
        // the error is shown and the backoff applies. Errors with other codes skip this and retry
        // the same relay after the wait.
        if (failovers < relays.size()) {
          index = (index + 1) % relays.size();
          continue;
        }
        index = 0;
        failovers = 0;
      }
      presence_->Update(generation, kPhaseStarting, "中继：" + stream.error().text(), code);
      // Takes the longer of our backoff and the delay carried by the error, capped so that a large
      // value cannot park the listener. The backoff itself doubles after each wait up to its own
      // maximum.
      const std::chrono::nanoseconds wait =
          std::min<std::chrono::nanoseconds>(std::max(backoff, RetryAfterOf(stream.error())),
                                             kRetryAfterCap);
      if (!waitListener(ctx, wait)) return;
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kRelayBackoffMax);
      continue;
    }
    const bool admitted = Serve(ctx, generation, std::shared_ptr<ssh::Stream>(std::move(*stream)));
    presence_->Update(generation, kPhaseStarting, admitted ? "会话已结束" : "", "");
    presence_->RelayLost(generation);
    // After a session the search starts at the first relay again, so the list order is an order of
    // preference.
    index = 0;
    failovers = 0;
  }
}

// ---- LAN ----

void Host::listenLAN(const Context& ctx, std::uint64_t generation) {
  LanListenFunc lan_listen = options_.lan_listen;
  if (!lan_listen) {
    lan_listen = [this]() -> Result<std::unique_ptr<LanAcceptor>> {
      Result<std::unique_ptr<lan::Listener>> listener = lan::Listener::Listen(id_);
      if (!listener) return listener.error();
      return std::unique_ptr<LanAcceptor>(
          std::make_unique<LanListenerAcceptor>(std::move(*listener)));
    };
  }
  while (!ctx.is_done()) {
    Result<std::unique_ptr<LanAcceptor>> acceptor = lan_listen();
    if (!acceptor) {
      presence_->Update(generation, kPhaseStarting, acceptor.error().text(), "");
      if (!waitListener(ctx, kLanRetry)) return;
      continue;
    }
    const Error err = serveLAN(ctx, generation, std::move(*acceptor));
    if (ctx.is_done()) return;
    presence_->LanLost(generation, err.text());
    // A changed address needs a new listener at once; other errors wait first, so that a lasting
    // failure does not spin this loop.
    if (!Is(err, lan::kAddressChanged) && !waitListener(ctx, kLanRetry)) return;
  }
}

Error Host::serveLAN(const Context& ctx, std::uint64_t generation,
                     std::unique_ptr<LanAcceptor> owned) {
  std::shared_ptr<LanAcceptor> acceptor(std::move(owned));
  // Accept takes no context, so closing the acceptor on cancellation is what ends a blocked call.
  // The callback shares ownership and thus cannot outlive the acceptor.
  Context::Registration closer = ctx.on_done([acceptor] { acceptor->Close(); });
  presence_->LanReady(generation, acceptor->Address());
  Semaphore slots(kLanConcurrent);
  lanIPLimiter limiter(static_cast<double>(kLanPerMinute) / 60.0, kLanBurst, kLanMaxKeys,
                       kLanIdleTTL, options_.clock);
  TaskGroup connections;
  Error result;
  for (;;) {
    Result<LanConn> conn = acceptor->Accept();
    if (!conn) {
      result = ctx.is_done() ? ctx.err().value_or(CanceledError()) : conn.error();
      break;
    }
    std::shared_ptr<ssh::Stream> stream(std::move(conn->stream));
    // The order matters: a connection refused because of a guest costs its address no token, and
    // the slot is taken last, so no refusal has to give one back.
    if (HasGuest() || !limiter.Allow(lanRemoteKey(conn->remote)) || !slots.try_acquire()) {
      stream->Close();
      continue;
    }
    connections.spawn([this, ctx, generation, stream, &slots] {
      const bool admitted = Serve(ctx, generation, stream);
      // The session ended: the code is shown again unless another partner is live or
      // waiting.
      guests_->SessionEnded(generation, admitted, *presence_);
      slots.release();
    });
  }
  // The tasks use `slots` by reference, so they must end before this function returns and destroys
  // it.
  connections.join();
  acceptor->Close();
  return result;
}

// ---- Identity ----

Result<RenewedIdentity> Host::RenewIdentity(KeyStore* store) {
  std::lock_guard<std::mutex> lock(mu_);
  if (store == nullptr) return Error("缺少设备密钥存储");
  // Renewal needs access to be off, and mu_ stays held to the end, so SetRelay or SetLAN cannot
  // start a listener under the old ID meanwhile.
  if (presence_->Phase() != kPhaseUnconfigured) return Error("请先关闭「允许接入」");
  RenewedIdentity renewed;
  renewed.key = crypto::Ed25519Generate();
  Result<std::unique_ptr<Host>> host = New(renewed.key, runner_, activity_, transport_, options_);
  if (!host) return host.error();
  (*host)->approvals_.ContinueAfter(approvals_.LastID());
  // Saved after the new host exists: a failure in New leaves the stored key untouched, and a
  // failed save drops the new host while this one keeps its identity.
  if (Result<void> saved = store->Save(crypto::ByteView(renewed.key.data(), 32)); !saved) {
    return Errorf("无法保存新设备 ID：%w", saved.error());
  }
  renewed.host = std::move(*host);
  return renewed;
}

}  // namespace tovix::host
