// Agent control on a real device: the reading actions and their refusals, the agent's
// state without the pairing code, and the local review of changes (approved, rejected,
// expired, abandoned, busy, stale settings), with the device's locking under load.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/device.h"
#include "desktop/device_fixture.h"

namespace tovix::desktop {
namespace {

using namespace testing;

// Gives each test a newly opened device in its own directory. Requests that need no approval go
// through Call or ErrorOf on the test's thread. A change that shows a review blocks until it is
// decided, so it goes through Start, Shown, DecideLocal and Finish, in that order.
class AgentControlTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  // A test may call this again to get a device with another review timeout. The old device is
  // destroyed first, and the new one counts its reviews from 1 again.
  void Open(std::chrono::milliseconds review_timeout = std::chrono::seconds(60)) {
    device_.reset();
    dir_ = TestDir("a");
    DeviceOptions options = TestOptions();
    options.review_timeout = review_timeout;
    Result<std::unique_ptr<Device>> device = OpenDevice(dir_, std::move(options));
    ASSERT_TRUE(device) << device.error().text();
    device_ = std::move(*device);
  }
  void TearDown() override {
    // The device goes before its directory, so that it is not running while its files are deleted.
    device_.reset();
    fs::remove_all(dir_);
  }

  // For a change that passes the first checks, this returns only when the review is approved,
  // rejected, cancelled or expired.
  Result<std::string> Call(const std::string& control, const Context& ctx = Background()) {
    return device_->AgentControl(ctx, control);
  }
  // The argument is pasted in as JSON, not quoted, so it must be a complete object.
  static std::string Change(const std::string& change) {
    return R"({"action":"review","change":)" + change + "}";
  }
  // Success comes back as text starting with "ok: ", so an unexpected success fails the comparison
  // and shows the reply.
  std::string ErrorOf(const std::string& control) {
    Result<std::string> reply = Call(control);
    return reply ? "ok: " + *reply : reply.error().text();
  }

  // A review running on its own thread, the way the socket's connection thread runs it.
  struct Pending {
    // Written by the thread without a lock, so it may be read only after the join.
    std::optional<Result<std::string>> reply;
    // Declared after reply so that it is destroyed first: a jthread joins in its destructor, and
    // the thread must not write to a reply that is gone.
    std::jthread thread;
  };
  std::unique_ptr<Pending> Start(const std::string& change, Context ctx = Background()) {
    auto pending = std::make_unique<Pending>();
    // The thread keeps this raw pointer. It stays valid when the unique_ptr is moved, and the join
    // in the destructor ends the thread before the memory is freed.
    Pending* p = pending.get();
    p->thread = std::jthread([this, p, change, ctx] { p->reply = Call(Change(change), ctx); });
    return pending;
  }
  // The review the window shows, once there is one with an ID above `after`.
  LocalReview Shown(std::uint64_t after = 0) {
    // Review IDs start at 1, so the default of 0 accepts the first one. Later calls pass the last
    // ID seen, so that an older review is not taken for the new one. If none appears, the test is
    // marked as failed and an empty review is returned.
    State state;
    EXPECT_TRUE(WaitState(
        *device_, [after](const State& s) { return s.local_review && s.local_review->id > after; },
        &state));
    return state.local_review.value_or(LocalReview{});
  }
  static std::string Finish(Pending& pending) {
    // The join makes the reply visible to this thread and guarantees that it is set. Call this
    // once for each Pending, since a joined thread cannot be joined again.
    pending.thread.join();
    const Result<std::string>& reply = *pending.reply;
    return reply ? "ok: " + *reply : reply.error().text();
  }
  // Turns access on and waits for the phase and for a code, because callers use the returned code
  // at once.
  std::string Available() {
    EXPECT_TRUE(device_->Allow(true));
    State state;
    EXPECT_TRUE(WaitState(
        *device_,
        [](const State& s) { return s.incoming.phase == "available" && !s.incoming.code.empty(); },
        &state));
    return state.incoming.code;
  }

  fs::path dir_;
  std::unique_ptr<Device> device_;
};

TEST_F(AgentControlTest, TheAgentsStateHasNoPairingCode) {
  const std::string code = Available();
  Result<std::string> reply = Call(R"({"action":"state"})");
  ASSERT_TRUE(reply) << reply.error().text();
  // Searches the raw reply, so the code would be found in any field, including ones the checks
  // below do not name.
  EXPECT_EQ(reply->find(code), std::string::npos) << *reply;
  Result<State> state = DecodeJson<State>(*reply);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->id, device_->State().id);
  EXPECT_EQ(state->incoming.phase, "available");
  EXPECT_EQ(state->incoming.code, "");
  EXPECT_EQ(state->incoming.seconds, 0);
  EXPECT_FALSE(state->access_panel.pairing_code.visible);
  EXPECT_EQ(state->access_panel.pairing_code.code, "");
  EXPECT_EQ(state->recent, nullptr);
  // The window's own snapshot keeps it.
  EXPECT_EQ(device_->State().access_panel.pairing_code.code, code);
}

