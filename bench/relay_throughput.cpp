// Figures for a running tovix-relay on 127.0.0.1:
//  - bulk throughput from a controller's dialled stream to the host's stream through the
//    relay, against the same byte count over one plain TLS connection between two sockets
//    of this program (OpenSSL, same write size), so that the ratio shows the relay's cost;
//  - the relay's resident memory per registered idle host (VmRSS of the relay process
//    before and after registering them), and per half-open TLS handshake (connections
//    that sent their ClientHello and read nothing more, opened while the idle hosts stay).
// The relay's certificate must verify against SSL_CERT_FILE.
//
// Usage: relay_throughput URL RELAY_PID CERT KEY BYTES WRITE_SIZE IDLE_HOSTS
// Prints "relay-mbps", "tls-mbps" (best of two rounds each, alternating), the processor
// time each spent per MB ("relay-cpu-ms-per-mb": this program's and the relay's, the least
// of the rounds; "relay-server-cpu-ms-per-mb", the relay's own share; "tls-cpu-ms-per-mb"),
// which a loaded machine disturbs less than the rates,
// "idle-hosts <registered>", "idle-host-kib <KiB per host>", "half-open-handshakes <n>" and
// "half-open-handshake-kib <KiB per handshake>".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "crypto/ed25519.h"
#include "protocol/device_id.h"
#include "thread_cpu.h"
#include "tunnel/client.h"

using namespace tovix;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
// Hosts are registered this many at a time, so the relay never has more TLS handshakes
// queued than its handshake timeout allows.
constexpr int kRegistrationBatch = 25;
// Half-open TLS handshakes whose memory is measured.
constexpr int kHalfOpenHandshakes = 100;

struct Device {
  crypto::Ed25519PrivateKey key;
  std::string id;
};

Device NewDevice() {
  Device device;
  device.key = crypto::Ed25519Generate();
  device.id = protocol::DeviceID(crypto::Ed25519PublicOf(device.key));
  return device;
}

std::vector<std::uint8_t> Payload(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  std::uint32_t x = 0x9e3779b9u;
  for (auto& byte : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return data;
}

double MegabytesPerSecond(std::uint64_t bytes, Clock::time_point start, Clock::time_point end) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(end - start).count();
}

// Processor time used so far by this process (all threads), in ms.
double OwnCpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Processor time used so far by process `pid` (all threads), in ms.
double ProcessCpuMs(const std::string& pid) {
  return static_cast<double>(bench::TicksOfStat("/proc/" + pid + "/stat")) * 1e3 /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- Through the relay ----

std::optional<double> RelayRate(const std::string& url, std::uint64_t total,
                                std::size_t write_size) {
  const Device host = NewDevice();
  const Device controller = NewDevice();
  Signal ready;
  auto hosted = std::async(std::launch::async, [&] {
    return tunnel::Client{}.Listen(
        Background(), url, host.id, [&ready] { ready.close(); }, host.key);
  });
  if (!ready.wait_for(10s)) {
    std::fprintf(stderr, "the host did not register\n");
    return std::nullopt;
  }
  auto dialled = tunnel::Client{}.DialWithin(Background(), url, host.id, 10s, controller.key);
  auto host_stream = hosted.get();
  if (!dialled || !host_stream) {
    std::fprintf(stderr, "pairing failed: %s\n",
                 (!dialled ? dialled.error() : host_stream.error()).text().c_str());
    return std::nullopt;
  }
  ssh::Stream& sender = **dialled;
  ssh::Stream& receiver = **host_stream;

  std::uint64_t received = 0;
  Clock::time_point end;
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(kReadBuffer);
    while (received < total) {
      auto n = receiver.Read(buffer);
      if (!n) break;
      received += *n;
    }
    end = Clock::now();
    // A failed read must not leave the writer blocked on a stream nobody drains.
    if (received < total) sender.Close();
  });
  const std::vector<std::uint8_t> payload = Payload(write_size);
  const Clock::time_point start = Clock::now();
  for (std::uint64_t left = total; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, write_size));
    if (auto sent = sender.Write(crypto::ByteView(payload.data(), n)); !sent) {
      std::fprintf(stderr, "write: %s\n", sent.error().text().c_str());
      receiver.Close();
      break;
    }
    left -= n;
  }
  reader.join();
  sender.Close();
  receiver.Close();
  if (received != total) {
    std::fprintf(stderr, "relay: %llu of %llu bytes\n", static_cast<unsigned long long>(received),
                 static_cast<unsigned long long>(total));
    return std::nullopt;
  }
  return MegabytesPerSecond(total, start, end);
}

