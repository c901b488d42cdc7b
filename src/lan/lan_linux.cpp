/*
 * Accepts and opens TCP connections between devices on the same local subnet and turns them into
 * SSH streams. On the serving side, Listen opens a port and announces it over mDNS, Accept hands
 * out peers that pass the subnet check, and Close ends both. On the calling side, Dial takes a
 * given address or asks Discover for one; either way the text goes through ParseDirect before
 * Connect uses it. Connect and Accept wait in poll on a socket plus an eventfd, through which
 * cancellation or Close wakes them.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/bounded_queue.h"
#include "lan/lan.h"
#include "protocol/errors.h"
#include "ssh/stream_posix.h"

namespace tovix::lan {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(4);
constexpr auto kBrowseDuration = std::chrono::milliseconds(1500);
constexpr std::size_t kBrowseAnswers = 32;

constexpr std::string_view kNoAddress = "未找到可用的局域网 IPv4 地址";
constexpr std::string_view kBadAddress = "直连地址须是同一网段的 IPv4 地址和端口";
constexpr std::string_view kNotFound = "局域网未发现伙伴设备，可填写对方窗口显示的直连地址";

sockaddr_in Endpoint(IPv4 address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = htonl(address);
  out.sin_port = htons(port);
  return out;
}

// TCP keepalive: idle 20 s, interval 5 s, 3 probes. No Nagle delay: SSH sends small
// packets (channel opens, requests, replies) that must not wait for a delayed ACK.
void SetSocketOptions(int fd) {
  const int on = 1, idle = 20, interval = 5, count = 3;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

Result<std::unique_ptr<ssh::Stream>> WrapSocket(int fd) {
  SetSocketOptions(fd);
  auto stream = ssh::FdStream::Create(fd, fd);
  if (!stream) return stream.error();
  return std::unique_ptr<ssh::Stream>(std::move(*stream));
}

std::string_view TrimSpace(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// "a.b.c.d:port" with a port of 1 to 65535 and an on-link address.
std::optional<sockaddr_in> ParseDirect(std::string_view text, const std::vector<Link>& links) {
  // The last colon splits the text, so a:b:80 leaves a:b for ParseIPv4, which rejects it.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = ParseIPv4(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  // Five digits cap the value at 99999, so the sum below cannot overflow before the range check;
  // leading zeros are accepted, as in 00080 for port 80.
  if (!ip || port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535 || !OnLink(links, *ip)) return std::nullopt;
  return Endpoint(*ip, static_cast<std::uint16_t>(port));
}

// Connects under `ctx` within the connect timeout.
Result<int> Connect(const Context& ctx, const sockaddr_in& to) {
  // Non-blocking mode lets connect return at once, so the wait below can also watch for
  // cancellation and the deadline.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SystemError(errno, "socket");
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(fd);
    return SystemError(errno, "eventfd");
  }
  // The Error argument is built before the lambda runs, so errno is read before close can
  // overwrite it.
  auto fail = [&](Error error) -> Result<int> {
    close(fd);
    close(wake);
    return error;
  };
  {
    Context::Registration cancel = ctx.on_done([wake] {
      const std::uint64_t one = 1;
      (void)write(wake, &one, sizeof one);
    });
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS) {
      return fail(SystemError(errno, "dial tcp"));
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    const auto end = std::chrono::steady_clock::now() + kConnectTimeout;
    for (;;) {
      // Rounding up turns a rest of 0.4 ms into 1 ms; rounding down would give 0 and report the
      // timeout early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return fail(Error("dial tcp: i/o timeout").WithKind(ErrorKind::kTimeout));
      }
      const int ready = poll(fds, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail(SystemError(errno, "poll"));
      if (fds[1].revents != 0) return fail(ctx.err().value_or(CanceledError()));
      if (fds[0].revents != 0) break;
    }
  }
  int problem = 0;
  socklen_t length = sizeof problem;
  // Poll also returns for a failed attempt, so SO_ERROR has to tell the outcome: 0 for connected,
  // ECONNREFUSED for a refused port.
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &problem, &length);
  if (problem != 0) return fail(SystemError(problem, "dial tcp"));
  close(wake);
  return fd;
}

}  // namespace

const ErrorTag kAddressChanged{"lan-address-changed"};

Error AddressChangedError() {
  return Error("局域网地址已变化，请使用新的直连地址").WithTag(kAddressChanged);
}

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view instance) {
  std::vector<Link> links = FindLinks();
  if (links.empty()) return Error(std::string(kNoAddress));

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SystemError(errno, "socket");
  std::unique_ptr<Listener> listener(new Listener());
  // From here the listener owns the descriptors, so each early return closes them through its
  // destructor.
  listener->fd_ = fd;
  listener->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listener->wake_ < 0) return SystemError(errno, "eventfd");
  // Address 0 means every local address and port 0 lets the kernel choose a free port, which
  // getsockname reads back below. Accept narrows the peers down later.
  const sockaddr_in any = Endpoint(0, 0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || listen(fd, 64) != 0) {
    return SystemError(errno, "listen tcp");
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  listener->port_ = ntohs(bound.sin_port);
  listener->address_ = Sprintf("%s:%d", FormatIPv4(links.front().address), listener->port_);
  // Each multicast link gets its own responder with that link's address. One that fails to start
  // is left out without an error; the listener still serves its direct address.
  for (const Link& l : links) {
    if (!l.iface.multicast) continue;
    auto responder =
        mdns::Responder::Start(l.iface, mdns::MakeService(instance, listener->port_, l.address));
    if (responder) listener->servers_.push_back(std::move(*responder));
  }
  // Accept compares this snapshot with the current links, so it must be the list the address and
  // announcements came from.
  listener->networks_ = std::move(links);
  return listener;
}

// Accept uses both descriptors without a lock, so it must have returned before the listener is
// destroyed.
Listener::~Listener() {
  Close();
  if (fd_ >= 0) close(fd_);
  if (wake_ >= 0) close(wake_);
}

// Nothing reads the eventfd, so it stays readable and the poll of a later Accept finds it set too.
void Listener::Close() {
  const std::uint64_t one = 1;
  if (wake_ >= 0) (void)write(wake_, &one, sizeof one);
  for (auto& server : servers_) server->Shutdown();
}

// The outer loop compares the links at the start and after each recheck interval; the inner one
// waits for connections until that interval ends. Refused peers are closed and the wait goes on.
Result<std::unique_ptr<ssh::Stream>> Listener::Accept(std::string* remote_address) {
  for (;;) {
    if (FindLinks() != networks_) return AddressChangedError();
    const auto end = std::chrono::steady_clock::now() + recheck_interval;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;  // look at the links again
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = poll(fds, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return SystemError(errno, "accept");
      if (fds[1].revents != 0) return ssh::ClosedStreamError();
      if (fds[0].revents == 0) continue;

      sockaddr_in remote{};
      socklen_t length = sizeof remote;
      const int conn =
          accept4(fd_, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        return SystemError(errno, "accept");
      }
      // The listening socket covers every local address, so the accepted socket must be asked
      // which one the peer reached.
      sockaddr_in local{};
      length = sizeof local;
      getsockname(conn, reinterpret_cast<sockaddr*>(&local), &length);
      const IPv4 local_ip = ntohl(local.sin_addr.s_addr);
      const IPv4 remote_ip = ntohl(remote.sin_addr.s_addr);
      bool admitted = false;
      // The peer must sit in the subnet of the very address it reached. On a /24 link, a peer that
      // differs only in the last byte passes; one from another subnet is closed, as is one that
      // reached a loopback address, which no link lists.
      for (const Link& l : networks_) {
        if (l.address == local_ip) {
          admitted = UsableAddress(remote_ip) && l.Contains(remote_ip);
          break;
        }
      }
      if (!admitted) {
        close(conn);
        continue;
      }
      if (remote_address != nullptr) {
        *remote_address = Sprintf("%s:%d", FormatIPv4(remote_ip), ntohs(remote.sin_port));
      }
      return WrapSocket(conn);
    }
  }
}

// Browses each multicast interface in its own thread; a match stops the other browses. The threads
// use locals by reference, so all are joined before the result is read.
Result<std::string> Discover(const Context& ctx, std::string_view target,
                             const std::vector<Link>& links) {
  // A child context lets a match end the browses without cancelling the caller's ctx, whose err()
  // then still tells a real cancellation from an empty search.
  const CancelableContext browse = WithCancel(ctx);
  const Context& browse_ctx = browse.context;
  const CancelFunc& stop = browse.cancel;
  const std::string wanted = std::string(target) + "." + std::string(mdns::kServiceType);
  BoundedQueue<std::string> slot(1);
  std::vector<std::thread> tasks;
  std::set<int> seen;
  for (const Link& l : links) {
    // Links are per address, browses per interface: an interface with two addresses is browsed
    // once, using the first.
    if (!l.iface.multicast || !seen.insert(l.iface.index).second) continue;
    tasks.emplace_back([&, l] {
      auto entries = mdns::Browse(browse_ctx, l.iface, l.address, kBrowseDuration, kBrowseAnswers);
      for (const mdns::Entry& e : entries) {
        if (!mdns::NameEquals(e.instance, wanted) || e.port == 0 || !e.address ||
            !OnLink(links, *e.address)) {
          continue;
        }
        slot.try_push(Sprintf("%s:%d", FormatIPv4(*e.address), e.port));
        stop();
        return;
      }
    });
  }
  for (auto& task : tasks) task.join();
  stop();
  if (auto found = slot.try_pop()) return std::move(*found);
  if (auto err = ctx.err()) return *err;
  return protocol::TemporaryConnection(Error(std::string(kNotFound)));
}

Result<std::unique_ptr<ssh::Stream>> Dial(const Context& ctx, std::string_view target,
                                          std::string_view address) {
  const std::vector<Link> links = FindLinks();
  if (links.empty()) return protocol::TemporaryConnection(Error(std::string(kNoAddress)));
  std::string text(TrimSpace(address));
  if (text.empty()) {
    auto found = Discover(ctx, target, links);
    if (!found) return found.error();
    text = std::move(*found);
  }
  auto endpoint = ParseDirect(text, links);
  if (!endpoint) return Error(std::string(kBadAddress));
  auto fd = Connect(ctx, *endpoint);
  if (!fd) return Errorf("无法直连伙伴设备，请检查网络、防火墙和允许接入：%w", fd.error());
  return WrapSocket(*fd);
}

}  // namespace tovix::lan
