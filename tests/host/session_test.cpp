/*
 * Plays the remote partner against a running host and checks both ends of the exchange: the
 * replies, refusals and verdict bytes the partner receives, and the status, records and permission
 * the host reports. There are two ways in. A partner with the pairing code logs in with it as a
 * password and becomes the guest at once. An applicant logs in with its own key, then has to open
 * the access channel and read an approving verdict byte before its other requests are served.
 * Tests that depend on time either give the host a manual clock or shorten its time limits through
 * Reconfigure.
 */
#include <fstream>

#include "host_fixture.h"
#include "protocol/device_id.h"
#include "protocol/info.h"
#include "ssh/messages.h"
#include "workspace/scope.h"

namespace tovix::host::testing {
namespace {

// Gives nothing for a channel that did open, so a caller has to assert that there is a value
// before reading the reason or message. Otherwise the refusal is taken out of the channel's error.
std::optional<ssh::OpenRefusal> Refusal(const Result<std::shared_ptr<ssh::Channel>>& channel) {
  if (channel) return std::nullopt;
  return ssh::OpenRefusalOf(channel.error());
}

using SessionTest = HostFixture;

TEST_F(SessionTest, PairingCodeAdmitsOnceAndAnswersRequests) {
  const std::string code = host_->Snapshot().code;
  ASSERT_EQ(code.size(), 8u);
  // Starts at -1 to tell "no outcome yet" from the outcomes checked in these tests: 1 for an
  // admitted session, 0 for one that ended without admission.
  auto admitted = std::make_shared<std::atomic<int>>(-1);
  auto ended = std::make_shared<Signal>();
  Result<std::shared_ptr<ssh::Connection>> conn = Connect(PairingConfig(code), admitted, ended);
  ASSERT_TRUE(conn) << conn.error().text();
  // Connect returning does not show that the host has already changed its phase, so the test waits
  // for it before reading the guest and the hidden code.
  ASSERT_TRUE(WaitStatus([](const host::Status& s) { return s.phase == kPhaseConnected; }));
  EXPECT_TRUE(host_->HasGuest());
  EXPECT_EQ(host_->Snapshot().code, "");

  Result<ssh::GlobalReply> info = (*conn)->SendRequest(protocol::kRequestInfo, true);
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->ok);
  Result<protocol::Info> decoded = DecodeJson<protocol::Info>(crypto::AsText(info->payload));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->protocol, 2);
  EXPECT_EQ(decoded->name, "测试主机");
  EXPECT_EQ(decoded->default_dir, "/home/tester");
  EXPECT_EQ(decoded->permission, "approval");
  EXPECT_EQ(decoded->capabilities,
            (std::vector<std::string>{"controller-identity", "job-status", "job-replay"}));

  Result<ssh::GlobalReply> keepalive = (*conn)->SendRequest(protocol::kRequestKeepalive, true);
  ASSERT_TRUE(keepalive);
  EXPECT_TRUE(keepalive->ok);
  // A request name the host does not know gets a negative reply and leaves the connection usable,
  // as the job status requests after it show.
  Result<ssh::GlobalReply> unknown = (*conn)->SendRequest("other@tovix", true);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->ok);
  // One byte short of the 32 used next. The length decides between refusal and an answer: a
  // 32-byte secret that matches no job still gets a positive reply, with "unrecorded" in it.
  const crypto::Bytes short_secret(31, 7);
  Result<ssh::GlobalReply> status = (*conn)->SendRequest(protocol::kRequestJobStatus, true, short_secret);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->ok);
  const crypto::Bytes secret(32, 7);
  status = (*conn)->SendRequest(protocol::kRequestJobStatus, true, secret);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ok);
  EXPECT_NE(crypto::AsText(status->payload).find("\"unrecorded\""), std::string::npos);

  // A second partner with the same code cannot get in while the guest is live.
  Result<std::shared_ptr<ssh::Connection>> second = Connect(PairingConfig(code));
  EXPECT_FALSE(second);

  (*conn)->Close();
  // The end of the session reaches the host asynchronously. Without this wait, the outcome and
  // HasGuest could be read too early.
  ASSERT_TRUE(ended->wait_for(5s));
  EXPECT_EQ(admitted->load(), 1);
  EXPECT_FALSE(host_->HasGuest());
}

