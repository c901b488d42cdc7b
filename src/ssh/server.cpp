/*
 * Takes a Stream through the SSH server handshake and returns a Connection. ServerHandshake
 * completes the transport handshake, which yields the session id, lets ServerAuth authenticate the
 * client over that transport, and then moves the transport, user and permissions into a
 * ConnectionImpl. Inside ServerAuth, Run owns the loop and the replies to authentication requests.
 * Try and its helpers only judge a request and describe the result in an Attempt, whose flags
 * decide whether Run sends success, PK_OK, failure or a disconnect.
 */
#include "ssh/server.h"

#include <map>

#include "ssh/connection_impl.h"
#include "ssh/keys.h"
#include "ssh/messages.h"
#include "ssh/wire.h"

namespace tovix::ssh {
namespace {

constexpr std::string_view kUserauthService = "ssh-userauth";
constexpr std::string_view kConnectionService = "ssh-connection";
// Authentication requests of any kind per connection (RFC 4252 section 4 suggests 20).
constexpr int kMaxAuthRequests = 20;

struct AuthOutcome {
  std::string user;
  Permissions permissions;
};

class ServerAuth {
 public:
  ServerAuth(Transport& t, const ServerConfig& config, ConnMetadata meta)
      : meta_(std::move(meta)), t_(t), config_(config) {
    // The offered list uses the same callback tests as Try, so a method named to the client is one
    // that Try will handle.
    if (config_.public_key_callback) methods_.emplace_back("publickey");
    if (config_.password_callback) methods_.emplace_back("password");
  }

  Result<AuthOutcome> Run() {
    if (auto r = AcceptService(); !r) return r.error();
    int attempts = 0;
    // This counter includes "none" requests and key queries, which attempts leaves out, so asking
    // without authenticating is bounded too. Requests 1 to 20 are handled and the 21st ends the
    // connection.
    for (int requests = 1;; ++requests) {
      auto p = t_.ReadPacket();
      if (!p) return p.error();
      if ((*p)[0] != kMsgUserauthRequest) {
        return Disconnect(kDisconnectProtocolError,
                          Errorf("ssh: unexpected message %d during authentication", (*p)[0]));
      }
      if (requests > kMaxAuthRequests) {
        return Disconnect(kDisconnectNoMoreAuthMethods,
                          Error("ssh: too many authentication requests"));
      }
      auto req = ParseUserauthRequest(*p);
      if (!req) return Disconnect(kDisconnectProtocolError, req.error());
      if (req->service != kConnectionService) {
        return Disconnect(kDisconnectServiceNotAvailable,
                          Errorf("ssh: unknown service %q", req->service));
      }
      // key_results_ is indexed by key alone, so without the clear a key accepted for one user
      // would be accepted for the next. Neither counter is reset, so changing names gains no extra
      // attempts.
      if (req->user != meta_.user) {
        // A new user name invalidates decisions made for the previous one.
        meta_.user = std::string(req->user);
        key_results_.clear();
      }
      Attempt a = Try(*req);
      if (a.error && a.fatal) return Disconnect(kDisconnectProtocolError, *a.error);
      if (a.success) {
        const std::uint8_t success = kMsgUserauthSuccess;
        if (auto r = t_.WritePacket(crypto::ByteView(&success, 1)); !r) return r.error();
        return AuthOutcome{meta_.user, std::move(a.permissions)};
      }
      // The client may now send the same key with a signature, so no failure message is sent and
      // no attempt is counted.
      if (a.reply_pk_ok) {
        if (auto r = t_.WritePacket(a.pk_ok); !r) return r.error();
        continue;
      }
      if (a.counted) {
        ++attempts;
        last_error_ = a.error ? *a.error : Error("ssh: authentication failed");
      }
      // The failure message goes out before the limit is checked. With max_auth_tries = 2, the
      // second counted failure gets this message and then the disconnect; 0 or a negative value
      // acts as 1.
      if (auto r = SendFailure(); !r) return r.error();
      if (a.counted && attempts >= std::max(config_.max_auth_tries, 1)) {
        return Disconnect(kDisconnectNoMoreAuthMethods,
                          Errorf("ssh: too many authentication failures: %w", last_error_));
      }
    }
  }

