// tovix-relay: pairs a registered host with a dialling controller and forwards binary
// WebSocket messages between them. Keeps no state on disk; logs one line per event (lines
// about refused connections are rate-limited, with a count of the ones left out).
//
// Threads: Run serves on `threads` I/O threads (the caller's and threads it starts); each
// connection's work runs on its own strand. Stop is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace tovix::relay {

struct Config {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: chosen by the system
  bool tls = true;
  std::string cert_file;    // PEM certificate chain
  std::string key_file;     // PEM private key
  std::string path_prefix;  // "" or "/a/b": the service lives under PREFIX/v2/...
  // Hosts and controllers admitted at once (registered or in a session); more get "full".
  std::size_t max_connections = 1000;
  // A connection that receives nothing for this long is dropped (hosts ping every 20 s).
  std::chrono::seconds idle_timeout{120};
  // Time allowed from the TCP connect to the end of the proof exchange.
  std::chrono::seconds handshake_timeout{10};
  // Per client address (an IPv6 address counts by its /64): connections at once (in their
  // handshake or admitted), connections in their handshake at once, and registered hosts.
  // Beyond them a connection is closed at once, a registration gets "full".
  std::size_t max_connections_per_address = 64;
  std::size_t max_handshakes_per_address = 16;
  std::size_t max_hosts_per_address = 16;
  // WebSocket upgrades per client address and minute; more get HTTP 429.
  int upgrades_per_minute = 120;
  // Dials per controller address and target device and minute, and dials per controller
  // address and minute to any device; more get "rate_limited <seconds>".
  int dials_per_minute = 30;
  int dials_per_address_per_minute = 120;
  // When one side of a pair ends, what the relay already accepted for the other side is
  // still delivered, then that side is closed cleanly; this bounds how long that may take.
  std::chrono::seconds drain_timeout{10};
  // I/O threads; 0 picks the number of processors.
  unsigned threads = 0;
  // Largest stream message forwarded (one SSH packet is one message).
  std::size_t max_message_bytes = 4 * 1024 * 1024;
};

// One line of the event log (the relay writes it to stderr).
using LogFunc = std::function<void(const std::string& line)>;

class Server {
 public:
  // Binds and listens; the caller then runs Run.
  static Result<std::unique_ptr<Server>> Create(const Config& config, LogFunc log);
  virtual ~Server() = default;

  // The bound port.
  virtual std::uint16_t port() const = 0;
  // Serves until Stop; returns once every connection is closed.
  virtual void Run() = 0;
  // Stops accepting and closes every connection. Safe from any thread (and a signal
  // watcher thread).
  virtual void Stop() = 0;
};

}  // namespace tovix::relay
