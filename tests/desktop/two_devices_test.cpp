// Two devices in one process, each with its own data directory, key and archive, meeting
// through tovix-relay on 127.0.0.1 (TLS with a test CA) and on the LAN path (a direct
// address on loopback). The state of both is checked at each step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/device.h"
#include "desktop/device_fixture.h"
#include "e2e/e2e_fixture.h"
#include "tunnel/relay_fixture.h"

namespace tovix::desktop {
namespace {

using namespace testing;
using tunnel::testing::RelayProcess;
using tunnel::testing::TestPki;

class TwoDevicesTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    pki_ = TestPki::Create().release();
    ASSERT_NE(pki_, nullptr) << "cannot make the test certificates";
    setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
    relay_ = RelayProcess::Start(*pki_, {}).release();
    ASSERT_NE(relay_, nullptr) << "cannot start tovix-relay";
  }
  static void TearDownTestSuite() {
    delete relay_;
    delete pki_;
  }

  void SetUp() override {
    host_dir_ = TestDir("host");
    peer_dir_ = TestDir("peer");
    auto host = OpenDevice(host_dir_);
    // The LAN dial needs a real interface; on loopback the partner is dialled directly and
    // everything after the dial is the real connection.
    auto peer = OpenDevice(peer_dir_, PeerOptions());
    ASSERT_TRUE(host && peer);
    host_ = std::move(*host);
    peer_ = std::move(*peer);
  }
  void TearDown() override {
    peer_.reset();
    host_.reset();
    fs::remove_all(host_dir_);
    fs::remove_all(peer_dir_);
  }
  bool relay() const { return GetParam() == "relay"; }

  static inline TestPki* pki_ = nullptr;
  static inline RelayProcess* relay_ = nullptr;
  fs::path host_dir_, peer_dir_;
  std::unique_ptr<Device> host_, peer_;
};

