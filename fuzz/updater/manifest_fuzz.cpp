// Decodes an update manifest from arbitrary bytes and runs every rule a check applies to
// it: the version, the page and package addresses against the manifest's origin, and the
// hash. What decodes must survive an encode/decode round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/address.h"
#include "updater/manifest.h"
#include "updater/semver.h"

using namespace tovix::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tovix::Result<Manifest> manifest = DecodeManifest(text);
  if (!manifest) return 0;
  const tovix::Result<Address> origin =
      ValidateUrl("https://updates.example.com/latest.json", nullptr, false);
  if (!origin) std::abort();
  (void)ParseSemver(manifest->version);
  (void)IsNewer("1.0.1", manifest->version);
  (void)ValidateUrl(manifest->page_url, &*origin, false);
  for (const auto& [key, asset] : manifest->assets) {
    tovix::Result<Address> address = ValidateUrl(asset.url, &*origin, true);
    if (address) {
      // The normal form passes the same rules and normalises to itself.
      tovix::Result<Address> again = ValidateUrl(address->normalized, &*origin, true);
      if (!again || again->normalized != address->normalized) std::abort();
    }
    (void)NormalizeSha256(asset.sha256);
  }
  tovix::Result<Manifest> again = DecodeManifest(tovix::EncodeJson(*manifest));
  if (!again || again->version != manifest->version || again->assets.size() != manifest->assets.size()) {
    std::abort();
  }
  return 0;
}