TEST_F(SessionTest, WrongCodesAndWrongMethodsAreRefused) {
  const std::string code = host_->Snapshot().code;
  std::string wrong = code;
  // Changes one digit and keeps the length, so the wrong code always differs from the real one: a
  // leading 7 becomes 0, a leading 0 becomes 1.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_FALSE(Connect(PairingConfig(wrong)));
  EXPECT_FALSE(Connect(PairingConfig(code, "someone")));
  // The user name "tovix" with a key, the access user name with a password.
  ssh::ClientConfig with_key = PairingConfig(code);
  // Drops the password so that the login can succeed only by key, which this user name does not
  // allow.
  with_key.password.reset();
  with_key.key = crypto::Ed25519Generate();
  EXPECT_FALSE(Connect(with_key));
  EXPECT_FALSE(Connect(PairingConfig(code, protocol::AccessUsername("伙伴"))));
  // The host's own key is not an applicant.
  EXPECT_FALSE(Connect(AccessConfig(host_key_, "自己")));
  EXPECT_EQ(host_->Snapshot().code, code);  // one wrong guess leaves the code valid
  // The right code still works after all the refusals above, so none of them used it up.
  EXPECT_TRUE(Connect(PairingConfig(code)));
}

// Five wrong guesses use up one code. Rotations 1 to 6, or 30 guesses, each bring a new code; the
// seventh, at guess 35, shows no code and starts a 60 second cooldown instead.
TEST_F(SessionTest, FiveWrongGuessesReplaceTheCodeAndRotationsCoolDown) {
  auto clock = std::make_shared<ManualClock>();
  // With a manual clock no host time passes during the many logins, so codes and cooldowns end
  // only where the test advances it.
  Reconfigure([&](HostOptions& o) { o.clock = clock; });
  generation_ = host_->Open();
  std::string code = host_->Snapshot().code;
  for (int rotation = 1; rotation <= 7; ++rotation) {
    for (int i = 0; i < 5; ++i) {
      // The guess does not even have the length of a code, yet it counts towards the five.
      EXPECT_FALSE(Connect(PairingConfig("wrong")));
    }
    const host::Status status = host_->Snapshot();
    if (rotation < 7) {
      EXPECT_NE(status.code, code) << rotation;
      EXPECT_EQ(status.code.size(), 8u);
      code = status.code;
    } else {
      EXPECT_EQ(status.code, "");
      EXPECT_EQ(status.detail, "检测到多次错误尝试，60 秒后恢复");
      EXPECT_EQ(status.detail_code, "cooldown");
    }
  }
  clock->advance(60s);
  code = host_->Snapshot().code;
  ASSERT_EQ(code.size(), 8u);
  // After the first cooldown a single round of five is enough for the next one, and the wait
  // doubles from 60 to 120 seconds.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Connect(PairingConfig("wrong")));
  EXPECT_EQ(host_->Snapshot().detail, "检测到多次错误尝试，120 秒后恢复");
  // A reconfiguration clears the pairing guard.
  generation_ = host_->Open();
  // The clock has not moved since the 120 second cooldown began, so it is the reopening that
  // brought the code back, not the passing of time.
  EXPECT_EQ(host_->Snapshot().code.size(), 8u);
}

TEST_F(SessionTest, ExpiredCodeFailsAndIsReplaced) {
  auto clock = std::make_shared<ManualClock>();
  Reconfigure([&](HostOptions& o) { o.clock = clock; });
  generation_ = host_->Open();
  const std::string code = host_->Snapshot().code;
  // The clock has not moved since the host opened, so the full lifetime is still left.
  EXPECT_EQ(host_->Snapshot().seconds, 120);
  clock->advance(120s);
  // The login comes before any snapshot that could replace the code. It must therefore check the
  // lifetime itself.
  EXPECT_FALSE(Connect(PairingConfig(code)));
  const std::string fresh = host_->Snapshot().code;
  EXPECT_NE(fresh, code);
  EXPECT_TRUE(Connect(PairingConfig(fresh)));
}