TEST_F(AgentControlTest, ImmediateActionsAndTheirRefusals) {
  EXPECT_EQ(*Call(R"({"action":"recent"})"), R"({"items":[]})");
  const auto status = Call(R"({"action":"activity","activity":{"view":"live"}})");
  ASSERT_TRUE(status) << status.error().text();
  // Without a record_id the reply lists activity and carries no detail.
  EXPECT_EQ(status->find("\"detail\""), std::string::npos);

  struct Case {
    std::string control;
    std::string error;
  };
  const std::string id = device_->State().id;
  // The record IDs 0, abc, +5 and 18446744073709551616 (2^64, one more than 64 bits can hold) are
  // refused as malformed. 42 is well formed but names no listed record, so it gets a different
  // error. The connect row with this device's own ID shows that a device cannot be its own
  // partner.
  const std::vector<Case> cases = {
      {"not json", "本机 MCP 请求无效"},
      {R"({"action":"state","extra":1})", "本机 MCP 请求无效"},
      {R"({"action":"review","change":{"action":"set_mode","bogus":true}})", "本机 MCP 请求无效"},
      {R"({"action":"dance"})", "未知或不完整的本机 MCP 操作"},
      {R"({"action":"connect"})", "未知或不完整的本机 MCP 操作"},
      {R"({"action":"disconnect"})", "未知或不完整的本机 MCP 操作"},
      {R"({"action":"activity"})", "未知或不完整的本机 MCP 操作"},
      {R"({"action":"review"})", "未知或不完整的本机 MCP 操作"},
      {R"({"action":"activity","activity":{"view":"live","record_id":"0"}})",
       "操作记录 ID 无效，请使用返回的完整字符串"},
      {R"({"action":"activity","activity":{"view":"history","record_id":"abc"}})",
       "操作记录 ID 无效，请使用返回的完整字符串"},
      {R"({"action":"activity","activity":{"view":"history","record_id":"+5"}})",
       "操作记录 ID 无效，请使用返回的完整字符串"},
      {R"({"action":"activity","activity":{"view":"history","record_id":"18446744073709551616"}})",
       "操作记录 ID 无效，请使用返回的完整字符串"},
      {R"({"action":"activity","activity":{"view":"history","record_id":"42"}})",
       "该记录不在当前视图，请先列出记录再选择"},
      {R"({"action":"activity","activity":{"view":"later"}})", "记录视图须为 live 或 history"},
      {R"({"action":"connect","connect":{"device_id":")" + id + R"("}})", "请输入伙伴设备的 ID"},
      {R"({"action":"connect","connect":{"device_id":"123","code":"1"}})", "ok"},
  };
  for (const Case& c : cases) {
    const std::string got = ErrorOf(c.control);
    // Here "ok" marks a row where any refusal will do, whatever its text; the reply must not begin
    // with it.
    if (c.error == "ok") {
      EXPECT_NE(got.rfind("ok", 0), 0u) << c.control;  // a malformed ID is refused somehow
    } else {
      EXPECT_EQ(got, c.error) << c.control;
    }
  }
  // A context that has already ended gets its own error.
  auto [ended, cancel] = WithCancel(Background());
  // Cancelled before the call, so even an action that needs no waiting has to fail.
  cancel();
  EXPECT_FALSE(Call(R"({"action":"state"})", ended));
}

