/*
 * Makes request secrets, derives their IDs and checks the form of an ID.
 */
#include "protocol/request_id.h"

#include <algorithm>

#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace tovix::protocol {

crypto::Bytes NewProof() {
  return crypto::RandomBytes(kRequestSecretSize);
}

std::string RequestID(crypto::ByteView secret) {
  return crypto::HexEncode(crypto::Sha256(secret));
}

bool ValidRequestID(std::string_view id) {
  return id.size() == kRequestIDLength && std::all_of(id.begin(), id.end(), [](char c) {
           // Upper-case hex is refused, so a hash has just one accepted spelling and IDs can be
           // compared as plain text.
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace tovix::protocol