// ---- Plain TLS on loopback ----

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

void PrintSslError(const char* what) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  std::fprintf(stderr, "%s: %s\n", what, text);
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::optional<double> TlsRate(const std::string& cert, const std::string& key, std::uint64_t total,
                              std::size_t write_size) {
  SslCtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
  SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
  if (!server_ctx || !client_ctx) return std::nullopt;
  SSL_CTX_set_min_proto_version(server_ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_min_proto_version(client_ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(server_ctx.get(), cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(server_ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    PrintSslError("server certificate");
    return std::nullopt;
  }
  SSL_CTX_set_default_verify_paths(client_ctx.get());
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    if (listener >= 0) ::close(listener);
    return std::nullopt;
  }

  std::uint64_t received = 0;
  Clock::time_point end;
  std::thread server([&] {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    NoDelay(fd);
    SslPtr ssl(SSL_new(server_ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
      std::vector<std::uint8_t> buffer(kReadBuffer);
      while (received < total) {
        int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) break;
        received += static_cast<std::uint64_t>(n);
      }
    } else {
      PrintSslError("server handshake");
    }
    end = Clock::now();
    ::close(fd);
  });

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  SslPtr ssl(SSL_new(client_ctx.get()));
  Clock::time_point start;
  if (ok) {
    NoDelay(fd);
    SSL_set_fd(ssl.get(), fd);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
    ok = SSL_connect(ssl.get()) == 1;
    if (!ok) PrintSslError("client handshake");
  }
  if (ok) {
    const std::vector<std::uint8_t> payload = Payload(write_size);
    start = Clock::now();
    for (std::uint64_t left = total; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, write_size));
      if (SSL_write(ssl.get(), payload.data(), static_cast<int>(n)) != static_cast<int>(n)) {
        PrintSslError("write");
        ok = false;
        break;
      }
      left -= n;
    }
  }
  // Ends the server's accept or read at once when something failed; after a full transfer
  // it has already finished reading.
  ::shutdown(listener, SHUT_RDWR);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  server.join();
  ssl.reset();
  if (fd >= 0) ::close(fd);
  ::close(listener);
  if (!ok || received != total) {
    std::fprintf(stderr, "tls: %llu of %llu bytes\n", static_cast<unsigned long long>(received),
                 static_cast<unsigned long long>(total));
    return std::nullopt;
  }
  return MegabytesPerSecond(total, start, end);
}

// ---- Relay memory per idle host and per half-open handshake ----

// TLS connections to the relay that sent their ClientHello and stop there, so the relay
// holds each one mid-handshake until they are dropped.
class HalfOpenHandshakes {
 public:
  HalfOpenHandshakes() : ctx_(SSL_CTX_new(TLS_client_method())) {}
  ~HalfOpenHandshakes() {
    for (auto& [fd, ssl] : open_) {
      ssl.reset();
      ::close(fd);
    }
  }

  // Opens `count` of them against 127.0.0.1:`port`; returns how many sent their hello.
  int Open(std::uint16_t port, int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int sent = 0;
    for (int i = 0; i < count && ctx_; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        break;
      }
      SslPtr ssl(SSL_new(ctx_.get()));
      SSL_set_fd(ssl.get(), fd);
      // The socket is made non-blocking once connected: SSL_connect writes the hello and
      // returns wanting the server's answer, which is never read.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      if (SSL_connect(ssl.get()) < 0 && SSL_get_error(ssl.get(), -1) == SSL_ERROR_WANT_READ) {
        ++sent;
      }
      open_.emplace_back(fd, std::move(ssl));
    }
    return sent;
  }

 private:
  SslCtxPtr ctx_;
  std::vector<std::pair<int, SslPtr>> open_;
};

