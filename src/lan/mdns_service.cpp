/*
 * Builds the mDNS messages that make one service instance findable and reads other instances out
 * of received responses. ServiceRecords makes the instance's PTR, SRV, TXT and A records;
 * Announcement sends them all, while Answer picks those that a query's questions ask for.
 * BrowseQuery asks for instances of the service type, and CollectEntries gathers the replies into
 * the caller's list over as many responses as are passed in. Nothing here touches a socket or
 * keeps state between calls.
 */
#include <algorithm>

#include "lan/mdns.h"

namespace tovix::lan::mdns {
namespace {

// Lifetimes in seconds. The short one goes to legacy askers, plain DNS resolvers that do not
// follow later multicast updates.
constexpr std::uint32_t kTtl = 120;
constexpr std::uint32_t kLegacyTtl = 10;
constexpr std::string_view kServicesEnumeration = "_services._dns-sd._udp.local";

Record PtrRecord(std::string_view name, std::string_view target, std::uint32_t ttl) {
  Record r;
  r.name = name;
  r.type = kTypePTR;
  r.klass = kClassIN;
  r.ttl = ttl;
  r.target = target;
  return r;
}

struct Records {
  Record ptr, srv, txt, a;
};

// SRV, TXT and A belong to this instance alone, so their class carries the flush bit (0x8001) and
// replaces what caches hold. The PTR name is shared by every instance of the service, so it never
// has the bit: flushing would drop the others. Legacy replies leave the bit out because plain DNS
// would read 0x8001 as an unknown class.
Records ServiceRecords(const Service& s, bool legacy) {
  const std::uint32_t ttl = legacy ? kLegacyTtl : kTtl;
  const std::uint16_t unique_class = legacy ? kClassIN : (kClassIN | kUnicastOrFlush);
  Records out;
  out.ptr = PtrRecord(kServiceType, s.instance, ttl);
  out.srv.name = s.instance;
  out.srv.type = kTypeSRV;
  out.srv.klass = unique_class;
  out.srv.ttl = ttl;
  out.srv.port = s.port;
  out.srv.target = s.host;
  // An empty TXT record (one empty string), which DNS-SD requires of every instance.
  out.txt.name = s.instance;
  out.txt.type = kTypeTXT;
  out.txt.klass = unique_class;
  out.txt.ttl = ttl;
  out.txt.text = {0};
  out.a.name = s.host;
  out.a.type = kTypeA;
  out.a.klass = unique_class;
  out.a.ttl = ttl;
  out.a.address = s.address;
  return out;
}

bool Asks(const Question& q, std::uint16_t type) {
  return q.type == type || q.type == kTypeANY;
}

}  // namespace

Service MakeService(std::string_view name, std::uint16_t port, IPv4 address) {
  Service s;
  s.instance = std::string(name) + "." + std::string(kServiceType);
  s.host = std::string(name) + ".local";
  s.port = port;
  s.address = address;
  return s;
}

// Returns nothing for a response, so that responders do not answer each other, and nothing when no
// question matches.
std::optional<Message> Answer(const Message& query, const Service& service, bool legacy) {
  if (query.is_response()) return std::nullopt;
  const Records records = ServiceRecords(service, legacy);
  std::vector<Record> answers;
  std::vector<Record> additional;
  // Keeps one record per type and name, so a repeated question adds nothing. Targets are not
  // compared, which is enough because each PTR name here has a single target.
  auto add = [](std::vector<Record>& list, const Record& r) {
    for (const Record& have : list) {
      if (have.type == r.type && NameEquals(have.name, r.name)) return;
    }
    list.push_back(r);
  };
  for (const Question& q : query.questions) {
    // Classes 0x0001 and 0x8001 both pass; the top bit only says how to reply.
    if ((q.klass & ~kUnicastOrFlush) != kClassIN) continue;
    if (NameEquals(q.name, kServiceType) && Asks(q, kTypePTR)) {
      // A browser gets port, host and address along with the name and needs no second query.
      add(answers, records.ptr);
      add(additional, records.srv);
      add(additional, records.txt);
      add(additional, records.a);
    } else if (NameEquals(q.name, service.instance)) {
      if (Asks(q, kTypeSRV)) {
        add(answers, records.srv);
        add(additional, records.a);
      }
      if (Asks(q, kTypeTXT)) add(answers, records.txt);
    } else if (NameEquals(q.name, service.host) && Asks(q, kTypeA)) {
      add(answers, records.a);
    } else if (NameEquals(q.name, kServicesEnumeration) && Asks(q, kTypePTR)) {
      add(answers, PtrRecord(kServicesEnumeration, kServiceType, legacy ? kLegacyTtl : kTtl));
    }
  }
  if (answers.empty()) return std::nullopt;
  Message reply;
  reply.flags = kFlagResponse;
  // A plain resolver matches a reply by its ID and question, so both are echoed; other replies
  // keep ID 0 and no questions.
  if (legacy) {
    reply.id = query.id;
    reply.questions = query.questions;
    for (Question& q : reply.questions) q.klass &= static_cast<std::uint16_t>(~kUnicastOrFlush);
  }
  // Additional records already among the answers are not repeated.
  reply.records = answers;
  // If one packet asks for both the PTR and the SRV, the SRV is in both lists and stays only as an
  // answer.
  for (const Record& r : additional) {
    const bool repeated = std::any_of(answers.begin(), answers.end(), [&](const Record& a) {
      return a.type == r.type && NameEquals(a.name, r.name);
    });
    if (!repeated) reply.records.push_back(r);
  }
  return reply;
}

Message Announcement(const Service& service) {
  const Records records = ServiceRecords(service, false);
  Message m;
  m.flags = kFlagResponse;
  m.records = {records.ptr, records.srv, records.txt, records.a};
  return m;
}

Message BrowseQuery() {
  Message m;
  m.questions.push_back(Question{std::string(kServiceType), kTypePTR,
                                 static_cast<std::uint16_t>(kClassIN | kUnicastOrFlush)});
  return m;
}

// Entries from earlier responses are kept and updated; `max` bounds how far network input can grow
// the list.
void CollectEntries(const Message& response, std::vector<Entry>& entries, std::size_t max) {
  if (!response.is_response()) return;
  auto find = [&](std::string_view instance) -> Entry* {
    for (Entry& e : entries) {
      if (NameEquals(e.instance, instance)) return &e;
    }
    return nullptr;
  };
  for (const Record& r : response.records) {
    if (r.type == kTypePTR && NameEquals(r.name, kServiceType) && !find(r.target) &&
        entries.size() < max) {
      entries.push_back(Entry{r.target, 0, std::nullopt});
    }
  }
  // A second pass, because an SRV may stand before its PTR in the packet. The list no longer grows
  // here, so the pointer from find stays valid.
  for (const Record& r : response.records) {
    if (r.type != kTypeSRV) continue;
    Entry* entry = find(r.name);
    if (entry == nullptr) continue;
    entry->port = r.port;
    // The address is looked for in this packet only; without a matching A record the entry keeps
    // the one it had.
    for (const Record& a : response.records) {
      if (a.type == kTypeA && NameEquals(a.name, r.target)) {
        entry->address = a.address;
        break;
      }
    }
  }
}

}  // namespace tovix::lan::mdns
