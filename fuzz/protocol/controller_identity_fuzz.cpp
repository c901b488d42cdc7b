// Verifies arbitrary bytes as a controller identity proof. The first input is mutated
// from a real proof (see the seed corpus), so the parser is reached past the length
// checks; an accepted proof must name a valid device.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/bytes.h"
#include "protocol/device_id.h"
#include "protocol/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tovix::crypto::Bytes kSession = {1, 2, 3, 4, 5, 6, 7, 8};
  constexpr std::string_view kReceiver = "t1-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::optional<tovix::protocol::ControllerIdentity> identity =
      tovix::protocol::VerifyControllerIdentity(tovix::crypto::ByteView(data, size), kReceiver,
                                                kSession);
  if (!identity) return 0;
  if (!tovix::protocol::ValidDeviceName(identity->name) ||
      !tovix::protocol::ParseID(identity->device_id)) {
    std::abort();
  }
  return 0;
}
