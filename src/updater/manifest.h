// The update manifest (a JSON document published over HTTPS) and its package entries.
// DecodeManifest is pure over a caller-owned text, so it can be fuzzed without I/O.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tovix::updater {

// The largest manifest read, in bytes.
inline constexpr std::size_t kMaxManifestBytes = 65536;

// The package of one platform.
struct Asset {
  std::string url;     // "url"
  std::string sha256;  // "sha256": 64 hex digits, either case, white space around ignored
  std::int64_t size = 0;  // "size": optional, only used for progress
  friend bool operator==(const Asset&, const Asset&) = default;
};

struct Manifest {
  std::string version;       // "version"
  std::string published_at;  // "publishedAt": carried, not used
  std::string notes;         // "notes"
  std::string page_url;      // "pageUrl"
  std::map<std::string, Asset> assets;  // "assets", by platform key
};

void WriteJson(JsonObjectWriter& out, const Asset& value);
void ReadJson(JsonObjectReader& in, Asset& value);
void WriteJson(JsonObjectWriter& out, const Manifest& value);
void ReadJson(JsonObjectReader& in, Manifest& value);

// Decodes a manifest body (unknown members are ignored).
Result<Manifest> DecodeManifest(std::string_view text);

// The hash trimmed and lower-cased when it is exactly 64 hex digits; nothing otherwise.
std::optional<std::string> NormalizeSha256(std::string_view text);

}  // namespace tovix::updater
