/*
 * Turns address text into a checked Address or an error. ValidateUrl trims the text and hands it
 * to Parse, which cuts it at fixed marks: the scheme ends at the first colon, the authority at the
 * first slash, question mark or hash, and the fragment is split off what follows. SplitAuthority
 * takes the host and port out of the authority, and EscapeTarget percent-encodes the target and
 * fragment. The scheme and origin rules run after parsing, so a malformed address reports the
 * format error whatever its scheme.
 */
#include "updater/address.h"

#include <algorithm>
#include <cctype>

namespace tovix::updater {
namespace {

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t begin = text.find_first_not_of(kSpace);
  // Blank text becomes empty, which Parse then refuses for want of a colon.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The cast matters: the ctype functions are undefined for negative values, which a plain char
// above 0x7F can be.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters that may stand unescaped in a path or query (RFC 3986 pchar plus "/" and
// "?"); everything else except a valid %XX escape is percent-encoded.
bool Unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// Escapes `text` for the request line; false when it holds a control character.
bool EscapeTarget(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // An escape already present is copied whole, so "%2F" is not escaped twice. A stray "%" falls
    // through to the last branch: "100%" becomes "100%25".
    if (c == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      out += text.substr(i, 3);
      i += 2;
    } else if (c != '%' && Unreserved(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return true;
}

// Bytes from 0x80 up pass, so a host name in non-ASCII letters is accepted as written.
bool ValidHostName(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

// Splits host[:port]; false when malformed.
bool SplitAuthority(std::string_view authority, std::string& host, std::string& port) {
  std::string_view rest = authority;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    // "[]" has its closing bracket at index 1 and is refused as an empty host. "[::1]:8443" gives
    // the host "::1" and leaves ":8443" for the port check below.
    if (close == std::string_view::npos || close < 2) return false;
    host = rest.substr(1, close - 1);
    if (!std::all_of(host.begin(), host.end(),
                     [](char c) { return IsHex(c) || c == ':' || c == '.'; })) {
      return false;
    }
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (!ValidHostName(host)) return false;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (!rest.empty()) {
    rest.remove_prefix(1);  // ':'
    // The digit and length checks come before std::stoul, so it can neither throw nor overflow. A
    // colon with nothing after it is malformed; without a colon `port` stays empty and ValidateUrl
    // fills it in.
    if (rest.empty() || rest.size() > 5 ||
        !std::all_of(rest.begin(), rest.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) ||
        std::stoul(std::string(rest)) > 65535) {
      return false;
    }
    port = rest;
  }
  return true;
}

Result<Address> Parse(std::string_view text) {
  const Error invalid("URL 格式无效");
  const std::size_t colon = text.find(':');
  // Refusing a colon at index 0 also guarantees that scheme.front() below has a character to read.
  if (colon == std::string_view::npos || colon == 0) return invalid;
  const std::string_view scheme = text.substr(0, colon);
  if (std::isalpha(static_cast<unsigned char>(scheme.front())) == 0 ||
      !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' ||
               c == '.';
      })) {
    return invalid;
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return invalid;  // no host
  rest.remove_prefix(2);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return invalid;
  Address out;
  out.scheme = Lower(scheme);
  out.authority = authority;
  if (!SplitAuthority(authority, out.host, out.port)) return invalid;
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  const std::size_t hash = rest.find('#');
  std::string fragment;
  if (hash != std::string_view::npos) {
    if (!EscapeTarget(rest.substr(hash + 1), fragment)) return invalid;
    rest = rest.substr(0, hash);
  }
  if (rest.empty() || rest.front() != '/') out.target = "/";
  if (!EscapeTarget(rest, out.target)) return invalid;
  out.normalized = out.scheme + "://" + out.authority + (rest.empty() ? "" : out.target);
  if (hash != std::string_view::npos) out.normalized += "#" + fragment;
  return out;
}

}  // namespace

Result<Address> ValidateUrl(std::string_view address, const Address* origin, bool allow_http) {
  Result<Address> parsed = Parse(Trim(address));
  if (!parsed) return parsed;
  if (parsed->scheme != "https" && !(allow_http && parsed->scheme == "http")) {
    return Error("仅允许 HTTPS 地址");
  }
  // Filled in after Parse has built `normalized`, so a default port does not show up there.
  if (parsed->port.empty()) parsed->port = parsed->scheme == "https" ? "443" : "80";
  if (origin != nullptr &&
      (parsed->scheme != origin->scheme || Lower(parsed->authority) != Lower(origin->authority))) {
    return Error("下载地址必须与更新清单同源");
  }
  return parsed;
}

}  // namespace tovix::updater
