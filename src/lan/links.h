// Local IPv4 links: the usable addresses of this machine and the subnets they sit on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::lan {

// An IPv4 address in host byte order.
using IPv4 = std::uint32_t;

struct Interface {
  int index = 0;
  std::string name;
  bool multicast = false;
};

// One usable local address: the interface, the address and its subnet.
struct Link {
  Interface iface;
  IPv4 address = 0;
  IPv4 mask = 0;
  IPv4 subnet = 0;  // address & mask

  bool Contains(IPv4 other) const { return (other & mask) == subnet; }
  bool operator==(const Link& other) const {
    return iface.index == other.iface.index && address == other.address && subnet == other.subnet &&
           mask == other.mask && iface.multicast == other.iface.multicast;
  }
};

// Private (10/8, 172.16/12, 192.168/16) or link-local (169.254/16).
bool UsableAddress(IPv4 address);
// A usable address inside the subnet of at least one of `links`.
bool OnLink(const std::vector<Link>& links, IPv4 address);

// The links of every interface that is up, not loopback and not point-to-point, in
// interface order. Enumeration errors give an empty list.
std::vector<Link> FindLinks();

// Dotted text of an address, and parsing it back (strict: four decimal parts).
std::string FormatIPv4(IPv4 address);
std::optional<IPv4> ParseIPv4(std::string_view text);

}  // namespace tovix::lan
