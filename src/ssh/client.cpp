/*
 * Takes a raw stream to a running client connection in three stages: the transport handshake, user
 * authentication, and the hand-over to StartConnection. Authentication first asks with method
 * "none", which tells it what the server accepts, then tries the key and then the password, each
 * only if configured and listed. These steps share one method list, replaced by the latest
 * refusal, so their order matters. Authentication reads its replies on the caller's thread; the
 * connection's reader thread starts only at the end.
 */
#include "ssh/client.h"

#include <algorithm>

#include "ssh/connection_impl.h"
#include "ssh/keys.h"
#include "ssh/messages.h"
#include "ssh/wire.h"

namespace tovix::ssh {
namespace {

constexpr std::string_view kUserauthService = "ssh-userauth";
constexpr std::string_view kConnectionService = "ssh-connection";

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

bool Lists(const std::vector<std::string>& methods, std::string_view name) {
  return std::find(methods.begin(), methods.end(), name) != methods.end();
}

// The next authentication answer, banners skipped.
Result<crypto::ByteView> ReadAuthReply(Transport& t) {
  for (;;) {
    auto p = t.ReadPacket();
    if (!p) return p;
    if ((*p)[0] == kMsgUserauthBanner) continue;
    return p;
  }
}

// Reads SUCCESS (true) or FAILURE (false, with the methods that can continue).
Result<bool> ReadOutcome(Transport& t, std::vector<std::string>* methods) {
  auto p = ReadAuthReply(t);
  if (!p) return p.error();
  if ((*p)[0] == kMsgUserauthSuccess) return true;
  if ((*p)[0] == kMsgUserauthFailure) {
    auto f = ParseUserauthFailure(*p);
    if (!f) return f.error();
    // Replaced, not merged: only the latest refusal says what may still be tried. Owned copies are
    // made because the caller uses the names after the parsed message is gone.
    methods->clear();
    for (std::string_view m : f->methods) methods->emplace_back(m);
    return false;
  }
  // A password change request (60) or anything else ends this method.
  if ((*p)[0] == kMsgUserauthPkOk) {
    // With the list empty, Authenticate finds no further method to try and ends with its general
    // error.
    methods->clear();
    return false;
  }
  return Errorf("ssh: unexpected message %d during authentication", (*p)[0]);
}

crypto::Bytes RequestHead(std::string_view user, std::string_view method) {
  crypto::Bytes out;
  WireWriter w(out);
  w.Byte(kMsgUserauthRequest);
  w.String(user);
  w.String(kConnectionService);
  w.String(method);
  return out;
}

Result<void> Authenticate(Transport& t, const ClientConfig& config) {
  {
    crypto::Bytes msg;
    WireWriter w(msg);
    w.Byte(kMsgServiceRequest);
    w.String(kUserauthService);
    if (auto r = t.WritePacket(msg); !r) return r;
    auto p = ReadAuthReply(t);
    if (!p) return p.error();
    if ((*p)[0] != kMsgServiceAccept) {
      return Errorf("ssh: unexpected message %d instead of SERVICE_ACCEPT", (*p)[0]);
    }
  }
  std::vector<std::string> tried = {"none"};
  std::vector<std::string> methods;
  bool attempted = false;
  // Gives a failure to send or read during a credential attempt the "unable to authenticate" text
  // that callers look for, with the methods so far, such as [none publickey].
  auto wrap = [&](Error e) -> Error {
    if (!attempted) return e;
    return Errorf("ssh: unable to authenticate, attempted methods [%s]: %w", Join(tried), e);
  };

  // The server may accept "none" outright, and then no credential is sent; otherwise its refusal
  // fills methods for the checks below.
  if (auto r = t.WritePacket(RequestHead(config.user, "none")); !r) return r;
  auto none = ReadOutcome(t, &methods);
  if (!none) return none.error();
  if (*none) return Ok();

  if (config.key && Lists(methods, "publickey")) {
    const crypto::Bytes blob = MarshalPublicKey(crypto::Ed25519PublicOf(*config.key));
    // The signature covers the session id, which ties it to this connection, followed by the same
    // fields as the request built below. The two must stay identical in content and order, or the
    // server cannot verify the signature.
    crypto::Bytes signed_data;
    WireWriter sd(signed_data);
    sd.String(t.session_id());
    sd.Byte(kMsgUserauthRequest);
    sd.String(config.user);
    sd.String(kConnectionService);
    sd.String(std::string_view("publickey"));
    sd.Bool(true);
    sd.String(kEd25519Algorithm);
    sd.String(blob);
    auto sig = SignBlob(*config.key, signed_data);
    if (!sig) return sig.error();
    crypto::Bytes msg = RequestHead(config.user, "publickey");
    WireWriter w(msg);
    w.Bool(true);
    w.String(kEd25519Algorithm);
    w.String(blob);
    w.String(*sig);
    attempted = true;
    tried.emplace_back("publickey");
    if (auto r = t.WritePacket(msg); !r) return wrap(r.error());
    auto outcome = ReadOutcome(t, &methods);
    if (!outcome) return wrap(outcome.error());
    if (*outcome) return Ok();
  }
  // After a rejected key, methods holds the list from that rejection, so the password goes out
  // only if the server still offers it.
  if (config.password && Lists(methods, "password")) {
    crypto::Bytes msg = RequestHead(config.user, "password");
    WireWriter w(msg);
    w.Bool(false);
    w.String(std::string_view(*config.password));
    attempted = true;
    tried.emplace_back("password");
    if (auto r = t.WritePacket(msg); !r) return wrap(r.error());
    auto outcome = ReadOutcome(t, &methods);
    crypto::Wipe(crypto::MutableByteView(msg));
    if (!outcome) return wrap(outcome.error());
    if (*outcome) return Ok();
  }
  return Errorf("ssh: unable to authenticate, attempted methods [%s], no supported methods remain",
                Join(tried));
}

}  // namespace

Result<std::shared_ptr<Connection>> ClientHandshake(std::shared_ptr<Stream> stream,
                                                    ClientConfig config) {
  // Checked before the handshake starts. The stream is closed here because no transport has taken
  // it over yet.
  if (!config.host_key_callback) {
    stream->Close();
    return Error("ssh: a host key callback is required");
  }
  TransportConfig tc;
  tc.is_server = false;
  tc.version = config.version;
  tc.host_key_callback = config.host_key_callback;
  tc.ciphers = config.ciphers;
  tc.rekey_bytes = config.rekey_bytes;
  tc.rekey_packets = config.rekey_packets;
  Result<std::unique_ptr<Transport>> handshaken = HandshakeTransport(std::move(stream), std::move(tc));
  if (!handshaken) return std::move(handshaken).error();
  std::unique_ptr<Transport> transport = std::move(*handshaken);
  if (auto r = Authenticate(*transport, config); !r) {
    transport->Close();
    return Errorf("ssh: handshake failed: %w", r.error());
  }
  auto impl = std::make_unique<ConnectionImpl>();
  impl->transport = std::move(transport);
  impl->is_server = false;
  impl->user = config.user;
  return StartConnection(std::move(impl));
}

}  // namespace tovix::ssh
