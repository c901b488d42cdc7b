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
  ServerAuth(Transport& t, const ServerConfig& config) : t_(t), config_(config) {
    if (config_.public_key_callback) methods_.emplace_back("publickey");
    if (config_.password_callback) methods_.emplace_back("password");
  }

  Result<AuthOutcome> Run() {
    if (auto r = AcceptService(); !r) return r.error();
    int attempts = 0;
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
      if (a.reply_pk_ok) {
        if (auto r = t_.WritePacket(a.pk_ok); !r) return r.error();
        continue;
      }
      if (a.counted) {
        ++attempts;
        last_error_ = a.error ? *a.error : Error("ssh: authentication failed");
      }
      if (auto r = SendFailure(); !r) return r.error();
      if (a.counted && attempts >= std::max(config_.max_auth_tries, 1)) {
        return Disconnect(kDisconnectNoMoreAuthMethods,
                          Errorf("ssh: too many authentication failures: %w", last_error_));
      }
    }
  }

 private:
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
    Attempt a;
    WireReader r(req.method_data);
    if (req.method == "password") {
      if (!config_.password_callback) return a;
      bool change = r.Bool();
      std::string_view password = r.Text();
      if (!r.ok()) {
        a.fatal = true;
        a.error = Error("ssh: malformed password request");
        return a;
      }
      a.counted = true;
      if (change) {
        a.error = Error("ssh: password change not supported");
        return a;
      }
      auto result = config_.password_callback(meta_, password);
      if (!result) {
        a.error = result.error();
        return a;
      }
      a.success = true;
      a.permissions = std::move(*result);
      return a;
    }
    if (req.method == "publickey") {
      if (!config_.public_key_callback) return a;
      bool has_signature = r.Bool();
      std::string_view algorithm = r.Text();
      crypto::ByteView blob = r.String();
      crypto::ByteView signature = has_signature ? r.String() : crypto::ByteView{};
      if (!r.ok()) {
        a.fatal = true;
        a.error = Error("ssh: malformed publickey request");
        return a;
      }
      a.counted = has_signature;
      if (algorithm != kEd25519Algorithm) {
        a.error = Errorf("ssh: public key algorithm %q not allowed", algorithm);
        return a;
      }
      auto key = ParsePublicKey(blob);
      if (!key) {
        a.error = key.error();
        return a;
      }
      const Result<Permissions>& decision = Decide(*key);
      if (!has_signature) {
        if (decision) {
          a.reply_pk_ok = true;
          WireWriter w(a.pk_ok);
          w.Byte(kMsgUserauthPkOk);
          w.String(algorithm);
          w.String(blob);
        }
        return a;
      }
      crypto::Bytes signed_data;
      WireWriter sd(signed_data);
      sd.String(meta_.session_id);
      sd.Byte(kMsgUserauthRequest);
      sd.String(req.user);
      sd.String(req.service);
      sd.String(std::string_view("publickey"));
      sd.Bool(true);
      sd.String(algorithm);
      sd.String(blob);
      if (!VerifyBlob(key->key, signed_data, signature)) {
        a.error = Error("ssh: invalid public key signature");
        return a;
      }
      if (!decision) {
        a.error = decision.error();
        return a;
      }
      a.success = true;
      a.permissions = *decision;
      return a;
    }
    // "none" and unknown methods: list what we offer; not an attempt.
    return a;
  }

  const Result<Permissions>& Decide(const PublicKey& key) {
    std::string id(crypto::AsText(key.blob));
    auto it = key_results_.find(id);
    if (it == key_results_.end()) {
      it = key_results_.emplace(id, config_.public_key_callback(meta_, key)).first;
    }
    return it->second;
  }

 public:
  ConnMetadata meta_;

 private:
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
  ServerAuth auth(*transport, config);
  auth.meta_.session_id.assign(transport->session_id().begin(), transport->session_id().end());
  auth.meta_.client_version = transport->peer_version();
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
