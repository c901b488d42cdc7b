// mDNS packets from the network: parsing never fails unsafely, and whatever parses can be
// answered, collected and built again.
#include <cstddef>
#include <cstdint>

#include "lan/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovix::lan::mdns;
  auto message = Parse(tovix::crypto::ByteView(data, size));
  if (!message) return 0;
  static const Service service = MakeService("t1-fuzz", 4242, 0x0a000001);
  if (auto reply = Answer(*message, service, size % 2 == 0)) (void)Build(*reply);
  std::vector<Entry> entries;
  CollectEntries(*message, entries, 32);
  (void)Build(*message);
  return 0;
}
