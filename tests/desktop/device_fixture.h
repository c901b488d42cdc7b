// Devices in temporary data directories whose LAN listener is a TCP socket on 127.0.0.1
// (no mDNS, no real interfaces), and a bounded wait on a device's state.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "base/context.h"
#include "controller/connect.h"
#include "desktop/device.h"
#include "host/host.h"
#include "host/runner.h"
#include "ssh/stream_posix.h"

namespace tovix::desktop::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The host's LAN listener on 127.0.0.1 with a system-chosen port.
class LoopbackAcceptor final : public host::LanAcceptor {
 public:
  explicit LoopbackAcceptor(std::unique_ptr<ssh::TcpListener> listener)
      : listener_(std::move(listener)) {}
  Result<host::LanConn> Accept() override {
    Result<std::unique_ptr<ssh::Stream>> stream = listener_->Accept();
    if (!stream) return std::move(stream).error();
    return host::LanConn{std::move(*stream), "127.0.0.1:1"};
  }
  std::string Address() const override {
    return "127.0.0.1:" + std::to_string(listener_->port());
  }
  void Close() override { listener_->Close(); }

 private:
  std::unique_ptr<ssh::TcpListener> listener_;
};

inline void UseLoopbackLan(host::HostOptions& host) {
  host.lan_listen = []() -> Result<std::unique_ptr<host::LanAcceptor>> {
    Result<std::unique_ptr<ssh::TcpListener>> listener = ssh::TcpListener::Listen("127.0.0.1", 0);
    if (!listener) return std::move(listener).error();
    return std::unique_ptr<host::LanAcceptor>(
        std::make_unique<LoopbackAcceptor>(std::move(*listener)));
  };
}

// A fresh data directory per test and device.
inline fs::path TestDir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() /
                       ("tovix-device-" + std::to_string(::getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                        name);
  fs::remove_all(dir);
  return dir;
}

inline DeviceOptions TestOptions(std::string default_relay = "") {
  DeviceOptions options;
  UseLoopbackLan(options.host);
  options.default_relay = std::move(default_relay);
  return options;
}

// A partner whose LAN dial goes straight to the loopback address it is given.
inline DeviceOptions PeerOptions() {
  DeviceOptions options = TestOptions();
  options.manager.connect_lan = [](const Context& ctx, std::string_view address,
                                   std::string_view peer_id, std::string_view code,
                                   const controller::LocalIdentity& local,
                                   const controller::Progress& progress) {
    const std::string target(address);
    const auto port = static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
    controller::DialFunc dial = [port](std::chrono::nanoseconds) {
      return ssh::DialTcp("127.0.0.1", port);
    };
    return controller::connect(ctx, peer_id, code, dial, progress, local);
  };
  return options;
}

inline Result<std::unique_ptr<Device>> OpenDevice(const fs::path& dir,
                                                  DeviceOptions options = TestOptions()) {
  return Device::New(dir.string(), host::ProcessRunner(), tunnel::Client{}, std::move(options));
}

// Waits on the device's change signal until `predicate` holds for its state (at most
// `limit`); returns the last state seen.
inline bool WaitState(const Device& device, const std::function<bool(const State&)>& predicate,
                      State* last = nullptr, std::chrono::milliseconds limit = 20s) {
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  for (;;) {
    const std::uint64_t version = device.Version();
    State state = device.State();
    const bool ok = predicate(state);
    if (last != nullptr) *last = std::move(state);
    if (ok || ctx.is_done()) {
      cancel();
      return ok;
    }
    device.WaitChange(ctx, version);
  }
}

}  // namespace tovix::desktop::testing
