/*
 * Maps the manifest and its packages to and from JSON, decodes a manifest body under a size bound,
 * and brings SHA-256 text into one canonical form. That form lets a computed lowercase digest be
 * compared with a published one by plain string equality.
 */
#include "updater/manifest.h"

#include <algorithm>
#include <cctype>

namespace tovix::updater {

void WriteJson(JsonObjectWriter& out, const Asset& value) {
  out.Field("url", value.url);
  out.Field("sha256", value.sha256);
  out.FieldOmitEmpty("size", value.size);
}

void ReadJson(JsonObjectReader& in, Asset& value) {
  in.Field("url", value.url);
  in.Field("sha256", value.sha256);
  in.Field("size", value.size);
}

void WriteJson(JsonObjectWriter& out, const Manifest& value) {
  out.Field("version", value.version);
  out.FieldOmitEmpty("publishedAt", value.published_at);
  out.FieldOmitEmpty("notes", value.notes);
  out.FieldOmitEmpty("pageUrl", value.page_url);
  out.Field("assets", value.assets);
}

void ReadJson(JsonObjectReader& in, Manifest& value) {
  in.Field("version", value.version);
  in.Field("publishedAt", value.published_at);
  in.Field("notes", value.notes);
  in.Field("pageUrl", value.page_url);
  in.Field("assets", value.assets);
}

Result<Manifest> DecodeManifest(std::string_view text) {
  return DecodeJson<Manifest>(text, JsonDecodeOptions{.strict = false, .max_bytes = kMaxManifestBytes});
}

std::optional<std::string> NormalizeSha256(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t begin = text.find_first_not_of(kSpace);
  // Blank input has to leave here, because substr with npos as its start would throw.
  if (begin == std::string_view::npos) return std::nullopt;
  // Both ends are trimmed before the length test, so 64 digits followed by a newline (65
  // characters) still pass, while a space in the middle fails the digit test below.
  text = text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
  if (text.size() != 64) return std::nullopt;
  std::string out;
  out.reserve(64);
  for (char c : text) {
    // The cast matters: isxdigit is undefined for negative values, which a signed char holds for
    // non-ASCII bytes.
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace tovix::updater
