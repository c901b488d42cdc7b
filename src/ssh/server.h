// The SSH server side: handshake and user authentication over a Stream, giving a Connection.
//
// Authentication: password and ssh-ed25519 public keys, each through a callback that sees
// the user name, decides, and may attach Permissions to the connection. Exactly
// `max_auth_tries` real attempts are allowed (1 by default); "none" requests and public-key
// queries without a signature do not count. A callback's error text stays on this side
// (returned by ServerHandshake), the client only learns that the attempt failed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/ed25519.h"
#include "ssh/connection.h"
#include "ssh/packet_cipher.h"
#include "ssh/stream.h"
#include "ssh/transport.h"

namespace tovix::ssh {

// What an authentication callback knows about the connection.
struct ConnMetadata {
  std::string user;
  crypto::Bytes session_id;
  std::string client_version;
};

using PasswordCallback =
    std::function<Result<Permissions>(const ConnMetadata& meta, std::string_view password)>;
// Called for a key the client offers (type always ssh-ed25519); for a query the result is
// kept and reused when the signed request for the same key follows.
using PublicKeyCallback =
    std::function<Result<Permissions>(const ConnMetadata& meta, const PublicKey& key)>;

struct ServerConfig {
  crypto::Ed25519PrivateKey host_key{};
  // A method is offered only when its callback is set.
  PasswordCallback password_callback;
  PublicKeyCallback public_key_callback;
  // Real authentication attempts allowed before the connection is dropped.
  int max_auth_tries = 1;
  std::vector<CipherId> ciphers;
  std::string version = std::string(kDefaultVersion);
  std::uint64_t rekey_bytes = 0;
  std::uint64_t rekey_packets = 0;
};

// Runs version exchange, key exchange and authentication over `stream`. Deadlines are the
// caller's. On failure the stream is closed; the error explains why (for logs, not peers).
Result<std::shared_ptr<Connection>> ServerHandshake(std::shared_ptr<Stream> stream,
                                                    ServerConfig config);

}  // namespace tovix::ssh
