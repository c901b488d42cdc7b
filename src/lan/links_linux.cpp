/*
 * Lists this machine's usable IPv4 addresses with their subnets, as getifaddrs reports them,
 * ordered by interface index.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "lan/links.h"

namespace tovix::lan {

std::vector<Link> FindLinks() {
  std::vector<Link> links;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return links;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries can come without an address or netmask, so both are tested before sa_family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
        entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    const unsigned flags = entry->ifa_flags;
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || (flags & IFF_POINTOPOINT)) continue;
    sockaddr_in address{};
    sockaddr_in mask{};
    std::copy_n(reinterpret_cast<const char*>(entry->ifa_addr), sizeof address,
                reinterpret_cast<char*>(&address));
    std::copy_n(reinterpret_cast<const char*>(entry->ifa_netmask), sizeof mask,
                reinterpret_cast<char*>(&mask));
    Link l;
    l.address = ntohl(address.sin_addr.s_addr);
    if (!UsableAddress(l.address)) continue;
    l.mask = ntohl(mask.sin_addr.s_addr);
    l.subnet = l.address & l.mask;
    l.iface.index = static_cast<int>(if_nametoindex(entry->ifa_name));
    l.iface.name = entry->ifa_name;
    l.iface.multicast = (flags & IFF_MULTICAST) != 0;
    // Index 0 means the name no longer resolves, as when the interface went away after getifaddrs
    // took its list.
    if (l.iface.index == 0) continue;
    links.push_back(std::move(l));
  }
  freeifaddrs(list);
  // Accept compares link lists element by element, so order matters; the stable sort keeps several
  // addresses of one interface in the order getifaddrs gave.
  std::stable_sort(links.begin(), links.end(),
                   [](const Link& a, const Link& b) { return a.iface.index < b.iface.index; });
  return links;
}

}  // namespace tovix::lan
