// Parses arbitrary text as a device ID: an accepted ID is canonical and parses to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/device_id.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tovix::Result<std::string> id = tovix::protocol::ParseID(text);
  if (!id) return 0;
  if (id->size() != tovix::protocol::kDeviceIDLength) std::abort();
  tovix::Result<std::string> again = tovix::protocol::ParseID(*id);
  if (!again || *again != *id) std::abort();
  return 0;
}
