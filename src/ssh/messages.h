// SSH message numbers and the parsers and builders of the messages this library uses
// (RFC 4250-4254, RFC 5656, RFC 8308). Parsed views point into the payload they came from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/bytes.h"

namespace tovix::ssh {

enum MessageNumber : std::uint8_t {
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgExtInfo = 7,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  kMsgKexEcdhInit = 30,
  kMsgKexEcdhReply = 31,
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  kMsgUserauthPkOk = 60,
  kMsgGlobalRequest = 80,
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

// Disconnect reason codes (RFC 4250 section 4.2.2).
enum DisconnectReason : std::uint32_t {
  kDisconnectProtocolError = 2,
  kDisconnectKeyExchangeFailed = 3,
  kDisconnectMacError = 5,
  kDisconnectServiceNotAvailable = 7,
  kDisconnectHostKeyNotVerifiable = 9,
  kDisconnectByApplication = 11,
  kDisconnectTooManyConnections = 12,
  kDisconnectNoMoreAuthMethods = 14,
};

// Channel open failure reason codes (RFC 4254 section 5.1).
enum OpenFailureReason : std::uint32_t {
  kOpenAdministrativelyProhibited = 1,
  kOpenConnectFailed = 2,
  kOpenUnknownChannelType = 3,
  kOpenResourceShortage = 4,
};

struct KexInitMsg {
  std::vector<std::string> kex;
  std::vector<std::string> host_key;
  std::vector<std::string> cipher_c2s;
  std::vector<std::string> cipher_s2c;
  std::vector<std::string> mac_c2s;
  std::vector<std::string> mac_s2c;
  std::vector<std::string> compression_c2s;
  std::vector<std::string> compression_s2c;
  bool first_kex_follows = false;
};
Result<KexInitMsg> ParseKexInit(crypto::ByteView payload);
// Builds the payload with a fresh random cookie (empty language lists).
crypto::Bytes MarshalKexInit(const KexInitMsg& msg);

struct DisconnectMsg {
  std::uint32_t reason = 0;
  std::string_view description;
};
Result<DisconnectMsg> ParseDisconnect(crypto::ByteView payload);
crypto::Bytes MarshalDisconnect(std::uint32_t reason, std::string_view description);

// KEX_ECDH_INIT carries the client's public value.
Result<crypto::ByteView> ParseKexEcdhInit(crypto::ByteView payload);
struct KexEcdhReplyMsg {
  crypto::ByteView host_key;
  crypto::ByteView server_public;
  crypto::ByteView signature;
};
Result<KexEcdhReplyMsg> ParseKexEcdhReply(crypto::ByteView payload);

// SERVICE_REQUEST / SERVICE_ACCEPT carry a service name.
Result<std::string_view> ParseServiceMessage(std::uint8_t number, crypto::ByteView payload);

struct UserauthRequestMsg {
  std::string_view user;
  std::string_view service;
  std::string_view method;
  crypto::ByteView method_data;  // the method-specific fields
};
Result<UserauthRequestMsg> ParseUserauthRequest(crypto::ByteView payload);

struct UserauthFailureMsg {
  std::vector<std::string_view> methods;
  bool partial_success = false;
};
Result<UserauthFailureMsg> ParseUserauthFailure(crypto::ByteView payload);

struct GlobalRequestMsg {
  std::string_view name;
  bool want_reply = false;
  crypto::ByteView data;
};
Result<GlobalRequestMsg> ParseGlobalRequest(crypto::ByteView payload);

struct ChannelOpenMsg {
  std::string_view type;
  std::uint32_t sender = 0;
  std::uint32_t window = 0;
  std::uint32_t max_packet = 0;
  crypto::ByteView data;
};
Result<ChannelOpenMsg> ParseChannelOpen(crypto::ByteView payload);

struct ChannelOpenConfirmationMsg {
  std::uint32_t recipient = 0;
  std::uint32_t sender = 0;
  std::uint32_t window = 0;
  std::uint32_t max_packet = 0;
};
Result<ChannelOpenConfirmationMsg> ParseChannelOpenConfirmation(crypto::ByteView payload);

struct ChannelOpenFailureMsg {
  std::uint32_t recipient = 0;
  std::uint32_t reason = 0;
  std::string_view message;
};
Result<ChannelOpenFailureMsg> ParseChannelOpenFailure(crypto::ByteView payload);

struct ChannelDataMsg {
  std::uint32_t recipient = 0;
  std::uint32_t data_type = 0;  // 0 for CHANNEL_DATA, the code for EXTENDED_DATA
  crypto::ByteView data;
};
// Parses CHANNEL_DATA and CHANNEL_EXTENDED_DATA.
Result<ChannelDataMsg> ParseChannelData(crypto::ByteView payload);

struct ChannelRequestMsg {
  std::uint32_t recipient = 0;
  std::string_view type;
  bool want_reply = false;
  crypto::ByteView data;
};
Result<ChannelRequestMsg> ParseChannelRequest(crypto::ByteView payload);

// WINDOW_ADJUST: recipient and bytes to add.
struct WindowAdjustMsg {
  std::uint32_t recipient = 0;
  std::uint32_t bytes = 0;
};
Result<WindowAdjustMsg> ParseWindowAdjust(crypto::ByteView payload);

// EOF, CLOSE, SUCCESS, FAILURE: only the recipient channel.
Result<std::uint32_t> ParseChannelOnly(crypto::ByteView payload);

// A readable name for an open failure reason ("unknown channel type").
std::string_view OpenFailureReasonText(std::uint32_t reason);

}  // namespace tovix::ssh
