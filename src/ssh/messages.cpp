/*
 * Translates SSH message payloads into structs and builds the KEXINIT and DISCONNECT payloads. A
 * parser reads its fields in wire order through a WireReader and tests the reader once at the end,
 * so the fields mean nothing until that test passes. Most results borrow the payload, which must
 * outlive them; KEXINIT names are copied. Checking the message number is part of parsing, except
 * in ParseChannelOnly, which leaves it to the caller.
 */
#include "ssh/messages.h"

#include "crypto/random.h"
#include "ssh/wire.h"

namespace tovix::ssh {
namespace {

Error Malformed(std::string_view what) {
  return Errorf("ssh: malformed %s message", what);
}

// Starts a reader positioned after the message number, which must be `number`.
bool Expect(WireReader& r, std::uint8_t number) {
  // Byte must run before ok: with an empty payload the comparison alone proves nothing, and ok
  // reports the failed read.
  return r.Byte() == number && r.ok();
}

// Copies the names into owned strings, since a KexInitMsg is kept until the other side's message
// is there to negotiate with.
std::vector<std::string> Names(WireReader& r) {
  std::vector<std::string> out;
  for (std::string_view n : r.NameList()) out.emplace_back(n);
  return out;
}

}  // namespace

Result<KexInitMsg> ParseKexInit(crypto::ByteView payload) {
  WireReader r(payload);
  if (!Expect(r, kMsgKexInit)) return Malformed("KEXINIT");
  // The cookie is not stored; it matters only to the exchange hash, which takes the raw payload.
  for (int i = 0; i < 16; ++i) r.Byte();  // cookie
  KexInitMsg m;
  m.kex = Names(r);
  m.host_key = Names(r);
  m.cipher_c2s = Names(r);
  m.cipher_s2c = Names(r);
  m.mac_c2s = Names(r);
  m.mac_s2c = Names(r);
  m.compression_c2s = Names(r);
  m.compression_s2c = Names(r);
  // The two language lists are unused but must be read to reach the flag behind them.
  r.NameList();
  r.NameList();
  m.first_kex_follows = r.Bool();
  // Reserved field, read so that a payload cut short here is refused.
  r.Uint32();
  if (!r.ok()) return Malformed("KEXINIT");
  return m;
}

// Two calls with the same message give different bytes because of the cookie. Marshal once, then
// send and hash that same buffer.
crypto::Bytes MarshalKexInit(const KexInitMsg& m) {
  crypto::Bytes out;
  WireWriter w(out);
  w.Byte(kMsgKexInit);
  std::uint8_t cookie[16];
  crypto::RandomFill(cookie);
  w.Raw(cookie);
  w.NameList(m.kex);
  w.NameList(m.host_key);
  w.NameList(m.cipher_c2s);
  w.NameList(m.cipher_s2c);
  w.NameList(m.mac_c2s);
  w.NameList(m.mac_s2c);
  w.NameList(m.compression_c2s);
  w.NameList(m.compression_s2c);
  w.NameList({});
  w.NameList({});
  w.Bool(m.first_kex_follows);
  // The reserved field, sent as zero.
  w.Uint32(0);
  return out;
}

Result<DisconnectMsg> ParseDisconnect(crypto::ByteView payload) {
  WireReader r(payload);
  if (!Expect(r, kMsgDisconnect)) return Malformed("DISCONNECT");
  DisconnectMsg m;
  m.reason = r.Uint32();
  m.description = r.Text();
  // The language tag is optional in practice.
  if (!r.ok()) return Malformed("DISCONNECT");
  return m;
}

crypto::Bytes MarshalDisconnect(std::uint32_t reason, std::string_view description) {
  crypto::Bytes out;
  WireWriter w(out);
  w.Byte(kMsgDisconnect);
  w.Uint32(reason);
  w.String(description);
  // We do send the language tag, as an empty string.
  w.String(std::string_view());
  return out;
}

Result<crypto::ByteView> ParseKexEcdhInit(crypto::ByteView payload) {
  WireReader r(payload);
  if (!Expect(r, kMsgKexEcdhInit)) return Malformed("KEX_ECDH_INIT");
  // Only the string framing is checked; the length of the public value is left to the caller.
  crypto::ByteView q = r.String();
  if (!r.ok()) return Malformed("KEX_ECDH_INIT");
  return q;
}

// The fields stay raw here: `host_key` is a blob for ParsePublicKey, and `signature` is one for
// VerifyBlob, made over the exchange hash.
Result<KexEcdhReplyMsg> ParseKexEcdhReply(crypto::ByteView payload) {
  WireReader r(payload);
  if (!Expect(r, kMsgKexEcdhReply)) return Malformed("KEX_ECDH_REPLY");
  KexEcdhReplyMsg m;
  m.host_key = r.String();
  m.server_public = r.String();
  m.signature = r.String();
  if (!r.ok()) return Malformed("KEX_ECDH_REPLY");
  return m;
}

// The request and the reply have the same body, so the caller passes the number it expects, 5 or
// 6.
Result<std::string_view> ParseServiceMessage(std::uint8_t number, crypto::ByteView payload) {
  WireReader r(payload);
  if (!Expect(r, number)) return Malformed("SERVICE");
  std::string_view name = r.Text();
  if (!r.ok()) return Malformed("SERVICE");
  return name;
}

Result<UserauthRequestMsg> ParseUserauthRequest(crypto::ByteView payload) {
  WireReader r(payload);
  if (!Expect(r, kMsgUserauthRequest)) return Malformed("USERAUTH_REQUEST");
  UserauthRequestMsg m;
  m.user = r.Text();
  m.service = r.Text();
  m.method = r.Text();
  // What follows depends on the method, so the rest is handed over unparsed, and it may be empty.
  m.method_data = r.Rest();
  if (!r.ok()) return Malformed("USERAUTH_REQUEST");
  return m;
}

Result<UserauthFailureMsg> ParseUserauthFailure(crypto::ByteView payload) {
  WireReader r(payload);
  if (!Expect(r, kMsgUserauthFailure)) return Malformed("USERAUTH_FAILURE");
  UserauthFailureMsg m;
  // The vector is owned, but its names still point into the payload.
  m.methods = r.NameList();
  m.partial_success = r.Bool();
  if (!r.ok()) return Malformed("USERAUTH_FAILURE");
  return m;
}

Result<GlobalRequestMsg> ParseGlobalRequest(crypto::ByteView payload) {
  WireReader r(payload);
  if (!Expect(r, kMsgGlobalRequest)) return Malformed("GLOBAL_REQUEST");
  GlobalRequestMsg m;
  m.name = r.Text();
  m.want_reply = r.Bool();
  m.data = r.Rest();
  if (!r.ok()) return Malformed("GLOBAL_REQUEST");
  return m;
}

Result<ChannelOpenMsg> ParseChannelOpen(crypto::ByteView payload) {
  WireReader r(payload);
  if (!Expect(r, kMsgChannelOpen)) return Malformed("CHANNEL_OPEN");
  ChannelOpenMsg m;
  m.type = r.Text();
  // This is the number the opener gave the channel; our replies must carry it as their recipient.
  m.sender = r.Uint32();
  m.window = r.Uint32();
  m.max_packet = r.Uint32();
  m.data = r.Rest();
  if (!r.ok()) return Malformed("CHANNEL_OPEN");
  return m;
}

Result<ChannelOpenConfirmationMsg> ParseChannelOpenConfirmation(crypto::ByteView payload) {
  WireReader r(payload);
  if (!Expect(r, kMsgChannelOpenConfirmation)) return Malformed("CHANNEL_OPEN_CONFIRMATION");
  ChannelOpenConfirmationMsg m;
  // Here `recipient` is the number we chose in CHANNEL_OPEN, and `sender` is the peer's number for
  // the same channel.
  m.recipient = r.Uint32();
  m.sender = r.Uint32();
  m.window = r.Uint32();
  m.max_packet = r.Uint32();
  if (!r.ok()) return Malformed("CHANNEL_OPEN_CONFIRMATION");
  return m;
}

Result<ChannelOpenFailureMsg> ParseChannelOpenFailure(crypto::ByteView payload) {
  WireReader r(payload);
  if (!Expect(r, kMsgChannelOpenFailure)) return Malformed("CHANNEL_OPEN_FAILURE");
  ChannelOpenFailureMsg m;
  m.recipient = r.Uint32();
  m.reason = r.Uint32();
  m.message = r.Text();
  if (!r.ok()) return Malformed("CHANNEL_OPEN_FAILURE");
  return m;
}

Result<ChannelDataMsg> ParseChannelData(crypto::ByteView payload) {
  WireReader r(payload);
  std::uint8_t number = r.Byte();
  ChannelDataMsg m;
  m.recipient = r.Uint32();
  // Extended data has a type code between recipient and data. Number 95 with code 1 gives
  // data_type 1 (stderr), while number 94 leaves it at 0.
  if (number == kMsgChannelExtendedData) {
    m.data_type = r.Uint32();
  } else if (number != kMsgChannelData) {
    // Marks the reader as failed, so a wrong number ends at the same final check as a truncated
    // payload.
    r.Fail();
  }
  m.data = r.String();
  if (!r.ok()) return Malformed("CHANNEL_DATA");
  return m;
}

Result<ChannelRequestMsg> ParseChannelRequest(crypto::ByteView payload) {
  WireReader r(payload);
  if (!Expect(r, kMsgChannelRequest)) return Malformed("CHANNEL_REQUEST");
  ChannelRequestMsg m;
  m.recipient = r.Uint32();
  m.type = r.Text();
  m.want_reply = r.Bool();
  m.data = r.Rest();
  if (!r.ok()) return Malformed("CHANNEL_REQUEST");
  return m;
}

Result<WindowAdjustMsg> ParseWindowAdjust(crypto::ByteView payload) {
  WireReader r(payload);
  if (!Expect(r, kMsgChannelWindowAdjust)) return Malformed("CHANNEL_WINDOW_ADJUST");
  WindowAdjustMsg m;
  m.recipient = r.Uint32();
  // This is an increment, not a new window size. RFC 4254 limits a window to 2^32 - 1, so the
  // caller has to watch the sum.
  m.bytes = r.Uint32();
  if (!r.ok()) return Malformed("CHANNEL_WINDOW_ADJUST");
  return m;
}

Result<std::uint32_t> ParseChannelOnly(crypto::ByteView payload) {
  WireReader r(payload);
  // The number is skipped unchecked, because four message types share this layout; the caller must
  // already have dispatched on it.
  r.Byte();
  std::uint32_t recipient = r.Uint32();
  if (!r.ok()) return Malformed("channel");
  return recipient;
}

std::string_view OpenFailureReasonText(std::uint32_t reason) {
  switch (reason) {
    case kOpenAdministrativelyProhibited:
      return "administratively prohibited";
    case kOpenConnectFailed:
      return "connect failed";
    case kOpenUnknownChannelType:
      return "unknown channel type";
    case kOpenResourceShortage:
      return "resource shortage";
    // The code comes from the peer and may lie outside the enum.
    default:
      return "unknown reason";
  }
}

}  // namespace tovix::ssh
