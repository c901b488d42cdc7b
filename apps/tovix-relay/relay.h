// tovix-relay: pairs a registered host with a dialling controller and forwards binary
// WebSocket messages between them. Keeps no state on disk; logs one line per event.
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
  // WebSocket upgrades per client address and minute; more get HTTP 429.
  int upgrades_per_minute = 120;
  // Dials per target device and minute; more get "rate_limited <seconds>".
  int dials_per_minute = 30;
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
