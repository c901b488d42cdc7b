// The relay client: hosts register under their device ID and wait for a controller;
// controllers dial a registered host. Both prove possession of their Ed25519 device key by
// signing the relay's fresh 32-byte challenge. Once paired, each side gets a plain byte
// stream (tunnelConn) for SSH.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "ssh/stream.h"

namespace tovix::tunnel {

// The role's URL: base + "/v2/" + role + "/" + device ID.
std::string RoleURL(std::string_view base, std::string_view role, std::string_view device_id);

class Client {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Host keepalive while registered and during the stream: a ping every
  // KeepaliveInterval, each answered within PongTimeout, else the stream ends.
  Duration KeepaliveInterval = std::chrono::seconds(20);
  Duration PongTimeout = std::chrono::seconds(6);

  // Registers as host under `device_id` at the relay `base` (a normalised relay URL),
  // calls `ready` once the relay confirmed the registration, then waits without time
  // limit until a controller is attached and returns the stream. `device_key` is the
  // 64-byte Ed25519 private key. Errors are coded protocol errors.
  Result<std::unique_ptr<ssh::Stream>> Listen(const Context& ctx, std::string_view base,
                                              std::string_view device_id,
                                              const std::function<void()>& ready,
                                              crypto::ByteView device_key) const;

  // Dials the host `target` through the relay `base`. `limit` bounds the dial handshake
  // only and is capped at 10 s (a limit of 0 or less means the cap). The stream is bound
  // to `ctx`.
  Result<std::unique_ptr<ssh::Stream>> DialWithin(const Context& ctx, std::string_view base,
                                                  std::string_view target, Duration limit,
                                                  crypto::ByteView device_key) const;
};

}  // namespace tovix::tunnel
