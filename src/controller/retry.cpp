// Dialling with retries, and one pass over the relay list.
#include <algorithm>
#include <cmath>
#include <utility>

#include "base/signal.h"
#include "controller/connect.h"
#include "crypto/random.h"
#include "protocol/errors.h"

namespace tovix::controller {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t RandomWord() {
  std::uint64_t value = 0;
  crypto::RandomFill(
      crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(&value), sizeof(value)));
  return value;
}

// True when the whole delay has passed, false when the context ended first; clock.sleep in
// retryDial follows the same convention.
bool WaitOn(const Context& ctx, std::chrono::nanoseconds delay) {
  return !ctx.done().wait_for(std::chrono::duration_cast<Clock::duration>(delay));
}

// d + trunc(u * (d / 4)) with u uniform in [0, 1) from the low 53 bits of `random`.
std::chrono::nanoseconds Jittered(std::chrono::nanoseconds d, std::uint64_t random) {
  // The factor is 2^-53, and 53 bits fit a double exactly, so u stays below 1. With d = 1 s and a
  // masked value of 2^52, u is 0.5 and the result 1.125 s.
  const double u =
      static_cast<double>(random & ((std::uint64_t{1} << 53) - 1)) * 1.1102230246251565e-16;
  const double jitter = std::trunc(u * static_cast<double>(d.count() / 4));
  return d + std::chrono::nanoseconds(static_cast<std::int64_t>(jitter));
}

}  // namespace

// Dials at most delays.size() + 1 times, with dials and waits sharing one budget. The first dial
// is made without checking the budget; i counts the retries so far.
Result<std::unique_ptr<ssh::Stream>> retryDial(const Context& ctx, std::chrono::nanoseconds budget,
                                               std::span<const std::chrono::nanoseconds> delays,
                                               const DialFunc& dial, const AttemptFunc& attempt,
                                               const RetryClock& clock) {
  const auto now = [&] { return clock.now ? clock.now() : Clock::now(); };
  const Clock::time_point end = now() + std::chrono::duration_cast<Clock::duration>(budget);
  std::size_t i = 0;
  Error last;
  for (;;) {
    if (auto err = ctx.err()) return *err;
    Result<std::unique_ptr<ssh::Stream>> stream = dial(end - now());
    if (stream) return stream;
    last = std::move(stream).error();
    // If the context ended during the dial, its error is returned in place of the dial's failure.
    if (auto err = ctx.err()) return *err;

    // The size test comes first because it guards delays[i] below. A rate limit ends the retries
    // whatever CanRetryConnection says.
    if (i == delays.size() || CodeOf(last) == protocol::kCodeRateLimited ||
        !protocol::CanRetryConnection(last)) {
      break;
    }
    const std::chrono::nanoseconds delay =
        Jittered(delays[i], clock.random ? clock.random() : RandomWord());
    // A wait that would use up the remaining time is not begun: with 3 s left and a 4 s delay, the
    // last failure is returned at once.
    if (delay >= end - now()) break;
    // Reports the number of the coming dial and the total: with three delays, the first retry is 2
    // of 4.
    if (attempt) attempt(static_cast<int>(i) + 2, static_cast<int>(delays.size()) + 1);
    const bool waited = clock.sleep ? clock.sleep(ctx, delay) : WaitOn(ctx, delay);
    if (!waited) return ctx.err().value_or(CanceledError());
    // The sleep can overrun the budget. Leaving before ++i keeps i + 1 equal to the number of
    // dials made, which the message below reports.
    if (now() >= end) break;
    ++i;
  }
  if (i > 0) return Errorf("尝试 %d 次仍无法建立连接：%w", static_cast<int>(i) + 1, last);
  return last;
}

Result<std::unique_ptr<ssh::Stream>> dialRelays(const Context& ctx, const RelayDialFunc& dial,
                                                std::span<const std::string> relays,
                                                std::chrono::nanoseconds remaining,
                                                const Progress& progress) {
  const std::size_t n = relays.size();
  Error last("no relay");  // ParseRelayURLs never yields an empty list
  for (std::size_t k = 0; k < n; ++k) {
    if (auto err = ctx.err()) return *err;
    if (k > 0 && progress) {
      progress(
          Sprintf("正在尝试备用中继（%d / %d）…", static_cast<int>(k + 1), static_cast<int>(n)));
    }
    std::chrono::nanoseconds limit = remaining;
    // Splits the time over the relays not yet tried, so a silent one cannot use it all: 30 s for
    // three gives the first 10 s. A share under kMinRelayShare is raised to it, but not above
    // `remaining`. A single relay, or a `remaining` of zero or less, is passed on unchanged.
    if (n >= 2 && remaining.count() > 0) {
      const std::chrono::nanoseconds share = remaining / static_cast<std::int64_t>(n - k);
      limit = share >= kMinRelayShare
                  ? share
                  : std::min(remaining, std::chrono::nanoseconds(kMinRelayShare));
    }
    Result<std::unique_ptr<ssh::Stream>> stream = dial(ctx, relays[k], limit);
    if (stream) return stream;
    last = std::move(stream).error();
    const std::string_view code = CodeOf(last);
    // These two codes end the pass without trying another relay. The error goes back unwrapped, so
    // the caller can still read its code.
    if (code == protocol::kCodeRateLimited || code == protocol::kCodeRelayBusy) return last;
    // An offline partner also moves the pass on, since it may be reachable through another relay.
    // Other failures that cannot be retried end the pass.
    const bool next = code == protocol::kCodeRelayUnreachable || code == protocol::kCodeRelayFull ||
                      code == protocol::kCodePeerOffline || protocol::CanRetryConnection(last);
    if (!next) return last;
  }
  return last;
}

Result<std::unique_ptr<ssh::Stream>> dialRelays(const Context& ctx, const tunnel::Client& transport,
                                                std::span<const std::string> relays,
                                                std::string_view peer_id,
                                                std::chrono::nanoseconds remaining,
                                                crypto::ByteView key, const Progress& progress) {
  // Captures by reference, which holds because the dial function is used only during the call
  // below.
  const RelayDialFunc dial = [&](const Context& dial_ctx, std::string_view base,
                                 std::chrono::nanoseconds limit) {
    return transport.DialWithin(dial_ctx, base, peer_id,
                                std::chrono::duration_cast<tunnel::Client::Duration>(limit), key);
  };
  return dialRelays(ctx, dial, relays, remaining, progress);
}

}  // namespace tovix::controller
