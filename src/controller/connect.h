// Opening one outgoing connection: dial (through the relay list or on the LAN) with
// retries, the SSH client handshake with the host key checked against the typed device ID,
// the pairing code or an access request, the partner's Info and this device's identity
// proof. The result is an established Session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "controller/session.h"
#include "crypto/bytes.h"
#include "ssh/stream.h"
#include "tunnel/client.h"

namespace tovix::controller {

inline constexpr std::chrono::seconds kConnectBudget{20};
inline constexpr std::chrono::seconds kHandshakeDeadline{12};
inline constexpr std::chrono::seconds kAccessDeadline{68};
inline constexpr std::chrono::seconds kMinRelayShare{2};

// This device as seen by partners: its 64-byte Ed25519 private key (may be empty) and name.
struct LocalIdentity {
  crypto::Bytes key;
  std::string name;
};

using Progress = std::function<void(const std::string&)>;
// Dials one byte stream within the remaining budget.
using DialFunc =
    std::function<Result<std::unique_ptr<ssh::Stream>>(std::chrono::nanoseconds remaining)>;

Result<std::shared_ptr<Session>> connectRelay(const Context& ctx, const tunnel::Client& transport,
                                              std::string_view relays, std::string_view peer_id,
                                              std::string_view code, const LocalIdentity& local,
                                              const Progress& progress);
// An empty `address` means discovery of `peer_id` on the LAN.
Result<std::shared_ptr<Session>> connectLAN(const Context& ctx, std::string_view address,
                                            std::string_view peer_id, std::string_view code,
                                            const LocalIdentity& local, const Progress& progress);
// `ctx` bounds the attempt and, after success, the whole life of the session.
Result<std::shared_ptr<Session>> connect(const Context& ctx, std::string_view peer_id,
                                         std::string_view code, const DialFunc& dial,
                                         const Progress& progress, const LocalIdentity& local);

// Overrides for tests; the defaults are the real clock, random source and session timing.
struct ConnectOptions {
  Session::Options session;
};
Result<std::shared_ptr<Session>> connect(const Context& ctx, std::string_view peer_id,
                                         std::string_view code, const DialFunc& dial,
                                         const Progress& progress, const LocalIdentity& local,
                                         const ConnectOptions& options);

inline constexpr std::chrono::seconds kRetryDelays[] = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};

// The time and randomness retryDial uses; empty members mean the steady clock, waiting on
// the context, and the cryptographic random source.
struct RetryClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits `delay`; false when `ctx` ended first.
  std::function<bool(const Context& ctx, std::chrono::nanoseconds delay)> sleep;
  std::function<std::uint64_t()> random;
};

// Called before each retry with (attempt number, attempts possible).
using AttemptFunc = std::function<void(int attempt, int total)>;

// Dials with retries within `budget`: one attempt, then one more after each delay (plus
// up to a quarter of jitter) while the error is worth a retry and the budget allows.
Result<std::unique_ptr<ssh::Stream>> retryDial(const Context& ctx, std::chrono::nanoseconds budget,
                                               std::span<const std::chrono::nanoseconds> delays,
                                               const DialFunc& dial, const AttemptFunc& attempt,
                                               const RetryClock& clock = {});

// Dials the host through one relay within `limit`.
using RelayDialFunc = std::function<Result<std::unique_ptr<ssh::Stream>>(
    const Context& ctx, std::string_view base, std::chrono::nanoseconds limit)>;

// One pass over the relay list, each relay getting its share of `remaining`.
Result<std::unique_ptr<ssh::Stream>> dialRelays(const Context& ctx, const RelayDialFunc& dial,
                                                std::span<const std::string> relays,
                                                std::chrono::nanoseconds remaining,
                                                const Progress& progress);
Result<std::unique_ptr<ssh::Stream>> dialRelays(const Context& ctx, const tunnel::Client& transport,
                                                std::span<const std::string> relays,
                                                std::string_view peer_id,
                                                std::chrono::nanoseconds remaining,
                                                crypto::ByteView key, const Progress& progress);

// Asks the host's user for access over `conn` and waits for the verdict.
Result<void> awaitAccess(ssh::Connection& conn, const Progress& progress);

// The error to show for a failed SSH handshake.
Error classifySSHError(const Error& error, bool access_request);

}  // namespace tovix::controller