// The resident set of process `pid` in KiB (VmRSS), or -1.
long ResidentKiB(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Registered hosts that stay idle until `Stop`.
class IdleHosts {
 public:
  explicit IdleHosts(std::string url) : url_(std::move(url)) {}
  ~IdleHosts() { Stop(); }

  // Registers `count` more hosts; returns how many of them the relay confirmed.
  int Add(int count) {
    int before = 0;
    {
      std::lock_guard lock(mu_);
      before = ready_;
      pending_ += count;
    }
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        const Device device = NewDevice();
        bool registered = false;
        auto stream = tunnel::Client{}.Listen(
            ctx_.context, url_, device.id,
            [this, &registered] {
              std::lock_guard lock(mu_);
              registered = true;
              ++ready_;
              --pending_;
              cv_.notify_all();
            },
            device.key);
        std::lock_guard lock(mu_);
        if (stopping_) return;
        // Ended before Stop: it never registered, or its registration was lost.
        ++failed_;
        if (registered) {
          --ready_;
        } else {
          --pending_;
        }
        cv_.notify_all();
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [this] { return pending_ <= 0; });
    return ready_ - before;
  }

  int failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ctx_.cancel();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::string url_;
  CancelableContext ctx_ = WithCancel(Background());
  std::mutex mu_;
  std::condition_variable cv_;
  int ready_ = 0;
  int pending_ = 0;
  int failed_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: relay_throughput URL RELAY_PID CERT KEY BYTES WRITE_SIZE IDLE_HOSTS\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string relay_pid = argv[2];
  const std::string cert = argv[3];
  const std::string key = argv[4];
  const std::uint64_t total = std::strtoull(argv[5], nullptr, 10);
  const std::size_t write_size = std::strtoul(argv[6], nullptr, 10);
  const int idle_count = std::atoi(argv[7]);
  if (total == 0 || write_size == 0 || write_size > (1u << 20) || idle_count < 1) return 2;

  // Memory first, while the relay's heap has not yet grown for a bulk transfer. One host
  // registered beforehand takes the one-time costs (first TLS session, tables).
  double per_host_kib = 0;
  int registered = 0;
  double per_handshake_kib = 0;
  int half_open = 0;
  const std::size_t colon = url.rfind(':');
  const auto port = static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1));
  {
    IdleHosts hosts(url);
    if (hosts.Add(1) != 1) {
      std::fprintf(stderr, "the first idle host did not register\n");
      return 1;
    }
    const long before = ResidentKiB(relay_pid);
    for (int left = idle_count; left > 0; left -= kRegistrationBatch) {
      registered += hosts.Add(std::min(left, kRegistrationBatch));
    }
    // Lets the relay finish what the last registrations left on its queue.
    std::this_thread::sleep_for(500ms);
    const long after = ResidentKiB(relay_pid);
    if (before < 0 || after < 0 || registered == 0 || hosts.failed() > 0) {
      std::fprintf(stderr, "idle hosts: %d registered, %d failed, rss %ld -> %ld KiB\n", registered,
                   hosts.failed(), before, after);
      return 1;
    }
    per_host_kib = static_cast<double>(after - before) / registered;

    // Half-open handshakes, while the idle hosts still hold their memory.
    HalfOpenHandshakes handshakes;
    half_open = handshakes.Open(port, kHalfOpenHandshakes);
    std::this_thread::sleep_for(500ms);
    const long with_handshakes = ResidentKiB(relay_pid);
    if (half_open == 0 || with_handshakes < 0) {
      std::fprintf(stderr, "half-open handshakes: %d opened\n", half_open);
      return 1;
    }
    per_handshake_kib = static_cast<double>(with_handshakes - after) / half_open;
  }

  double relay_best = 0;
  double tls_best = 0;
  double relay_cpu = 1e300;
  double server_cpu = 1e300;
  double tls_cpu = 1e300;
  const double megabytes = static_cast<double>(total) / 1e6;
  for (int round = 0; round < 2; ++round) {
    const double own_before = OwnCpuMs();
    const double relay_before = ProcessCpuMs(relay_pid);
    auto relay = RelayRate(url, total, write_size);
    const double own_between = OwnCpuMs();
    const double relay_after = ProcessCpuMs(relay_pid);
    auto tls = TlsRate(cert, key, total, write_size);
    const double own_after = OwnCpuMs();
    if (!relay || !tls) return 1;
    relay_best = std::max(relay_best, *relay);
    tls_best = std::max(tls_best, *tls);
    relay_cpu = std::min(relay_cpu, (own_between - own_before + relay_after - relay_before) / megabytes);
    server_cpu = std::min(server_cpu, (relay_after - relay_before) / megabytes);
    tls_cpu = std::min(tls_cpu, (own_after - own_between) / megabytes);
  }

  std::printf("relay-mbps %.1f\n", relay_best);
  std::printf("tls-mbps %.1f\n", tls_best);
  std::printf("relay-cpu-ms-per-mb %.3f\n", relay_cpu);
  std::printf("relay-server-cpu-ms-per-mb %.3f\n", server_cpu);
  std::printf("tls-cpu-ms-per-mb %.3f\n", tls_cpu);
  std::printf("idle-hosts %d\n", registered);
  std::printf("idle-host-kib %.1f\n", per_host_kib);
  std::printf("half-open-handshakes %d\n", half_open);
  std::printf("half-open-handshake-kib %.1f\n", per_handshake_kib);
  return 0;
}
