/*
 * Decides which IPv4 addresses count as local and converts addresses to and from dotted text, all
 * in host byte order.
 */
#include "lan/links.h"

#include "base/format.h"

namespace tovix::lan {

// Each shift keeps just the prefix bits: 172.16/12 keeps the top 12, so second bytes 16 to 31
// match and 32 does not.
bool UsableAddress(IPv4 a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168) ||
         (a >> 16) == ((169u << 8) | 254);
}

bool OnLink(const std::vector<Link>& links, IPv4 address) {
  if (!UsableAddress(address)) return false;
  for (const Link& l : links) {
    if (l.Contains(address)) return true;
  }
  return false;
}

std::string FormatIPv4(IPv4 a) {
  return Sprintf("%d.%d.%d.%d", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

std::optional<IPv4> ParseIPv4(std::string_view text) {
  IPv4 out = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      if (++digits > 3) return std::nullopt;
    }
    // A leading zero is refused, so 10 passes and 010 does not; the three-digit limit above keeps
    // value under 1000.
    if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0')) return std::nullopt;
    text.remove_prefix(digits);
    out = (out << 8) | value;
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

}  // namespace tovix::lan
