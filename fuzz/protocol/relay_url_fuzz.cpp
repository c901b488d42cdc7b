// Normalises arbitrary text as relay addresses: a normalised URL normalises to itself, and
// a parsed list reads back from its formatted form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/relay_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tovix::Result<std::string> url = tovix::protocol::RelayURL(text);
  if (url) {
    tovix::Result<std::string> again = tovix::protocol::RelayURL(*url);
    if (!again || *again != *url || !url->starts_with("wss://")) std::abort();
  }
  tovix::Result<std::vector<std::string>> urls = tovix::protocol::ParseRelayURLs(text);
  if (urls) {
    if (urls->empty() || urls->size() > tovix::protocol::kMaxRelayURLs) std::abort();
    tovix::Result<std::vector<std::string>> again =
        tovix::protocol::ParseRelayURLs(tovix::protocol::FormatRelayURLs(*urls));
    if (!again || *again != *urls) std::abort();
  }
  return 0;
}
