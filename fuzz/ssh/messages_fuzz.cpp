// Every SSH message parser, the wire reader and the public key parser.
#include <cstdint>

#include "ssh/keys.h"
#include "ssh/messages.h"
#include "ssh/wire.h"

using namespace tovix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each parser gets the same whole input and its result is dropped: the run looks only for
  // crashes and sanitizer reports, not for wrong values.
  crypto::ByteView in(data, size);
  (void)ssh::ParseKexInit(in);
  (void)ssh::ParseDisconnect(in);
  (void)ssh::ParseKexEcdhInit(in);
  (void)ssh::ParseKexEcdhReply(in);
  (void)ssh::ParseServiceMessage(ssh::kMsgServiceRequest, in);
  if (auto u = ssh::ParseUserauthRequest(in)) {
    // The method data is wire-encoded in turn. A flag, a text and two strings is the layout of a
    // signed public key request: algorithm, key blob, signature.
    ssh::WireReader r(u->method_data);
    r.Bool();
    r.Text();
    r.String();
    r.String();
  }
  (void)ssh::ParseUserauthFailure(in);
  (void)ssh::ParseGlobalRequest(in);
  (void)ssh::ParseChannelOpen(in);
  (void)ssh::ParseChannelOpenConfirmation(in);
  (void)ssh::ParseChannelOpenFailure(in);
  (void)ssh::ParseChannelData(in);
  (void)ssh::ParseChannelRequest(in);
  (void)ssh::ParseWindowAdjust(in);
  (void)ssh::ParseChannelOnly(in);
  (void)ssh::ParsePublicKey(in);
  ssh::WireReader r(in);
  r.Mpint();
  r.NameList();
  r.Uint64();
  return 0;
}
