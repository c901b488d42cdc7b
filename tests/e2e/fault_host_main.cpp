// A host device in a process of its own, for tests that kill it: the key and archive live
// in the data directory given as the only argument, jobs run through the real shell runner
// with permission "all", and every TCP connection to 127.0.0.1:<port> is served. Prints
// "id <device ID>", "code <pairing code>" and "port <port>" lines once it listens, and
// ends cleanly when its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "activity/log.h"
#include "base/context.h"
#include "host/host.h"
#include "host/key_store.h"
#include "host/permission.h"
#include "ssh/stream_posix.h"

using namespace tovix;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATA-DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  host::FileKeyStore store(dir);
  Result<crypto::Ed25519PrivateKey> key = host::LoadKey(&store);
  if (!key) {
    std::fprintf(stderr, "key: %s\n", key.error().text().c_str());
    return 1;
  }
  Result<activity::Log> log = activity::Log::Open(dir + "/records");
  if (!log) {
    std::fprintf(stderr, "archive: %s\n", log.error().text().c_str());
    return 1;
  }
  Result<std::unique_ptr<host::Host>> made = host::Host::New(
      *key, host::ProcessRunner(), *log, {}, host::HostOptions{.name = "受控端", .home = dir});
  if (!made) {
    std::fprintf(stderr, "host: %s\n", made.error().text().c_str());
    return 1;
  }
  std::unique_ptr<host::Host> host = std::move(*made);
  if (!host->ConfigurePermission(host::kModeAll, "", nullptr)) return 1;
  const std::uint64_t generation = host->Open();

  Result<std::unique_ptr<ssh::TcpListener>> listener = ssh::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().text().c_str());
    return 1;
  }
  std::printf("id %s\ncode %s\nport %u\n", host->ID().c_str(), host->Snapshot().code.c_str(),
              static_cast<unsigned>((*listener)->port()));
  std::fflush(stdout);

  // The end of standard input stops the listener.
  std::thread input([&listener] {
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    (*listener)->Close();
  });

  auto [serving, stop_serving] = WithCancel(Background());
  std::list<std::thread> sessions;
  while (Result<std::unique_ptr<ssh::Stream>> stream = (*listener)->Accept()) {
    sessions.emplace_back([&host, serving = serving, generation,
                           conn = std::shared_ptr<ssh::Stream>(std::move(*stream))] {
      host->Serve(serving, generation, conn);
    });
  }
  stop_serving();
  for (std::thread& session : sessions) session.join();
  input.join();
  host->Close();
  return 0;
}