TEST_F(SessionTest, ControllerIdentityIsAcceptedOncePerPairedSession) {
  std::shared_ptr<ssh::Connection> conn = Pair();
  ASSERT_TRUE(conn);
  const crypto::Ed25519PrivateKey controller = crypto::Ed25519Generate();
  const crypto::ByteView session_id = conn->SessionID();
  std::optional<crypto::Bytes> proof =
      protocol::SignControllerIdentity(controller, host_->ID(), "控制端", session_id);
  ASSERT_TRUE(proof);
  // Differs from the first proof only in the host ID it is signed for, so the refusal can be
  // traced to that. A proof made for one host must not work on another.
  std::optional<crypto::Bytes> other_host = protocol::SignControllerIdentity(
      controller, protocol::DeviceID(crypto::Ed25519PublicOf(crypto::Ed25519Generate())), "控制端",
      session_id);
  // Sent first on purpose: a refused proof must not spend the session's single acceptance, which
  // the next request needs.
  Result<ssh::GlobalReply> wrong = conn->SendRequest(protocol::kRequestControllerIdentity, true, *other_host);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->ok);
  Result<ssh::GlobalReply> first = conn->SendRequest(protocol::kRequestControllerIdentity, true, *proof);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ok);
  EXPECT_EQ(host_->Snapshot().device.name, "控制端");
  // The ID shown for the guest matches the one derived from the public half of the key that signed
  // the proof.
  EXPECT_EQ(host_->Snapshot().device.id, protocol::DeviceID(crypto::Ed25519PublicOf(controller)));
  // Even the identical proof is refused the second time; an identity, once accepted, is not
  // confirmed again or replaced.
  Result<ssh::GlobalReply> second = conn->SendRequest(protocol::kRequestControllerIdentity, true, *proof);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->ok);
}

TEST_F(SessionTest, ChannelChecksAndRefusals) {
  std::shared_ptr<ssh::Connection> conn = Pair();
  ASSERT_TRUE(conn);
  // One refused open: the channel type, the raw data sent with it, and the reason and message
  // expected back. The two terminal rows with different messages fix an order: bad data is
  // reported as bad even on a host that cannot open terminals. The oversized rows are one byte
  // past their limits.
  struct Case {
    std::string type;
    std::string extra;
    std::uint32_t reason;
    std::string message;
  } cases[] = {
      {"session", "", ssh::kOpenUnknownChannelType, "unsupported channel"},
      // The fake runner cannot open terminals.
      {std::string(protocol::kChannelPTY), "", ssh::kOpenUnknownChannelType, "伙伴未启用交互式终端"},
      {std::string(protocol::kChannelPTY), "not json", ssh::kOpenAdministrativelyProhibited, "终端参数无效"},
      {std::string(protocol::kChannelPTY), std::string(kMaxPTYExtraData + 1, ' '),
       ssh::kOpenAdministrativelyProhibited, "终端参数无效"},
      {std::string(protocol::kChannelJobReplay), "{}", ssh::kOpenAdministrativelyProhibited, "同步请求无效"},
      {std::string(protocol::kChannelJob), "not json", ssh::kOpenAdministrativelyProhibited,
       "远端任务参数无效"},
      {std::string(protocol::kChannelJob), R"({"kind":"run","text":"","timeout":5})",
       ssh::kOpenAdministrativelyProhibited, "远端任务参数无效"},
      {std::string(protocol::kChannelJob), R"({"kind":"run","text":"ls","timeout":5,"device":"别的"})",
       ssh::kOpenAdministrativelyProhibited, "远端任务参数无效"},
      {std::string(protocol::kChannelJob), std::string(protocol::kMaxJobBytes + 1, ' '),
       ssh::kOpenAdministrativelyProhibited, "远端任务参数无效"},
  };
  // The cases share one connection, so they also show that a refused open does not end the
  // session: the valid job after the loop still opens on it.
  for (const Case& c : cases) {
    Result<std::shared_ptr<ssh::Channel>> channel =
        conn->OpenChannel(c.type, crypto::AsBytes(c.extra));
    std::optional<ssh::OpenRefusal> refusal = Refusal(channel);
    ASSERT_TRUE(refusal) << c.type << " " << c.extra.substr(0, 40);
    EXPECT_EQ(refusal->reason, c.reason) << c.type;
    EXPECT_EQ(refusal->message, c.message) << c.type;
  }
  // The host's own name is accepted.
  protocol::Job job = RunJob("ls");
  // The counterpart of the row naming another device: a job may name its target, as long as it is
  // this host.
  job.device = "测试主机";
  Result<std::shared_ptr<ssh::Channel>> ok = OpenJob(*conn, job);
  ASSERT_TRUE(ok) << ok.error().text();
}