 private:
  // Left at its defaults this is a refusal that does not count: Run sends the failure message and
  // reads on. fatal has an effect only together with error.
  struct Attempt {
    bool success = false;
    bool counted = false;
    bool fatal = false;
    bool reply_pk_ok = false;
    crypto::Bytes pk_ok;
    Permissions permissions;
    std::optional<Error> error;
  };

  Result<void> AcceptService() {
    auto p = t_.ReadPacket();
    if (!p) return p.error();
    auto name = ParseServiceMessage(kMsgServiceRequest, *p);
    if (!name) return Disconnect(kDisconnectProtocolError, name.error());
    if (*name != kUserauthService) {
      return Disconnect(kDisconnectServiceNotAvailable, Errorf("ssh: unknown service %q", *name));
    }
    crypto::Bytes msg;
    WireWriter w(msg);
    w.Byte(kMsgServiceAccept);
    w.String(kUserauthService);
    return t_.WritePacket(msg);
  }

  Result<void> SendFailure() {
    crypto::Bytes msg;
    WireWriter w(msg);
    w.Byte(kMsgUserauthFailure);
    w.NameList(methods_);
    // The partial-success flag: one accepted method completes authentication here, so it stays
    // false.
    w.Bool(false);
    return t_.WritePacket(msg);
  }

  Error Disconnect(std::uint32_t reason, Error error) {
    // The peer learns only the generic reason, never a callback's text.
    std::string_view text = reason == kDisconnectNoMoreAuthMethods
                                ? "too many authentication failures"
                                : "protocol error during authentication";
    t_.SendDisconnect(reason, text);
    return error;
  }

  Attempt Try(const UserauthRequestMsg& req) {
    if (req.method == "password" && config_.password_callback) return TryPassword(req);
    if (req.method == "publickey" && config_.public_key_callback) return TryPublicKey(req);
    // "none", unknown and unoffered methods: list what we offer; not an attempt.
    return Attempt{};
  }

  static Attempt Failed(Error error, bool counted, bool fatal = false) {
    Attempt a;
    a.counted = counted;
    a.fatal = fatal;
    a.error = std::move(error);
    return a;
  }

  Attempt TryPassword(const UserauthRequestMsg& req) {
    WireReader r(req.method_data);
    bool change = r.Bool();
    std::string_view password = r.Text();
    // One check covers both reads. Malformed data ends the connection, while a well-formed change
    // request is refused as a counted attempt.
    if (!r.ok()) return Failed(Error("ssh: malformed password request"), false, true);
    if (change) return Failed(Error("ssh: password change not supported"), true);
    auto result = config_.password_callback(meta_, password);
    if (!result) return Failed(result.error(), true);
    Attempt a;
    a.counted = true;
    a.success = true;
    a.permissions = std::move(*result);
    return a;
  }

