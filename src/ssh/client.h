// The SSH client side: handshake and user authentication over a Stream, giving a Connection.
//
//   ssh::ClientConfig config;
//   config.user = "tovix";
//   config.password = code;                       // or config.key = device_key;
//   config.host_key_callback = [&](const ssh::PublicKey& key) { ... };
//   stream->SetDeadline(now + 12s);
//   auto conn = ssh::ClientHandshake(stream, std::move(config));
//
// Authentication failures carry "ssh: unable to authenticate" in their text (with the
// methods tried), so a caller can tell them from other handshake failures by text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/ed25519.h"
#include "ssh/connection.h"
#include "ssh/packet_cipher.h"
#include "ssh/stream.h"
#include "ssh/transport.h"

namespace tovix::ssh {

struct ClientConfig {
  std::string user;
  // Password authentication with this password.
  std::optional<std::string> password;
  // Public-key authentication (ssh-ed25519) with this key, tried before the password.
  std::optional<crypto::Ed25519PrivateKey> key;
  // Checks the server's host key (required; the only host key type is ssh-ed25519).
  HostKeyCallback host_key_callback;
  // Ciphers to offer in order of preference; empty offers all (chacha20-poly1305,
  // aes256-gcm, aes256-ctr with hmac-sha2-256-etm).
  std::vector<CipherId> ciphers;
  std::string version = std::string(kDefaultVersion);
  // Rekey thresholds; 0 keeps the defaults (see TransportConfig).
  std::uint64_t rekey_bytes = 0;
  std::uint64_t rekey_packets = 0;
};

// Runs version exchange, key exchange and authentication over `stream`. Deadlines are the
// caller's (set them on the stream). On failure the stream is closed.
Result<std::shared_ptr<Connection>> ClientHandshake(std::shared_ptr<Stream> stream,
                                                    ClientConfig config);

}  // namespace tovix::ssh
