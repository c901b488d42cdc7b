/*
 * Turns typed relay addresses into one normal form, and reads and prints lists of them. RelayURL
 * splits the text into scheme, authority and path, has ValidHostPort and ValidPath judge the last
 * two, and rebuilds the address with the wss scheme. ParseRelayURLs sends each non-empty piece of
 * a list through RelayURL, so duplicates are found by comparing normal forms.
 */
#include "protocol/relay_url.h"

#include <algorithm>

#include "base/utf8.h"
#include "tovix/build_settings.h"

namespace tovix::protocol {
namespace {

// Unlike std::isalpha, these range tests do not depend on the locale and are defined for negative
// char values.
bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// `lower` is a lower-case ASCII word.
bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  // The size test must come first, because std::equal takes no end for `lower` and could read past
  // it.
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

// A path segment of the relay's address: letters, digits, ".", "_", "-" and not "." or "..".
bool ValidSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  return std::all_of(segment.begin(), segment.end(), [](char c) {
    return IsAsciiLetter(c) || IsDigit(c) || c == '.' || c == '_' || c == '-';
  });
}

bool ValidPath(std::string_view path) {
  if (path.empty() || path == "/") return true;
  if (path.front() != '/') return false;
  path.remove_prefix(1);
  // Only one trailing slash is dropped: "/a/" passes as the segment "a", but "/a//" leaves an
  // empty last segment and is refused.
  if (path.ends_with('/')) path.remove_suffix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    // Without a further slash, substr takes the whole rest, so the last segment is checked before
    // the loop returns.
    if (!ValidSegment(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// A host name, an IPv4 address or a bracketed IPv6 address, then an optional ":port".
// Host names take letters, digits, ".", "-", "_" and "~"; percent escapes, user
// information and anything else are refused.
bool ValidHostPort(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                 c == '.';
        })) {
      return false;
    }
  } else {
    // The last colon starts the port. An earlier one stays in the host and fails the character
    // check, so "a:1:2" is refused.
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return IsAsciiLetter(c) || IsDigit(c) || c == '.' || c == '-' || c == '_' || c == '~';
        })) {
      return false;
    }
  }
  if (!has_port) return true;
  // A colon needs digits after it. At most five of them keep the value at 99999 or below, so
  // std::stoi below cannot throw.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit)) {
    return false;
  }
  return std::stoi(std::string(port)) <= 65535;
}

Error RelayAddressError() {
  return Error("请输入中继的 HTTPS 地址，例如 " + std::string(build::kExampleRelay));
}

}  // namespace

tovix::Result<std::string> RelayURL(std::string_view text) {
  text = TrimSpace(text);
  const std::size_t colon = text.find(':');
  // The first colon ends the scheme. A bare "host" has none and is refused here; "host:443" gets
  // further but fails as the unknown scheme "host".
  if (colon == std::string_view::npos || colon == 0) return RelayAddressError();
  const std::string_view scheme = text.substr(0, colon);
  if (!EqualsIgnoringCase(scheme, "wss") && !EqualsIgnoringCase(scheme, "https")) {
    return RelayAddressError();
  }
  std::string_view rest = text.substr(colon + 1);
  // Opaque URLs ("https:host") and URLs without an authority are refused; so is any query
  // (even a bare "?") and any fragment.
  if (!rest.starts_with("//") || rest.find_first_of("?#") != std::string_view::npos) {
    return RelayAddressError();
  }
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // Without a slash the authority is the whole rest and the path is empty, which ValidPath
  // accepts.
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!ValidHostPort(authority) || !ValidPath(path)) return RelayAddressError();
  // One removal is enough, as ValidPath has refused a doubled slash at the end. A lone "/" becomes
  // empty.
  if (path.ends_with('/')) path.remove_suffix(1);
  return "wss://" + std::string(authority) + std::string(path);
}

tovix::Result<std::vector<std::string>> ParseRelayURLs(std::string_view text) {
  std::vector<std::string> urls;
  while (true) {
    // None of these separators may occur in a host, port or path, so a cut here cannot split a
    // valid address. A "\r\n" pair only adds an empty piece, which is skipped.
    const std::size_t end = text.find_first_of("\n\r,;");
    const std::string_view piece = TrimSpace(text.substr(0, end));
    if (!piece.empty()) {
      tovix::Result<std::string> url = RelayURL(piece);
      if (!url) return std::move(url).error();
      // The limit is tested only for a URL not yet in the list, so repeating one after the fourth
      // is no error.
      if (std::find(urls.begin(), urls.end(), *url) == urls.end()) {
        if (urls.size() == kMaxRelayURLs) {
          return Errorf("最多配置 %d 个主备中继地址", kMaxRelayURLs);
        }
        urls.push_back(std::move(*url));
      }
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (urls.empty()) return RelayAddressError();
  return urls;
}

std::string FormatRelayURLs(std::span<const std::string> urls) {
  std::string out;
  for (const std::string& url : urls) {
    if (!out.empty()) out += ", ";
    out += url;
  }
  return out;
}

}  // namespace tovix::protocol