// These requests run on the test's own thread with nobody to answer a review. If one were shown,
// the call would wait for the timeout and return that error instead of the expected one.
TEST_F(AgentControlTest, RefusedChangesCostNoAttention) {
  struct Case {
    std::string change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"action":"set_mode","mode":"wifi"})", "未知连接方式，请用 lan 或 relay"},
      {R"({"action":"set_access"})", "请明确提供 allowed"},
      {R"({"action":"set_permission","permission":"all","directory":"/tmp"})",
       "请选择有效的接入权限或指定目录"},
      {R"({"action":"share_connection"})", "本设备进入「等待接入」后才能分享连接信息"},
      {R"({"action":"disconnect_incoming"})", "当前没有接入会话或申请"},
      {R"({"action":"format_disk"})", "未知的本机设置操作"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(Change(c.change)), c.error) << c.change;
  EXPECT_FALSE(
      ErrorOf(Change(R"({"action":"set_relay","relay_url":"ftp://x"})")).starts_with("ok"));
  // No relay is configured, so opening access in this mode is refused. The mode then goes back to
  // lan, where Available can work.
  ASSERT_TRUE(device_->SetMode("relay"));
  EXPECT_EQ(ErrorOf(Change(R"({"action":"set_access","allowed":true})")), "请先设置公网中继");
  ASSERT_TRUE(device_->SetMode("lan"));
  // The next two refusals depend on access being on.
  Available();
  EXPECT_EQ(ErrorOf(Change(R"({"action":"rotate_id"})")), "请先断开连接并关闭「允许接入」");
  EXPECT_EQ(ErrorOf(Change(R"({"action":"set_permission","permission":"all"})")),
            "请先关闭「允许接入」再修改权限");
  EXPECT_FALSE(device_->State().local_review);

  // None of them used up a review: the first one shown is number 1.
  auto pending = Start(R"({"action":"set_access","allowed":false})");
  // Number 1 proves that the refusals above used no review IDs.
  EXPECT_EQ(Shown().id, 1u);
  device_->DecideLocal(1, false);
  EXPECT_EQ(Finish(*pending), "本机用户拒绝了 Agent 请求");
}

TEST_F(AgentControlTest, WhatTheUserIsShown) {
  struct Case {
    std::string change;
    std::string title;
    std::string detail;
  };
  // The set_relay row shows that the user sees the normalized address: the https scheme becomes
  // wss and the trailing slash is dropped. The two set_access rows differ because turning access
  // on lists what is being opened, while turning it off warns what will stop.
  const std::vector<Case> cases = {
      {R"({"action":"set_mode","mode":"relay"})", "更改连接方式？",
       "设为「公网中继」，同时用于本设备接入设置。"},
      {R"({"action":"rotate_id"})", "更换本设备 ID？",
       "旧 ID 会失效。伙伴需要使用新 ID 重新连接。"},
      {R"({"action":"set_relay","relay_url":"https://relay.example:8443/r/"})", "更改公网中继？",
       "wss://relay.example:8443/r"},
      {R"({"action":"set_access","allowed":true})", "开启允许接入？",
       "连接方式：局域网直连\n权限：请求批准"},
      {R"({"action":"set_access","allowed":false})", "关闭允许接入？",
       "这会断开接入本设备的伙伴，并取消在途任务。"},
      {R"({"action":"set_permission","permission":"all"})", "更改接入权限？",
       "完全访问 · 所有目录"},
  };
  // Carries the previous ID forward so that each pass waits for its own review.
  std::uint64_t last = 0;
  for (const Case& c : cases) {
    auto pending = Start(c.change);
    const LocalReview shown = Shown(last);
    last = shown.id;
    EXPECT_EQ(shown.title, c.title) << c.change;
    EXPECT_EQ(shown.detail, c.detail) << c.change;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // expires_at is in milliseconds since the epoch. The clock is read after the review was
    // created with its 60-second limit, so the expiry is at most 60000 ahead; the lower bound
    // leaves 5 seconds for a slow machine.
    EXPECT_GT(shown.expires_at, now + 55000);
    EXPECT_LE(shown.expires_at, now + 60000);
    // Rejecting each change keeps the settings as they were for the next row.
    device_->DecideLocal(shown.id, false);
    EXPECT_EQ(Finish(*pending), "本机用户拒绝了 Agent 请求");
  }
  // Relay mode while access is on without a relay: the warning is appended.
  Available();
  auto pending = Start(R"({"action":"set_mode","mode":"relay"})");
  const LocalReview shown = Shown(last);
  EXPECT_EQ(shown.detail,
            "设为「公网中继」，同时用于本设备接入设置。\n尚未设置中继，这会关闭「允许接入」。");
  device_->DecideLocal(shown.id, false);
  (void)Finish(*pending);
}

TEST_F(AgentControlTest, ApprovedChangesAreAppliedAndAnswered) {
  const std::string old_id = device_->State().id;
  auto pending = Start(R"({"action":"rotate_id"})");
  // Approval only releases the waiting request; Finish has to return before the new ID is read.
  device_->DecideLocal(Shown().id, true);
  const std::string rotated = Finish(*pending);
  const std::string new_id = device_->State().id;
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(rotated, R"(ok: {"device_id":")" + new_id + "\"}");
  EXPECT_FALSE(device_->State().local_review);

  pending = Start(R"({"action":"set_permission","permission":"all"})");
  // The number passed to Shown is the ID of the review before: this is the second review, and
  // those below are the third and fourth.
  device_->DecideLocal(Shown(1).id, true);
  EXPECT_EQ(Finish(*pending), R"(ok: {"device_id":")" + new_id + "\"}");
  EXPECT_EQ(device_->State().permission.mode, "all");

  // Turning access off while it is already off is shown and succeeds.
  pending = Start(R"({"action":"set_access","allowed":false})");
  device_->DecideLocal(Shown(2).id, true);
  EXPECT_TRUE(Finish(*pending).starts_with("ok: "));

  // Sharing: the pairing code reaches the agent only this way.
  const std::string code = Available();
  pending = Start(R"({"action":"share_connection"})");
  device_->DecideLocal(Shown(3).id, true);
  const std::string shared = Finish(*pending);
  Result<protocol::AgentChangeResult> result =
      DecodeJson<protocol::AgentChangeResult>(shared.substr(4));
  ASSERT_TRUE(result) << shared;
  EXPECT_EQ(result->device_id, new_id);
  EXPECT_NE(result->connection_info.find("直连地址：127.0.0.1:"), std::string::npos);
  EXPECT_NE(result->connection_info.find("连接码：" + code), std::string::npos);
}