  // Without a signature the request asks whether the key would do (PK_OK when it would);
  // with one it is an attempt.
  Attempt TryPublicKey(const UserauthRequestMsg& req) {
    WireReader r(req.method_data);
    bool has_signature = r.Bool();
    std::string_view algorithm = r.Text();
    crypto::ByteView blob = r.String();
    crypto::ByteView signature = has_signature ? r.String() : crypto::ByteView{};
    if (!r.ok()) return Failed(Error("ssh: malformed publickey request"), false, true);
    // Passing has_signature as counted keeps an unsigned query for another key type free, so a
    // client can go on to its Ed25519 key even with one attempt allowed.
    if (algorithm != kEd25519Algorithm) {
      return Failed(Errorf("ssh: public key algorithm %q not allowed", algorithm), has_signature);
    }
    auto key = ParsePublicKey(blob);
    if (!key) return Failed(key.error(), has_signature);
    // The callback can run before any signature is verified, so its approval means only that the
    // key is acceptable, not that the client holds it. The reference points into key_results_ and
    // stays valid until Run clears the map.
    const Result<Permissions>& decision = Decide(*key);
    Attempt a;
    if (!has_signature) {
      if (decision) {
        a.reply_pk_ok = true;
        WireWriter w(a.pk_ok);
        w.Byte(kMsgUserauthPkOk);
        w.String(algorithm);
        w.String(blob);
      }
      // A refused query carries no error and is not counted; Run answers it with the plain failure
      // message.
      return a;
    }
    if (!VerifyBlob(key->key, SignedData(req, algorithm, blob), signature)) {
      return Failed(Error("ssh: invalid public key signature"), true);
    }
    if (!decision) return Failed(decision.error(), true);
    a.counted = true;
    a.success = true;
    a.permissions = *decision;
    return a;
  }

  // What the client signs for a publickey request (RFC 4252 section 7).
  crypto::Bytes SignedData(const UserauthRequestMsg& req, std::string_view algorithm,
                           crypto::ByteView blob) const {
    crypto::Bytes signed_data;
    WireWriter sd(signed_data);
    // Starting with the session id binds the signature to this connection, so one made for another
    // session does not verify. Field order and the true flag must match the bytes the client
    // signed.
    sd.String(meta_.session_id);
    sd.Byte(kMsgUserauthRequest);
    sd.String(req.user);
    sd.String(req.service);
    sd.String(std::string_view("publickey"));
    sd.Bool(true);
    sd.String(algorithm);
    sd.String(blob);
    return signed_data;
  }

  const Result<Permissions>& Decide(const PublicKey& key) {
    std::string id(crypto::AsText(key.blob));
    auto it = key_results_.find(id);
    // Refusals are kept as well as approvals, so the callback runs once per key until the user
    // name changes, and a signed request gets the same answer as the query before it.
    if (it == key_results_.end()) {
      it = key_results_.emplace(id, config_.public_key_callback(meta_, key)).first;
    }
    return it->second;
  }

  ConnMetadata meta_;
  // Both references must outlive this object; ServerHandshake keeps the transport and the config
  // alive until Run has returned.
  Transport& t_;
  const ServerConfig& config_;
  std::vector<std::string> methods_;
  std::map<std::string, Result<Permissions>> key_results_;
  Error last_error_;
};

}  // namespace

Result<std::shared_ptr<Connection>> ServerHandshake(std::shared_ptr<Stream> stream,
                                                    ServerConfig config) {
  TransportConfig tc;
  tc.is_server = true;
  tc.version = config.version;
  tc.host_key = config.host_key;
  tc.ciphers = config.ciphers;
  tc.rekey_bytes = config.rekey_bytes;
  tc.rekey_packets = config.rekey_packets;
  Result<std::unique_ptr<Transport>> handshaken = HandshakeTransport(std::move(stream), std::move(tc));
  if (!handshaken) return std::move(handshaken).error();
  std::unique_ptr<Transport> transport = std::move(*handshaken);
  ConnMetadata meta;
  // The session id exists only after key exchange, and SignedData needs it, so the metadata is
  // filled in between the two phases.
  meta.session_id.assign(transport->session_id().begin(), transport->session_id().end());
  meta.client_version = transport->peer_version();
  ServerAuth auth(*transport, config, std::move(meta));
  auto outcome = auth.Run();
  if (!outcome) {
    transport->Close();
    return Errorf("ssh: handshake failed: %w", outcome.error());
  }
  auto impl = std::make_unique<ConnectionImpl>();
  impl->transport = std::move(transport);
  impl->is_server = true;
  impl->user = std::move(outcome->user);
  impl->permissions = std::move(outcome->permissions);
  return StartConnection(std::move(impl));
}

}  // namespace tovix::ssh
