// Our mDNS/DNS-SD responder and browser for the service "_tovix._tcp" (a subset of
// RFC 6762/6763). A responder serves one instance on one interface and announces only
// that interface's address; a browser asks one interface for instances of the service,
// requesting unicast answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "lan/links.h"
#include "lan/mdns_packet.h"

namespace tovix::lan::mdns {

inline constexpr std::string_view kServiceType = "_tovix._tcp.local";
inline constexpr std::uint16_t kPort = 5353;
inline constexpr IPv4 kGroup = (224u << 24) | 251u;  // 224.0.0.251

// What a responder announces.
struct Service {
  std::string instance;  // "<name>._tovix._tcp.local"
  std::string host;      // "<name>.local"
  std::uint16_t port = 0;
  IPv4 address = 0;
};
Service MakeService(std::string_view name, std::uint16_t port, IPv4 address);

// One instance seen by a browser.
struct Entry {
  std::string instance;
  std::uint16_t port = 0;
  std::optional<IPv4> address;
};

// The answer to `query` for `service`, or nothing when the query asks nothing we serve.
// `legacy` (a query from a port other than 5353) echoes the ID and questions, uses short
// TTLs and no cache-flush bits, as RFC 6762 section 6.7 asks.
std::optional<Message> Answer(const Message& query, const Service& service, bool legacy);
// The unsolicited announcement of `service`.
Message Announcement(const Service& service);
// A query for the service type's instances, asking for unicast answers.
Message BrowseQuery();
// Adds the instances that `response` describes to `entries` (at most `max` in all; an
// instance seen again is completed, never duplicated).
void CollectEntries(const Message& response, std::vector<Entry>& entries, std::size_t max);

class Responder {
 public:
  // Starts answering on interface `iface` (which must support multicast) and announces
  // the service once.
  static Result<std::unique_ptr<Responder>> Start(const Interface& iface, Service service);
  ~Responder();
  // Stops answering; idempotent.
  void Shutdown();

  struct Impl;

 private:
  explicit Responder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Browses interface (`iface`, `address`) for `duration` or until `ctx` ends, and returns
// the instances seen, in the order they were first seen (at most `max`).
std::vector<Entry> Browse(const Context& ctx, const Interface& iface, IPv4 address,
                          std::chrono::milliseconds duration, std::size_t max);

}  // namespace tovix::lan::mdns