TEST_F(SessionTest, InfoFallsBackWithinItsLimit) {
  // The info a partner gets, on a host with these options and permission.
  auto info = [&](std::string name, std::string home, std::string_view mode,
                  std::string_view dir) -> std::optional<std::string> {
    Reconfigure([&](HostOptions& o) {
      o.name = name;
      o.home = home;
    });
    std::shared_ptr<workspace::Scope> scope;
    if (mode == kModeWorkspace) {
      Result<workspace::Scope> opened = workspace::Open(std::string(dir), {});
      // The lambda returns a value, so gtest's ASSERT macros, which need a void function, cannot
      // be used. Failures are recorded with EXPECT and the lambda then returns nothing, which the
      // callers assert on.
      EXPECT_TRUE(opened);
      if (!opened) return std::nullopt;
      scope = std::make_shared<workspace::Scope>(std::move(*opened));
    }
    SetMode(mode, dir, scope);
    std::shared_ptr<ssh::Connection> conn = Pair();
    if (!conn) return std::nullopt;
    Result<ssh::GlobalReply> reply = conn->SendRequest(protocol::kRequestInfo, true);
    EXPECT_TRUE(reply && reply->ok);
    if (!reply || !reply->ok) return std::nullopt;
    return std::string(crypto::AsText(reply->payload));
  };
  // A home path of 1101 characters. The reply must stay within its limit, and the directory is
  // what gives way: it arrives empty while the version is still there.
  std::optional<std::string> fallback = info("测试主机", "/" + std::string(1100, 'h'), "all", "");
  ASSERT_TRUE(fallback);
  EXPECT_LE(fallback->size(), protocol::kMaxInfoBytes);
  Result<protocol::Info> decoded = DecodeJson<protocol::Info>(*fallback);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->default_dir, "");
  EXPECT_EQ(decoded->version, "1.0.1");

  const std::filesystem::path secret = root_ / "secret";
  std::filesystem::create_directories(secret);
  // For a workspace the partner gets a fixed label instead of the path. The search runs over the
  // raw reply, so the path must not appear in any other field either.
  std::optional<std::string> workspace = info("测试主机", "/home/tester", "workspace", secret.string());
  ASSERT_TRUE(workspace);
  EXPECT_EQ(DecodeJson<protocol::Info>(*workspace)->default_dir, "指定目录");
  EXPECT_EQ(workspace->find(secret.string()), std::string::npos);

  // Both name and home are long here. Only the size is checked, not which of the fields survive.
  std::optional<std::string> longest = info(std::string(128, 'n'), std::string(900, 'h'), "all", "");
  ASSERT_TRUE(longest);
  EXPECT_LE(longest->size(), protocol::kMaxInfoBytes);
}

TEST_F(SessionTest, AccessRequestApprovedAdmitsTheApplicant) {
  const crypto::Ed25519PrivateKey partner = crypto::Ed25519Generate();
  auto admitted = std::make_shared<std::atomic<int>>(-1);
  auto ended = std::make_shared<Signal>();
  Result<std::shared_ptr<ssh::Connection>> conn =
      Connect(AccessConfig(partner, "伙伴\u202E"), admitted, ended);
  ASSERT_FALSE(conn) << "a name with a bidi override is not a device name";
  // The same key with a plain name gets in, so it was the name that caused the refusal above.
  conn = Connect(AccessConfig(partner, "伙伴"), admitted, ended);
  ASSERT_TRUE(conn) << conn.error().text();

  // Before the verdict: any other channel is refused, and the access channel with data too.
  Result<std::shared_ptr<ssh::Channel>> early = OpenJob(**conn, RunJob("ls"));
  // Asserts the refusal before its message is read. Both early refusals leave the connection open,
  // since the proper access request follows on it.
  ASSERT_TRUE(Refusal(early));
  EXPECT_EQ(Refusal(early)->message, "接入尚未获批");
  Result<std::shared_ptr<ssh::Channel>> with_data =
      (*conn)->OpenChannel(protocol::kChannelAccess, crypto::AsBytes(std::string("x")));
  ASSERT_TRUE(Refusal(with_data));
  EXPECT_EQ(Refusal(with_data)->message, "接入尚未获批");

  Result<std::shared_ptr<ssh::Channel>> access = (*conn)->OpenChannel(protocol::kChannelAccess);
  ASSERT_TRUE(access) << access.error().text();
  // Opening the access channel is what raises the approval, so the decision can only be made after
  // it.
  std::optional<Approval> approval = DecideNext(true);
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->kind, "connect");
  EXPECT_EQ(approval->device.name, "伙伴");
  EXPECT_EQ(approval->device.id, protocol::DeviceID(crypto::Ed25519PublicOf(partner)));
  std::uint8_t verdict = 0;
  ASSERT_TRUE((*access)->Read(crypto::MutableByteView(&verdict, 1)));
  EXPECT_EQ(verdict, protocol::kVerdictApproved);

  // Once approved, the same connection serves ordinary requests; the applicant does not log in
  // again.
  Result<ssh::GlobalReply> info = (*conn)->SendRequest(protocol::kRequestInfo, true);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->ok);
  EXPECT_EQ(host_->Snapshot().phase, kPhaseConnected);
  EXPECT_EQ(host_->Snapshot().device.name, "伙伴");
  // An identity proof on an access session is refused: the device is already known.
  std::optional<crypto::Bytes> proof =
      protocol::SignControllerIdentity(partner, host_->ID(), "伙伴", (*conn)->SessionID());
  Result<ssh::GlobalReply> identity =
      (*conn)->SendRequest(protocol::kRequestControllerIdentity, true, *proof);
  ASSERT_TRUE(identity);
  EXPECT_FALSE(identity->ok);
}