TEST_F(AgentControlTest, OneReviewAtATimeAndStaleAnswersAreIgnored) {
  auto first = Start(R"({"action":"set_mode","mode":"relay"})");
  const LocalReview shown = Shown();
  // The second request is refused at once instead of being queued behind the first.
  EXPECT_EQ(ErrorOf(Change(R"({"action":"rotate_id"})")), "本机已有一个 Agent 请求在等待批准");
  device_->DecideLocal(shown.id + 1, true);  // not the pending one: nothing happens
  EXPECT_EQ(device_->State().local_review, shown);
  device_->DecideLocal(shown.id, false);
  EXPECT_EQ(Finish(*first), "本机用户拒绝了 Agent 请求");
  EXPECT_EQ(device_->State().mode, "lan");

  // The next one is accepted; the old ID's late answer does not touch it.
  auto second = Start(R"({"action":"set_mode","mode":"relay"})");
  const LocalReview next = Shown(shown.id);
  // The next ID follows directly, so the request refused as busy did not take one.
  EXPECT_EQ(next.id, shown.id + 1);
  // An approval, so if the old ID were still honoured the new review would disappear.
  device_->DecideLocal(shown.id, true);
  EXPECT_EQ(device_->State().local_review, next);
  device_->DecideLocal(next.id, true);
  EXPECT_TRUE(Finish(*second).starts_with("ok: "));
  EXPECT_EQ(device_->State().mode, "relay");
}

// The approval covers the settings the user was shown. They change before the answer, so even a
// yes must leave access off.
TEST_F(AgentControlTest, SettingsChangedWhileShownAreNotOverwritten) {
  auto pending = Start(R"({"action":"set_access","allowed":true})");
  const LocalReview shown = Shown();
  ASSERT_TRUE(device_->SetMode("relay"));  // the user changes the mode in the window
  device_->DecideLocal(shown.id, true);
  EXPECT_EQ(Finish(*pending), "本机设置已变化，请重新查看设备状态");
  EXPECT_FALSE(device_->State().allowed);
}

TEST_F(AgentControlTest, ExpiredAndAbandonedReviewsDisappear) {
  Open(std::chrono::milliseconds(500));
  auto expiring = Start(R"({"action":"rotate_id"})");
  const LocalReview shown = Shown();
  // Nobody answers here; Finish waits until the 500 ms limit ends the request.
  EXPECT_EQ(Finish(*expiring), "本机审批已取消或超时");
  EXPECT_FALSE(device_->State().local_review);
  const std::string id = device_->State().id;
  device_->DecideLocal(shown.id, true);  // too late: nothing is applied
  EXPECT_EQ(device_->State().id, id);

  // The agent's caller leaves: the review goes at once, and the next one is accepted.
  Open(std::chrono::seconds(60));
  auto [ctx, cancel] = WithCancel(Background());
  auto abandoned = Start(R"({"action":"rotate_id"})", ctx);
  (void)Shown();
  // Shown has already returned, so the cancellation reaches a request that is waiting for its
  // answer and not one still starting.
  cancel();
  EXPECT_EQ(Finish(*abandoned), "本机审批已取消或超时");
  EXPECT_TRUE(WaitState(*device_, [](const State& s) { return !s.local_review; }));
  auto next = Start(R"({"action":"rotate_id"})");
  // The abandoned review was number 1 on this reopened device, so the new one must have a higher
  // ID.
  device_->DecideLocal(Shown(1).id, false);
  EXPECT_EQ(Finish(*next), "本机用户拒绝了 Agent 请求");
}

