// tovix-relay: a small self-hostable relay for tovix devices.
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "relay.h"

namespace {

constexpr const char* kHelp =
    R"(usage: tovix-relay --listen HOST:PORT (--cert FILE --key FILE | --no-tls) [options]

A relay for tovix devices. A host registers under its device ID at
PREFIX/v2/host/<id> and waits; a controller dials it at PREFIX/v2/dial/<id>. Both
prove their Ed25519 device key by signing a fresh 32-byte challenge; the relay then
pairs them ("start") and forwards binary WebSocket messages unchanged both ways.
Controllers get "offline" when no host is registered, "busy" when the host is in a
session, "full" at the connection limit and "rate_limited <seconds>" when they dial too
often; an address that opens too many upgrades gets HTTP 429 with Retry-After. A newer
proven registration of a device replaces the older one. Limits per address count an
IPv6 address by its /64. When one side of a pair closes, the relay still delivers what
it accepted from it to the other side, then closes that side cleanly.

The relay keeps no state on disk and logs one line per event to stderr (no keys, proofs
or stream contents; lines about refused connections at most once a second, with a count
of those left out). SIGTERM or SIGINT closes every connection and exits.

options:
  --listen HOST:PORT        address to listen on (PORT 0: chosen by the system; the
                            start-up line shows it)
  --cert FILE               TLS certificate chain (PEM)
  --key FILE                TLS private key (PEM)
  --no-tls                  serve plain WebSocket, for running behind a TLS-terminating
                            proxy (clients always use wss://)
  --path PREFIX             serve under PREFIX (for example /relay); default: the root
  --max-connections N       hosts and controllers admitted at once (default 1000)
  --max-connections-per-address N
                            connections from one address at once, in their handshake or
                            admitted; more are closed at once (default 64)
  --max-handshakes-per-address N
                            connections from one address in their handshake at once
                            (default 16)
  --max-hosts-per-address N registered hosts from one address; more get "full"
                            (default 16)
  --idle-timeout SECONDS    drop a connection that sends nothing this long (default 120;
                            hosts ping every 20 s)
  --upgrades-per-minute N   WebSocket upgrades per client address and minute (default 120)
  --dials-per-minute N      dials per controller address and target device and minute
                            (default 30)
  --dials-per-address-per-minute N
                            dials per controller address and minute, to any device
                            (default 120)
  --drain-timeout SECONDS   time allowed to deliver what one side of a closed pair sent
                            and close the other side cleanly (default 10)
  --max-message BYTES       largest forwarded message (default 4194304, at least 1048576)
  --threads N               I/O threads (default: the number of processors); a device's
                            host and controllers are always served by one of them
  --help                    show this text

example:
  tovix-relay --listen 0.0.0.0:443 --cert fullchain.pem --key privkey.pem
  tovix-relay --listen 127.0.0.1:8080 --no-tls --path /relay
)";

// Held across both the write and the flush in LogLine, which main, the signal watcher and the
// relay's I/O threads call.
std::mutex log_mu;

void LogLine(const std::string& line) {
  std::lock_guard lock(log_mu);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Exits with status 2, which tells a command-line mistake from the status 1 main returns when the
// server cannot start. As it never returns, callers need no return or fallback value after it.
[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr, "tovix-relay: %s\n(see tovix-relay --help)\n", problem.c_str());
  std::exit(2);
}

// Accepts decimal digits only, so a sign, a space or a unit suffix is refused. `out` is written
// only on success.
bool ParseNumber(std::string_view text, long long min, long long max, long long& out) {
  // Twelve digits give at most 999999999999, so the sum below cannot overflow a long long before
  // the range is checked. Leading zeros count towards the twelve.
  if (text.empty() || text.size() > 12) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < min || value > max) return false;
  out = value;
  return true;
}

