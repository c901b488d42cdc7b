// Direct connections on the local network: a host listens on all its IPv4 addresses and
// advertises itself by mDNS on every suitable interface; a controller dials an address the
// user copied, or discovers the host by device ID. Both sides admit only private or
// link-local IPv4 addresses on a directly attached subnet.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "lan/links.h"
#include "lan/mdns.h"
#include "ssh/stream.h"

namespace tovix::lan {

// Accept's error when the local addresses changed; recognise it with Is(err, ...).
extern const ErrorTag kAddressChanged;
Error AddressChangedError();  // "局域网地址已变化，请使用新的直连地址"

class Listener {
 public:
  // Listens for TCP on all IPv4 addresses (system-chosen port) and starts one mDNS
  // responder per multicast interface, announcing `instance` with that interface's
  // address. Fails with "未找到可用的局域网 IPv4 地址" when there is no usable address.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view instance);
  ~Listener();

  // The direct address to show: the first link's address and the port.
  const std::string& Address() const { return address_; }
  std::uint16_t Port() const { return port_; }

  // The next admitted peer (TCP keepalive on). Peers from other subnets, or that reached
  // us through another local address, are closed silently. Returns AddressChangedError()
  // when the local links differ from those found at Listen (checked every 2 s), and an
  // error once Close was called. `remote`, when given, receives the peer's "a.b.c.d:port".
  Result<std::unique_ptr<ssh::Stream>> Accept(std::string* remote = nullptr);

  // Closes the listener and shuts down every responder; a pending Accept fails.
  void Close();

  // How often Accept looks at the links again (2 s); tests may shorten it.
  std::chrono::milliseconds recheck_interval{2000};

 private:
  Listener() = default;

  int fd_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Link> networks_;
  std::vector<std::unique_ptr<mdns::Responder>> servers_;
  std::string address_;
};

// Dials a host on the local network. An empty `address` (after trimming) means discovery
// of `target` by mDNS. Errors: "未找到可用的局域网 IPv4 地址" (retryable), "直连地址须是同一网段的
// IPv4 地址和端口", "无法直连伙伴设备，请检查网络、防火墙和允许接入：%w", and discovery's
// "局域网未发现伙伴设备，可填写对方窗口显示的直连地址" (retryable).
Result<std::unique_ptr<ssh::Stream>> Dial(const Context& ctx, std::string_view target,
                                          std::string_view address);

// The discovery step of Dial, exposed for tests: the address and port of the first
// matching answer on any multicast interface ("a.b.c.d:port").
Result<std::string> Discover(const Context& ctx, std::string_view target,
                             const std::vector<Link>& links);

}  // namespace tovix::lan