TEST_F(SessionTest, AccessRequestDeniedAndExpired) {
  // Short enough for the unanswered request to expire quickly, but the denial below also has to be
  // given within these 300 ms.
  Reconfigure([](HostOptions& o) { o.approval_window = 300ms; });
  const crypto::Ed25519PrivateKey partner = crypto::Ed25519Generate();
  // Returns the verdict byte, 0 if the channel ended without one, or -1 if the connection or
  // channel could not be opened. The callback runs after the channel is open and before the read,
  // so the same thread can answer the request it is about to wait for.
  auto ask = [&](const crypto::Ed25519PrivateKey& key, std::function<void()> while_waiting) {
    Result<std::shared_ptr<ssh::Connection>> conn = Connect(AccessConfig(key, "伙伴"));
    EXPECT_TRUE(conn);
    if (!conn) return -1;
    Result<std::shared_ptr<ssh::Channel>> access = (*conn)->OpenChannel(protocol::kChannelAccess);
    EXPECT_TRUE(access);
    if (!access) return -1;
    if (while_waiting) while_waiting();
    std::uint8_t verdict = 0;
    if (!(*access)->Read(crypto::MutableByteView(&verdict, 1))) return 0;
    return static_cast<int>(verdict);
  };

  // Denied: verdict 2 and the device cools down (refused and archived).
  EXPECT_EQ(ask(partner, [&] { ASSERT_TRUE(DecideNext(false)); }), protocol::kVerdictDenied);
  // The verdict can reach the partner before the host has finished with the request, so the test
  // waits until nothing is pending before it reopens the host.
  ASSERT_TRUE(WaitStatus([](const host::Status& s) { return s.pending == 0; }));
  generation_ = host_->Open();  // back to "available" for the next request
  // Nobody answers this time. Getting "denied" rather than "expired" shows that the host itself
  // refused the device during its cooldown, which also outlasts the reopening.
  EXPECT_EQ(ask(partner, nullptr), protocol::kVerdictDenied);
  EXPECT_NE(OnlyRecordResult().find("该设备接入申请冷却中（剩余 60 秒）"), std::string::npos);

  // No answer within the window: verdict 3.
  const crypto::Ed25519PrivateKey other = crypto::Ed25519Generate();
  // A fresh key has no cooldown, so this request really waits until the window runs out.
  EXPECT_EQ(ask(other, nullptr), protocol::kVerdictExpired);

}

TEST_F(SessionTest, AccessRequestWhileAnotherWaitsIsDenied) {
  // The window must outlast a whole second request, made and refused while the first one is still
  // waiting.
  Reconfigure([](HostOptions& o) { o.approval_window = 5s; });
  auto ask = [&](const crypto::Ed25519PrivateKey& key, std::function<void()> while_waiting) {
    Result<std::shared_ptr<ssh::Connection>> conn = Connect(AccessConfig(key, "伙伴"));
    EXPECT_TRUE(conn);
    if (!conn) return -1;
    Result<std::shared_ptr<ssh::Channel>> access = (*conn)->OpenChannel(protocol::kChannelAccess);
    EXPECT_TRUE(access);
    if (!access) return -1;
    if (while_waiting) while_waiting();
    std::uint8_t verdict = 0;
    if (!(*access)->Read(crypto::MutableByteView(&verdict, 1))) return 0;
    return static_cast<int>(verdict);
  };
  // A request while another one waits gets 2 and no record.
  const int records = RecordCount();
  const crypto::Ed25519PrivateKey third = crypto::Ed25519Generate();
  const crypto::Ed25519PrivateKey fourth = crypto::Ed25519Generate();
  // The second applicant asks from inside the first one's callback. Waiting for one pending
  // request first makes sure that the third key holds the slot; the fourth is then refused without
  // a decision, and only afterwards is the third one answered.
  EXPECT_EQ(ask(third,
                [&] {
                  ASSERT_TRUE(WaitStatus([](const host::Status& s) { return s.pending == 1; }));
                  EXPECT_EQ(ask(fourth, nullptr), protocol::kVerdictDenied);
                  ASSERT_TRUE(DecideNext(false));
                }),
            protocol::kVerdictDenied);
  // Compared after both verdicts, so neither the refused second request nor the denied first one
  // added a record.
  EXPECT_EQ(RecordCount(), records);
}