// Accepts the empty prefix (the root), "/relay" and "/a/b"; refuses "relay", "/relay/" and
// "/a//b". The server strips the prefix from the request target and expects the rest to begin with
// "/v2/", so a trailing slash here would keep ordinary paths from matching. A '?' is refused too:
// the server cuts the target there before comparing.
bool ValidPrefix(std::string_view prefix) {
  if (prefix.empty()) return true;
  if (prefix.front() != '/' || prefix.back() == '/') return false;
  for (char c : prefix) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return prefix.find("//") == std::string_view::npos;
}
// A numeric option: its range and where it goes.
struct NumberFlag {
  std::string_view name;
  long long min;
  long long max;
  // A plain function pointer is enough because the lambdas in the table capture nothing, which
  // also lets the table be constexpr.
  void (*set)(tovix::relay::Config&, long long);
};

// ParseArguments checks a number against its row's range before calling the setter, so the
// narrowing casts below lose nothing; keep an upper bound within its field's type when changing
// it. The lower bound of 1 for --threads means the automatic choice (0 in Config) is reached only
// by leaving the option out.
constexpr NumberFlag kNumberFlags[] = {
    {"--max-connections", 1, 1000000,
     [](tovix::relay::Config& c, long long n) { c.max_connections = static_cast<std::size_t>(n); }},
    {"--idle-timeout", 1, 86400,
     [](tovix::relay::Config& c, long long n) { c.idle_timeout = std::chrono::seconds(n); }},
    {"--upgrades-per-minute", 1, 1000000,
     [](tovix::relay::Config& c, long long n) { c.upgrades_per_minute = static_cast<int>(n); }},
    {"--dials-per-minute", 1, 1000000,
     [](tovix::relay::Config& c, long long n) { c.dials_per_minute = static_cast<int>(n); }},
    {"--max-connections-per-address", 1, 1000000,
     [](tovix::relay::Config& c, long long n) {
       c.max_connections_per_address = static_cast<std::size_t>(n);
     }},
    {"--max-handshakes-per-address", 1, 1000000,
     [](tovix::relay::Config& c, long long n) {
       c.max_handshakes_per_address = static_cast<std::size_t>(n);
     }},
    {"--max-hosts-per-address", 1, 1000000,
     [](tovix::relay::Config& c, long long n) {
       c.max_hosts_per_address = static_cast<std::size_t>(n);
     }},
    {"--dials-per-address-per-minute", 1, 1000000,
     [](tovix::relay::Config& c, long long n) {
       c.dials_per_address_per_minute = static_cast<int>(n);
     }},
    {"--drain-timeout", 1, 3600,
     [](tovix::relay::Config& c, long long n) { c.drain_timeout = std::chrono::seconds(n); }},
    {"--threads", 1, 256,
     [](tovix::relay::Config& c, long long n) { c.threads = static_cast<unsigned>(n); }},
    {"--max-message", 1 << 20, 64 << 20,
     [](tovix::relay::Config& c, long long n) {
       // The range is 1048576 to 67108864 bytes (1 to 64 MiB).
       c.max_message_bytes = static_cast<std::size_t>(n);
     }},
};

// "HOST:PORT" (an IPv6 host in brackets) into the listening address.
void ParseListen(std::string_view text, tovix::relay::Config& config) {
  long long port = 0;
  // The last colon separates the port, so the colons inside an IPv6 address stay with the host:
  // "[::1]:8080" gives "[::1]" and 8080.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !ParseNumber(text.substr(colon + 1), 0, 65535, port)) {
    Usage("--listen wants HOST:PORT");
  }
  std::string_view host = text.substr(0, colon);
  // The brackets belong to the HOST:PORT notation only; the server parses config.host as a bare
  // address first, then tries it as a name.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Catches both ":8080" and "[]:8080". Listening on all IPv4 interfaces has to be asked for by
  // name, as 0.0.0.0.
  if (host.empty()) Usage("--listen wants HOST:PORT");
  config.host = std::string(host);
  config.port = static_cast<std::uint16_t>(port);
}

