// The sockets of the responder and the browser. Every socket is tied to one interface:
// multicast membership and sending on that interface only (IP_MULTICAST_IF), receiving
// only what arrived on it (IP_PKTINFO), and never our own packets looped back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "lan/mdns.h"

namespace tovix::lan::mdns {
namespace {

sockaddr_in Endpoint(IPv4 address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = htonl(address);
  out.sin_port = htons(port);
  return out;
}

template <typename T>
bool SetOption(int fd, int level, int name, const T& value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// A UDP socket bound to `port` that sends multicast on `iface` and reports the arrival
// interface of every packet. Joins the mDNS group when `join` is set.
Result<int> OpenSocket(const Interface& iface, IPv4 address, std::uint16_t port, bool join) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SystemError(errno, "socket");
  const int one = 1;
  const int zero = 0;
  const unsigned char ttl = 255;
  const unsigned char no = 0;
  ip_mreqn membership{};
  membership.imr_multiaddr.s_addr = htonl(kGroup);
  membership.imr_address.s_addr = htonl(address);
  membership.imr_ifindex = iface.index;
  const sockaddr_in local = Endpoint(0, port);
  // SO_REUSEADDR lets one responder per interface share port 5353, and every one of them
  // gets each multicast packet. SO_REUSEPORT would hand each packet to one of them only.
  bool ok = SetOption(fd, SOL_SOCKET, SO_REUSEADDR, one) &&
            SetOption(fd, IPPROTO_IP, IP_PKTINFO, one) &&
            SetOption(fd, IPPROTO_IP, IP_MULTICAST_ALL, zero) &&
            SetOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl) &&
            SetOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, no) &&
            SetOption(fd, IPPROTO_IP, IP_MULTICAST_IF, membership) &&
            bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  if (ok && join) ok = SetOption(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, membership);
  if (!ok) {
    const int saved = errno;
    close(fd);
    return SystemError(saved, "mdns socket");
  }
  return fd;
}

struct Packet {
  crypto::Bytes data;
  sockaddr_in from{};
  int ifindex = 0;
};

// Reads one datagram (non-blocking); nothing when none is waiting.
std::optional<Packet> Receive(int fd) {
  Packet packet;
  packet.data.resize(kMaxPacket + 1);
  iovec io{packet.data.data(), packet.data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr header{};
  header.msg_name = &packet.from;
  header.msg_namelen = sizeof packet.from;
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &header, 0);
  if (n < 0) return std::nullopt;
  packet.data.resize(static_cast<std::size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::copy_n(CMSG_DATA(c), sizeof info, reinterpret_cast<unsigned char*>(&info));
      packet.ifindex = info.ipi_ifindex;
    }
  }
  return packet;
}

void Send(int fd, const crypto::Bytes& data, const sockaddr_in& to) {
  // A lost datagram is as good as a late one for mDNS; errors are not reported.
  (void)sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

struct Responder::Impl {
  Interface iface;
  Service service;
  int fd = -1;
  int wake = -1;
  std::atomic<bool> stopped{false};
  std::thread thread;

  ~Impl() {
    Stop();
    if (fd >= 0) close(fd);
    if (wake >= 0) close(wake);
  }

  void Stop() {
    if (stopped.exchange(true)) return;
    const std::uint64_t one = 1;
    (void)write(wake, &one, sizeof one);
    if (thread.joinable()) thread.join();
  }

  void Serve() {
    const sockaddr_in group = Endpoint(kGroup, kPort);
    Send(fd, Build(Announcement(service)), group);
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    while (!stopped.load()) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      while (auto packet = Receive(fd)) {
        if (packet->ifindex != iface.index) continue;
        auto query = Parse(packet->data);
        if (!query) continue;
        const bool legacy = ntohs(packet->from.sin_port) != kPort;
        auto reply = Answer(*query, service, legacy);
        if (!reply) continue;
        bool unicast = legacy;
        for (const Question& q : query->questions) unicast = unicast || (q.klass & kUnicastOrFlush);
        Send(fd, Build(*reply), unicast ? packet->from : group);
      }
    }
  }
};

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Responder::~Responder() = default;

Result<std::unique_ptr<Responder>> Responder::Start(const Interface& iface, Service service) {
  auto impl = std::make_unique<Impl>();
  impl->iface = iface;
  impl->service = std::move(service);
  auto fd = OpenSocket(iface, impl->service.address, kPort, true);
  if (!fd) return fd.error();
  impl->fd = *fd;
  impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return SystemError(errno, "eventfd");
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Serve(); });
  return std::unique_ptr<Responder>(new Responder(std::move(impl)));
}

void Responder::Shutdown() {
  impl_->Stop();
}

std::vector<Entry> Browse(const Context& ctx, const Interface& iface, IPv4 address,
                          std::chrono::milliseconds duration, std::size_t max) {
  std::vector<Entry> entries;
  auto fd = OpenSocket(iface, address, 0, false);
  if (!fd) return entries;
  const sockaddr_in group = Endpoint(kGroup, kPort);
  const crypto::Bytes query = Build(BrowseQuery());
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + duration;
  // Ask at once and once more a third of the way in, in case the first was lost.
  auto next_query = Clock::now();
  int queries_left = 2;
  while (!ctx.is_done() && entries.size() < max) {
    const auto now = Clock::now();
    if (now >= end) break;
    if (queries_left > 0 && now >= next_query) {
      Send(*fd, query, group);
      --queries_left;
      next_query = now + duration / 3;
    }
    // Short waits keep a cancelled browse quick to end.
    const auto wait = std::min<Clock::duration>({end - now, std::chrono::milliseconds(50)});
    pollfd p{*fd, POLLIN, 0};
    const int timeout_ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (poll(&p, 1, timeout_ms) <= 0) continue;
    while (auto packet = Receive(*fd)) {
      if (packet->ifindex != 0 && packet->ifindex != iface.index) continue;
      if (auto response = Parse(packet->data)) CollectEntries(*response, entries, max);
    }
  }
  close(*fd);
  return entries;
}

}  // namespace tovix::lan::mdns