TEST_F(SessionTest, AccessFloodPausesRequests) {
  Reconfigure([](HostOptions& o) { o.approval_window = 5s; });
  // Every round uses a new key, so the cooldown of a single device plays no part and only the
  // number of requests counts. Rounds 0 to 4 are denied by a decision; in round 5, the sixth
  // request, the host denies by itself.
  for (int i = 0; i < 6; ++i) {
    Result<std::shared_ptr<ssh::Connection>> conn =
        Connect(AccessConfig(crypto::Ed25519Generate(), "伙伴"));
    ASSERT_TRUE(conn);
    Result<std::shared_ptr<ssh::Channel>> access = (*conn)->OpenChannel(protocol::kChannelAccess);
    ASSERT_TRUE(access);
    if (i < 5) {
      ASSERT_TRUE(DecideNext(false));
    }
    std::uint8_t verdict = 0;
    ASSERT_TRUE((*access)->Read(crypto::MutableByteView(&verdict, 1)));
    EXPECT_EQ(verdict, protocol::kVerdictDenied);
  }
  EXPECT_NE(OnlyRecordResult().find("1 分钟内接入申请超过 5 次，已暂停接收 60 秒"),
            std::string::npos);
}

TEST_F(SessionTest, ApplicantThatNeverOpensTheAccessChannelTimesOut) {
  Reconfigure([](HostOptions& o) { o.handshake_timeout = 200ms; });
  auto ended = std::make_shared<Signal>();
  auto admitted = std::make_shared<std::atomic<int>>(-1);
  Result<std::shared_ptr<ssh::Connection>> conn =
      Connect(AccessConfig(crypto::Ed25519Generate(), "伙伴"), admitted, ended);
  // The login itself succeeds. The connection is then held open without opening a channel, so the
  // end that is awaited next comes from the host's timeout and not from the partner leaving.
  ASSERT_TRUE(conn);
  ASSERT_TRUE(ended->wait_for(5s));
  EXPECT_EQ(admitted->load(), 0);
}

TEST_F(SessionTest, PermissionChangesOnlyWhileOff) {
  // The host is still open here, so the change is refused and the permission stays as it was.
  Result<void> on = host_->ConfigurePermission("all", "", nullptr);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().text(), "请先关闭允许接入");
  EXPECT_EQ(host_->CurrentPermission().mode, "approval");
  host_->Close();
  // With the host closed, the arguments themselves are checked. A directory belongs only to the
  // workspace mode.
  EXPECT_EQ(host_->ConfigurePermission("approval", "/srv", nullptr).error().text(),
            "请选择有效的接入权限或指定目录");
  // A path alone is not enough for the workspace mode; it needs an opened scope as well.
  EXPECT_EQ(host_->ConfigurePermission("workspace", "/srv", nullptr).error().text(),
            "指定目录尚未打开");
  const std::filesystem::path shared = root_ / "shared";
  std::filesystem::create_directories(shared);
  Result<workspace::Scope> scope = workspace::Open(shared.string(), {});
  ASSERT_TRUE(scope) << scope.error().text();
  auto owned = std::make_shared<workspace::Scope>(std::move(*scope));
  // The scope has to match the rest of the call: it is refused with a mode that has no directory,
  // and with a directory other than its own.
  EXPECT_EQ(host_->ConfigurePermission("all", "", owned).error().text(), "指定目录尚未打开");
  EXPECT_EQ(host_->ConfigurePermission("workspace", "/elsewhere", owned).error().text(),
            "指定目录尚未打开");
  // Passes the directory as the scope itself reports it, so that the two agree.
  EXPECT_TRUE(host_->ConfigurePermission("workspace", owned->Directory(), owned));
  EXPECT_EQ(host_->CurrentPermission().mode, "workspace");
}

}  // namespace
}  // namespace tovix::host::testing
