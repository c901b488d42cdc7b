// The fault fixture's two devices with a connection manager on the controller side whose
// attempts dial a new link served by the host; the link of the current session is
// `latest_`, for the test to cut.
#pragma once

#include <memory>
#include <string>

#include "controller/manager.h"
#include "e2e/fault_fixture.h"

namespace tovix::e2e::testing {

class ManagerLinkFixture : public FaultFixture {
 protected:
  void SetUp() override {
    FaultFixture::SetUp();
    manager_ = std::make_unique<controller::Manager>(
        tunnel::Client{}, controller_device_.log, nullptr, ControllerIdentity(),
        controller::Manager::Options{
            .connect_relay =
                [this](const Context& ctx, const tunnel::Client&, std::string_view,
                       std::string_view peer, std::string_view code,
                       const controller::LocalIdentity& local, const controller::Progress& progress) {
                  return controller::connect(ctx, peer, code, DialLink(&latest_), progress, local,
                                             NoKeepalive());
                },
            .connect_lan = {}});
  }
  void TearDown() override {
    manager_.reset();
    FaultFixture::TearDown();
  }

  // A fresh session of the manager to the host; the link it runs over is `latest_`.
  std::shared_ptr<controller::Session> Reconnect() {
    manager_->Disconnect();
    const std::string code = OpenHost();
    EXPECT_TRUE(manager_->Connect("wss://relay.invalid", host_->ID(), code));
    EXPECT_TRUE(WaitFor(*manager_, [&] { return manager_->Snapshot().phase == controller::kPhaseConnected; }))
        << manager_->Snapshot().message;
    return manager_->CurrentSession();
  }

  // Takes effect for the next Reconnect (the host refuses changes while it is open).
  void SetHostMode(std::string_view mode, const std::string& dir = "",
                   std::shared_ptr<workspace::Scope> scope = nullptr) {
    manager_->Disconnect();
    host_->Close();
    ASSERT_TRUE(host_->ConfigurePermission(mode, dir, std::move(scope)));
  }

  std::unique_ptr<controller::Manager> manager_;
  Served* latest_ = nullptr;
};

}  // namespace tovix::e2e::testing