TEST_P(TwoDevicesTest, PairConnectRunAndDisconnect) {
  const std::string mode = relay() ? "relay" : "lan";
  const std::string label = relay() ? "已连接 · 公网中继" : "已连接 · 局域网直连";
  if (relay()) {
    for (Device* device : {host_.get(), peer_.get()}) {
      ASSERT_TRUE(device->SetRelay(relay_->url));
      ASSERT_TRUE(device->SetMode("relay"));
    }
  }
  ASSERT_TRUE(host_->SetPermission("all", ""));
  ASSERT_TRUE(host_->Allow(true));

  // The host waits for a partner: its code, the copy button, the phase.
  State host;
  ASSERT_TRUE(WaitState(*host_, [](const State& s) {
    return s.incoming.phase == "available" && !s.incoming.code.empty();
  }, &host)) << host.incoming.detail;
  EXPECT_EQ(host.access_panel.phase.text, "等待接入");
  EXPECT_EQ(host.access_panel.phase.tone, "blue");
  EXPECT_TRUE(host.access_panel.pairing_code.visible);
  EXPECT_TRUE(host.access_panel.copy_connection.enabled);
  EXPECT_EQ(host.access_panel.direct_address.visible, !relay());
  EXPECT_FALSE(host.access_panel.rotate_id.enabled);
  const std::string code = host.incoming.code;
  if (relay()) EXPECT_EQ(host.incoming.relay, relay_->url);

  // The partner connects with the code.
  ASSERT_TRUE(peer_->HandlePartnerAction("connect", "", "", host.id, code,
                                         relay() ? "" : host.incoming.address));
  State peer;
  ASSERT_TRUE(WaitState(*peer_, [](const State& s) { return s.outgoing.phase == "connected"; },
                        &peer)) << peer.outgoing.message;
  EXPECT_EQ(peer.outgoing.mode, mode);
  EXPECT_TRUE(peer.partner_panel.connected);
  EXPECT_EQ(peer.partner_panel.status_badge.text, label);
  EXPECT_EQ(peer.partner_panel.peer_name, host.name);
  EXPECT_EQ(peer.partner_panel.peer_permission, "完全访问 · 所有目录");
  EXPECT_EQ(peer.partner_panel.peer_version_text, "版本 " + host.version);
  EXPECT_TRUE(peer.partner_panel.disconnect_button.visible);
  EXPECT_FALSE(peer.partner_panel.detail.visible);
  ASSERT_NE(peer.recent, nullptr);
  EXPECT_EQ(peer.recent->items.at(0).id, host.id);
  EXPECT_FALSE(peer.partner_panel.recent_enabled);  // not while connected
  EXPECT_FALSE(peer.connection_bar.mode_enabled);
  EXPECT_FALSE(peer.access_panel.rotate_id.enabled);

  ASSERT_TRUE(WaitState(*host_, [](const State& s) { return s.incoming.phase == "connected"; },
                        &host));
  EXPECT_EQ(host.access_panel.phase.text, peer.name + " 已接入");
  EXPECT_EQ(host.access_panel.phase.tone, "green");
  EXPECT_TRUE(host.access_panel.disconnect_guest.visible);
  EXPECT_FALSE(host.access_panel.copy_connection.visible);
  EXPECT_FALSE(host.connection_bar.mode_enabled);
  EXPECT_FALSE(host.CanCopyConnectionInfo());

  // What is refused while connected, and what is not.
  EXPECT_EQ(host_->SetMode(relay() ? "lan" : "relay").error().text(), "请先断开当前连接");
  EXPECT_EQ(peer_->ApplyUpdate().error().text(), "请先断开当前连接后再更新");
  EXPECT_EQ(host_->ApplyUpdate().error().text(), "请先断开当前连接后再更新");
  if (relay()) {
    std::string typed = relay_->url;
    typed.replace(0, 3, "https");
    EXPECT_TRUE(peer_->SetRelay(typed));  // the same list: allowed while connected
  }

  // A job through the session lands in both archives.
  e2e::testing::FrameCollector out;
  ASSERT_TRUE(peer_->Peer().RunTarget(Background(), std::nullopt, out,
                                      protocol::Job{.kind = "run", .text = "echo hi", .timeout = 20}));
  e2e::testing::FrameCollector::Parsed parsed = out.Parse();
  ASSERT_TRUE(parsed.result);
  EXPECT_EQ(parsed.result->code, 0);
  EXPECT_EQ(parsed.out, "hi\n");
  EXPECT_TRUE(WaitState(*host_, [](const State& s) { return s.activity.active == 0; }));
  EXPECT_EQ(e2e::testing::RecordsIn(host_dir_ / "records").size(), 1u);
  EXPECT_EQ(e2e::testing::RecordsIn(peer_dir_ / "records").size(), 1u);

  // The host drops its guest: the partner goes idle, the host waits again with a new code.
  host_->DisconnectGuest();
  ASSERT_TRUE(WaitState(*peer_, [](const State& s) { return s.outgoing.phase == "idle"; }, &peer));
  EXPECT_TRUE(peer.partner_panel.recent_enabled);
  EXPECT_TRUE(peer.access_panel.rotate_id.enabled);
  ASSERT_TRUE(WaitState(*host_, [&](const State& s) {
    return s.incoming.phase == "available" && !s.incoming.code.empty() && s.incoming.code != code;
  }, &host));
  EXPECT_TRUE(host.allowed);

  host_->Close();
  peer_->Close();
  // Neither diagnostic log holds the pairing code or a whole device ID.
  for (const fs::path& dir : {host_dir_, peer_dir_}) {
    const std::string log = ReadAll(dir / "logs" / "tovix.log");
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find(code), std::string::npos);
    EXPECT_EQ(log.find(host.incoming.code), std::string::npos);
    EXPECT_EQ(log.find(host.id), std::string::npos);
    EXPECT_EQ(log.find(peer.id), std::string::npos);
    EXPECT_EQ(log.find(host.id.substr(0, 9)), std::string::npos);
  }
  EXPECT_NE(ReadAll(peer_dir_ / "logs" / "tovix.log")
                .find("\"msg\":\"connect_started\",\"mode\":\"" + mode + "\",\"target_id\":\"" +
                      host.id.substr(0, 8) + "\",\"via_code\":true"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Paths, TwoDevicesTest, ::testing::Values("relay", "lan"));

}  // namespace
}  // namespace tovix::desktop
