// Reads a device name from an arbitrary SSH user name: an accepted name is valid and
// encodes back to exactly the same user name.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/device_id.h"
#include "protocol/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view user(reinterpret_cast<const char*>(data), size);
  const tovix::protocol::AccessName name = tovix::protocol::AccessDeviceName(user);
  if (!name.ok) return 0;
  if (!tovix::protocol::ValidDeviceName(name.name)) std::abort();
  if (tovix::protocol::AccessUsername(name.name) != user) std::abort();
  return 0;
}
