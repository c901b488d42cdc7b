// Helpers for the ssh tests: a client and a server connected over a socketpair.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include "crypto/ed25519.h"
#include "ssh/channel.h"
#include "ssh/client.h"
#include "ssh/server.h"
#include "ssh/stream_posix.h"

namespace tovix::ssh::testing {

struct ConnectedPair {
  Result<std::shared_ptr<Connection>> client = Error("not run");
  Result<std::shared_ptr<Connection>> server = Error("not run");
};

// Runs both handshakes over a fresh socketpair (each side optionally through `wrap`).
inline ConnectedPair ConnectPair(ServerConfig server, ClientConfig client) {
  auto pair = StreamPair();
  if (!pair) return {};
  std::shared_ptr<Stream> a = std::move(pair->first);
  std::shared_ptr<Stream> b = std::move(pair->second);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  a->SetDeadline(deadline);
  b->SetDeadline(deadline);
  auto server_future = std::async(std::launch::async, [&] { return ServerHandshake(b, server); });
  ConnectedPair out;
  out.client = ClientHandshake(a, client);
  out.server = server_future.get();
  a->SetDeadline(kNoDeadline);
  b->SetDeadline(kNoDeadline);
  return out;
}

// A server that accepts any password "secret" and any key in `keys`, and a client for it.
inline ServerConfig TestServerConfig(const crypto::Ed25519PrivateKey& host_key) {
  ServerConfig config;
  config.host_key = host_key;
  config.password_callback = [](const ConnMetadata& meta,
                                std::string_view password) -> Result<Permissions> {
    if (password != "secret") return Error("incorrect pairing code");
    Permissions p;
    p.extensions["user"] = meta.user;
    return p;
  };
  return config;
}

inline ClientConfig TestClientConfig(const crypto::Ed25519PublicKey& expected_host) {
  ClientConfig config;
  config.user = "tovix";
  config.password = "secret";
  config.host_key_callback = [expected_host](const PublicKey& key) -> Result<void> {
    if (key.key != expected_host) return Error("host key mismatch");
    return Ok();
  };
  return config;
}

}  // namespace tovix::ssh::testing