// The configuration the command line asks for; exits with the usage line on a mistake
// and after --help.
tovix::relay::Config ParseArguments(int argc, char** argv) {
  // Starts from Config's defaults, which stand for every option left out; a repeated option
  // overwrites its earlier value.
  tovix::relay::Config config;
  bool listen_given = false;
  bool no_tls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Consumes the next argument by advancing the loop's `i`, so a branch calls it exactly once,
    // and only for an option that takes a value. Whatever follows is taken as the value, even when
    // it looks like an option: "--cert --key" names a file "--key".
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) Usage(std::string(flag) + " needs a value");
      return argv[++i];
    };
    const auto number_flag = std::find_if(std::begin(kNumberFlags), std::end(kNumberFlags),
                                          [&](const NumberFlag& f) { return f.name == flag; });
    if (flag == "--help" || flag == "-h") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (number_flag != std::end(kNumberFlags)) {
      long long number = 0;
      if (!ParseNumber(value(), number_flag->min, number_flag->max, number)) {
        Usage("bad " + std::string(flag));
      }
      number_flag->set(config, number);
    } else if (flag == "--listen") {
      ParseListen(value(), config);
      listen_given = true;
    } else if (flag == "--cert") {
      config.cert_file = std::string(value());
    } else if (flag == "--key") {
      config.key_file = std::string(value());
    } else if (flag == "--no-tls") {
      no_tls = true;
    } else if (flag == "--path") {
      std::string prefix(value());
      // "/" means the root, which is stored as an empty prefix; ValidPrefix would refuse it for
      // its trailing slash.
      if (prefix == "/") prefix.clear();
      if (!ValidPrefix(prefix)) Usage("--path wants a prefix such as /relay");
      config.path_prefix = prefix;
    } else {
      Usage("unknown option " + std::string(flag));
    }
  }
  // Checked after the loop so that options may come in any order. A separate flag is needed
  // because Config already has a default host and port, which cannot show whether the option was
  // given.
  if (!listen_given) Usage("--listen is required");
  // --no-tls wins over --cert and --key: with it the files may be given but are not loaded.
  config.tls = !no_tls;
  if (config.tls && (config.cert_file.empty() || config.key_file.empty())) {
    Usage("--cert and --key are required (or --no-tls behind a TLS-terminating proxy)");
  }
  return config;
}

// SIGTERM and SIGINT, blocked in every thread so that only the watcher takes them.
sigset_t BlockTerminationSignals() {
  // Must run before any other thread starts, since a new thread inherits its creator's signal
  // mask. A thread with these signals unblocked could receive one and end the process by the
  // default action, without a clean stop.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  return signals;
}

// Serves until one of `signals` arrives, then stops the server and returns once it ended.
void ServeUntilSignal(tovix::relay::Server& server, const sigset_t& signals) {
  // Started before Run, which occupies the calling thread until the server stops. Capturing by
  // reference is sound because the thread is joined before this function returns.
  std::thread watcher([&signals, &server] {
    int received = 0;
    // A signal that arrived since the block, even while the server was being set up, is still
    // pending and is taken here. Only one is waited for: a further one during shutdown stays
    // blocked and does not hasten the exit.
    sigwait(&signals, &received);
    LogLine(tovix::Sprintf("signal %d: shutting down", received));
    server.Stop();
  });
  server.Run();
  // Run returns only after Stop; the watcher has finished or is about to.
  watcher.join();
}

}  // namespace

int main(int argc, char** argv) {
  const tovix::relay::Config config = ParseArguments(argc, argv);
  // Comes before Create and ServeUntilSignal so that the watcher and the I/O threads inherit the
  // blocked signals.
  const sigset_t signals = BlockTerminationSignals();
  auto server = tovix::relay::Server::Create(config, LogLine);
  if (!server) {
    std::fprintf(stderr, "tovix-relay: %s\n", server.error().text().c_str());
    return 1;
  }
  LogLine(tovix::Sprintf("tovix-relay listening on %s:%d%s path %q", config.host, (*server)->port(),
                         config.tls ? " (TLS)" : " (no TLS: run behind a TLS-terminating proxy)",
                         config.path_prefix.empty() ? std::string("/") : config.path_prefix));
  ServeUntilSignal(**server, signals);
  return 0;
}