// A partner connected over loopback: disconnect_incoming ends its session when approved,
// and does nothing once the session it was shown for has gone.
TEST_F(AgentControlTest, DisconnectIncomingOnlyTheSessionItWasShownFor) {
  const fs::path peer_dir = TestDir("peer");
  Result<std::unique_ptr<Device>> opened = OpenDevice(peer_dir, PeerOptions());
  ASSERT_TRUE(opened) << opened.error().text();
  std::unique_ptr<Device> peer = std::move(*opened);
  // Each connection asks for the current code and address again, because the test connects twice.
  // It returns only when the host side shows the session with the partner's ID, which the review
  // depends on.
  auto connectPeer = [&] {
    const std::string code = Available();
    const State host = device_->State();
    ASSERT_TRUE(peer->connect(host.id, "lan", host.incoming.address, "", code));
    ASSERT_TRUE(WaitState(*device_, [](const State& s) {
      return s.incoming.phase == "connected" && !s.incoming.device.id.empty();
    }));
  };

  connectPeer();
  auto pending = Start(R"({"action":"disconnect_incoming"})");
  const LocalReview shown = Shown();
  EXPECT_EQ(shown.title, "断开接入？");
  EXPECT_EQ(shown.detail, "会结束接入本设备的会话或申请，并取消该会话的在途任务。");
  device_->DecideLocal(shown.id, true);
  const std::string done = Finish(*pending);
  EXPECT_TRUE(done.starts_with("ok: ")) << done;
  State seen;
  // The two devices learn of the end separately, so each side is waited for; seen holds the last
  // state for the failure message.
  EXPECT_TRUE(WaitState(
      *peer, [](const State& s) { return s.outgoing.phase == "idle"; }, &seen))
      << EncodeState(seen);
  EXPECT_TRUE(WaitState(
      *device_, [](const State& s) { return !s.incoming.HasSession(); }, &seen))
      << EncodeState(seen);

  connectPeer();
  pending = Start(R"({"action":"disconnect_incoming"})");
  const LocalReview again = Shown(shown.id);
  peer->DisconnectPeer();
  // The host must have noticed the departure before the approval is given, or it could still find
  // the session and end it normally.
  ASSERT_TRUE(WaitState(*device_, [](const State& s) { return !s.incoming.HasSession(); }));
  device_->DecideLocal(again.id, true);
  EXPECT_EQ(Finish(*pending), "接入会话已变化");
  // The partner is closed before its directory is removed.
  peer.reset();
  fs::remove_all(peer_dir);
}

// Agents asking, the window answering and reading, all at once: every request ends with
// one of its possible answers and nothing is held across the wait.
TEST_F(AgentControlTest, ConcurrentReviewsAnswersAndSnapshots) {
  std::atomic<bool> stop{false};
  std::jthread window([&] {
    while (!stop.load()) {
      const State state = device_->State();
      // Odd IDs are approved and even ones rejected, so both outcomes occur as the IDs count up.
      if (state.local_review)
        device_->DecideLocal(state.local_review->id, state.local_review->id % 2);
      // The time limit lets the loop look at stop again even when the device no longer changes.
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
      device_->WaitChange(ctx, device_->Version());
    }
  });
  std::vector<std::jthread> agents;
  std::atomic<int> answered{0};
  for (int a = 0; a < 3; ++a) {
    agents.emplace_back([&] {
      for (int i = 0; i < 6; ++i) {
        Result<std::string> reply =
            Call(Change(R"({"action":"set_permission","permission":"approval"})"));
        // Three agents send six requests each. A request may be approved, rejected, or refused
        // because another review is open; any other error fails the test. Only the first two count
        // as answered.
        if (reply || reply.error().text() == "本机用户拒绝了 Agent 请求")
          ++answered;
        else
          EXPECT_EQ(reply.error().text(), "本机已有一个 Agent 请求在等待批准");
        (void)Call(R"({"action":"state"})");
      }
    });
  }
  // Clearing the vector joins the agents. This has to come before stop is set, because the window
  // thread must keep answering until the last request is done; otherwise a review would wait for
  // its full timeout.
  agents.clear();
  stop = true;
  window.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_FALSE(device_->State().local_review);
}

}  // namespace
}  // namespace tovix::desktop
