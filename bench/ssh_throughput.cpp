// Our SSH client and server on 127.0.0.1: bulk throughput of one channel (server to client,
// like a remote command printing to stdout) and the handshake-to-authenticated time.
//
// Usage: ssh_throughput <cipher: chacha|gcm|ctr> <bytes>
// Prints "throughput <MB/s>", "handshake-ms <median of 10>" and "profile ...": the CPU
// seconds of the named threads during the transfer (both ends live in this process).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_name.h"
#include "crypto/ed25519.h"
#include "ssh/channel.h"
#include "ssh/client.h"
#include "ssh/server.h"
#include "ssh/stream_posix.h"
#include "thread_cpu.h"

using namespace tovix;
using Clock = std::chrono::steady_clock;

// One server thread and this thread talk over loopback: ten connections are made and closed for
// the handshake figure, then one more stays open to carry the bulk channel. Exits with 2 on wrong
// usage and 1 on a failed step or a short transfer.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ssh_throughput chacha|gcm|ctr BYTES\n");
    return 2;
  }
  const std::string which = argv[1];
  const std::uint64_t total = std::strtoull(argv[2], nullptr, 10);
  // Any name other than gcm or ctr selects ChaCha20-Poly1305.
  ssh::CipherId cipher = which == "gcm"   ? ssh::CipherId::kAes256Gcm
                         : which == "ctr" ? ssh::CipherId::kAes256CtrEtm
                                          : ssh::CipherId::kChaCha20Poly1305;
  const auto host_key = crypto::Ed25519Generate();
  // Port 0 lets the kernel pick a free port, which connect reads back through port().
  auto listener = ssh::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) return 1;

  // Connections are served one after another: the next Accept comes only once the channel loop of
  // the current connection has ended, so the client closes each connection before dialling again.
  std::thread server([&] {
    NameThisThread("server-write");
    for (;;) {
      auto stream = (*listener)->Accept();
      if (!stream) return;
      ssh::ServerConfig config;
      config.host_key = host_key;
      config.password_callback = [](const ssh::ConnMetadata&, std::string_view pw) {
        return pw == "bench" ? Result<ssh::Permissions>(ssh::Permissions{})
                             : Result<ssh::Permissions>(Error("no"));
      };
      auto conn = ssh::ServerHandshake(std::shared_ptr<ssh::Stream>(std::move(*stream)), config);
      if (!conn) continue;
      while (auto nc = (*conn)->AcceptChannel()) {
        auto ch = nc->Accept();
        if (!ch) break;
        std::vector<std::uint8_t> zeros(256 * 1024, 0);
        std::uint64_t left = total;
        while (left > 0) {
          // The last write is cut to what remains: 600000 bytes go out as 262144, 262144 and
          // 75712.
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
          if (!(*ch)->Write(crypto::ByteView(zeros.data(), n))) break;
          left -= n;
        }
        [[maybe_unused]] auto eof = (*ch)->CloseWrite();
        (*ch)->Close();
      }
    }
  });

  auto connect = [&]() -> Result<std::shared_ptr<ssh::Connection>> {
    auto stream = ssh::DialTcp("127.0.0.1", (*listener)->port());
    if (!stream) return stream.error();
    ssh::ClientConfig config;
    config.user = "bench";
    config.password = "bench";
    // Offering a single cipher keeps negotiation from settling on a different one than was asked
    // for.
    config.ciphers = {cipher};
    config.host_key_callback = [](const ssh::PublicKey&) { return Result<void>(); };
    return ssh::ClientHandshake(std::shared_ptr<ssh::Stream>(std::move(*stream)), config);
  };

  std::vector<double> handshakes;
  for (int i = 0; i < 10; ++i) {
    // The clock starts before the dial, so each sample includes the TCP connect as well as the SSH
    // handshake, but not the close.
    auto start = Clock::now();
    auto conn = connect();
    if (!conn) {
      std::fprintf(stderr, "%s\n", conn.error().text().c_str());
      return 1;
    }
    handshakes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    (*conn)->Close();
  }
  std::sort(handshakes.begin(), handshakes.end());

  NameThisThread("client-read");
  auto conn = connect();
  if (!conn) return 1;
  // Sampled after connecting, so CPU time already spent on handshakes is subtracted from the
  // profile.
  const std::map<int, bench::ThreadCpu> threads_before = bench::SampleThreads();
  auto start = Clock::now();
  auto ch = (*conn)->OpenChannel("bulk");
  if (!ch) return 1;
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t got = 0;
  for (;;) {
    auto n = (*ch)->Read(buf);
    // A failed read is the only way out, whatever ended the stream, which is why the byte count is
    // checked against total afterwards.
    if (!n) break;
    got += *n;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Taken before the closes, because a thread that has already ended is no longer listed and would
  // drop out of the profile.
  const std::map<int, bench::ThreadCpu> threads_after = bench::SampleThreads();
  (*conn)->Close();
  (*listener)->Close();
  // The join depends on the listener being closed first: a failed Accept is what ends the server
  // thread.
  server.join();
  if (got != total) {
    std::fprintf(stderr, "short transfer: %llu of %llu\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(total));
    return 1;
  }
  // Megabytes are decimal: 1000000000 bytes in 2 seconds print as 500.0.
  std::printf("throughput %.1f\n", static_cast<double>(got) / 1e6 / seconds);
  // With ten samples this is index 5, the upper of the two middle values, not their average.
  std::printf("handshake-ms %.2f\n", handshakes[handshakes.size() / 2]);
  std::printf("profile %s\n",
              bench::FormatProfile(bench::ProfileBetween(threads_before, threads_after)).c_str());
  return 0;
}
