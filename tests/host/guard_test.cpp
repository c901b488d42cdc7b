/*
 * Checks the rules that decide who may reach the host and what may run there: one-time pairing
 * codes with their cooldowns, limits on access requests, the permission setting, and the text,
 * JSON and queue of approvals. The pairing and access rules are driven without waiting, because
 * each call receives the current time, and pairing also receives its source of numbers. Their
 * state lies in plain structs that the tests read and sometimes set directly. The approval queue
 * is different: Wait blocks its caller, so those tests run waits on threads and end them from
 * outside by an answer, a manual clock, a new generation or a cancel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "host/approvals.h"
#include "host/pairing.h"
#include "host/permission.h"

namespace tovix::host {
namespace {

using std::chrono::seconds;
using namespace std::chrono_literals;

// Draws from a scripted list, then counts up.
class ScriptedDraw {
 public:
  explicit ScriptedDraw(std::deque<std::uint64_t> values) : values_(std::move(values)) {}
  // The returned function points back to this object, which must outlive it, and repeated calls to
  // func() continue the same list. Scripted values are handed out without reduction, so a test
  // must keep them below the bound. The counted ones are reduced modulo the bound.
  DrawFunc func() {
    return [this](std::uint64_t bound) {
      bounds.push_back(bound);
      if (values_.empty()) return (next_++) % bound;
      std::uint64_t value = values_.front();
      values_.pop_front();
      return value;
    };
  }
  std::vector<std::uint64_t> bounds;

 private:
  std::deque<std::uint64_t> values_;
  // Consecutive counted values differ until the modulo wraps, so a redraw that looks for a new
  // code soon finds one.
  std::uint64_t next_ = 1000;
};

// Lies far enough from the clock's epoch that a default time point counts as long past and
// subtracting a window of minutes stays above zero.
const SteadyTime kStart = SteadyTime{} + std::chrono::hours(1000);

// The script is used up exactly. The first refresh takes 42, and the refresh at 120 seconds draws
// 42 twice more, rejects both and settles on 7. A code is valid for 120 seconds with the end
// excluded: 119 keeps it, 120 replaces it.
TEST(PairingCode, HasLeadingZerosAndNeverRepeatsThePreviousCode) {
  ScriptedDraw draw({42, 42, 42, 7});
  Pairing pairing;
  ASSERT_TRUE(refreshPairing(pairing, kStart, 8, draw.func()));
  EXPECT_EQ(pairing.code, "00000042");
  EXPECT_EQ(draw.bounds.front(), 100000000u);
  EXPECT_EQ(pairing.expires, kStart + seconds(120));

  // Still valid: nothing changes.
  ASSERT_TRUE(refreshPairing(pairing, kStart + seconds(119), 8, draw.func()));
  EXPECT_EQ(pairing.code, "00000042");

  // Expired: redrawn until it differs from the old text.
  ASSERT_TRUE(refreshPairing(pairing, kStart + seconds(120), 8, draw.func()));
  EXPECT_EQ(pairing.code, "00000007");

  // A consumed code is kept until it is invalidated.
  pairing.consumed = true;
  // At 500 seconds the code is long expired, yet being consumed protects it from replacement. Only
  // invalidatePairing clears that mark and lets the next refresh draw again.
  ASSERT_TRUE(refreshPairing(pairing, kStart + seconds(500), 8, draw.func()));
  EXPECT_EQ(pairing.code, "00000007");
  invalidatePairing(pairing);
  EXPECT_FALSE(pairing.consumed);
  // The number of digits is an argument of each refresh, so the new code can be shorter than the
  // one it replaces.
  ASSERT_TRUE(refreshPairing(pairing, kStart + seconds(500), 6, draw.func()));
  EXPECT_EQ(pairing.code.size(), 6u);
  EXPECT_NE(pairing.code, "00000007");
}

TEST(PairingCode, ChecksCodesAndRotatesAfterFiveWrongGuesses) {
  ScriptedDraw draw({12345678});
  Pairing pairing;
  PairingGuard guard;
  ASSERT_TRUE(refreshPairing(pairing, kStart, 8, draw.func()));
  for (int i = 0; i < 4; ++i) {
    Result<void> wrong = checkCode(pairing, guard, kStart, 8, draw.func(), "12345679");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "incorrect pairing code");
  }
  EXPECT_EQ(pairing.code, "12345678");  // four wrong guesses leave it valid
  // A guess of the wrong length costs an attempt like any other, so this is the fifth. It triggers
  // the rotation, which also sets the attempt counter back to 0 for the new code.
  ASSERT_FALSE(checkCode(pairing, guard, kStart, 8, draw.func(), "1234567"));
  EXPECT_NE(pairing.code, "12345678");  // the fifth replaced it at once
  EXPECT_EQ(pairing.attempts, 0);
  EXPECT_FALSE(checkCode(pairing, guard, kStart, 8, draw.func(), "12345678"));

  const std::string code = pairing.code;
  ASSERT_TRUE(checkCode(pairing, guard, kStart, 8, draw.func(), code));
  EXPECT_TRUE(pairing.consumed);
  // The first success consumed the code, so the same text is turned away the second time, and with
  // a different error than a wrong guess.
  Result<void> again = checkCode(pairing, guard, kStart, 8, draw.func(), code);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "no valid pairing code");
}

TEST(PairingCode, ExpiredCodeIsReplacedWhenChecked) {
  ScriptedDraw draw({11111111, 22222222});
  Pairing pairing;
  PairingGuard guard;
  ASSERT_TRUE(refreshPairing(pairing, kStart, 8, draw.func()));
  // The guess matches the old code, but at 121 seconds that code is past its 120. The check itself
  // draws the replacement, without a separate refresh by the caller.
  EXPECT_FALSE(checkCode(pairing, guard, kStart + seconds(121), 8, draw.func(), "11111111"));
  EXPECT_EQ(pairing.code, "22222222");
}

TEST(PairingCode, SeventhRotationStartsEscalatingCooldowns) {
  ScriptedDraw draw({});
  Pairing pairing;
  PairingGuard guard;
  SteadyTime now = kStart;
  ASSERT_TRUE(refreshPairing(pairing, now, 8, draw.func()));
  // One call makes enough wrong guesses to use up one code, which counts as one rotation. It
  // captures now by reference and so follows the time steps below. The guess has letters and can
  // never match a code of digits.
  auto exhaust = [&] {
    for (int i = 0; i < kMaxCodeAttempts; ++i) {
      (void)checkCode(pairing, guard, now, 8, draw.func(), "not-a-code");
    }
  };
  // The six free rotations happen 0 to 50 seconds after the start, and the seventh at 60 seconds,
  // well inside the ten-minute window.
  for (int rotation = 1; rotation <= 6; ++rotation) {
    exhaust();
    EXPECT_FALSE(now < guard.cooldown_until) << rotation;
    EXPECT_TRUE(now < pairing.expires) << rotation;  // replaced at once
    now += seconds(10);
  }
  exhaust();  // the seventh within 10 minutes
  EXPECT_EQ(guard.cooldown_until, now + seconds(60));
  EXPECT_FALSE(now < pairing.expires);  // no code during the cooldown
  // One second before the end of the cooldown even the text still stored in the pairing is
  // refused, and the error names the cooldown.
  Result<void> during = checkCode(pairing, guard, now + seconds(59), 8, draw.func(), pairing.code);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().text(), "pairing cooldown active");

  now += seconds(60);
  exhaust();  // rotations are kept: the next exhausted code doubles the cooldown
  EXPECT_EQ(guard.cooldown_until, now + seconds(120));

  // Starts from a high level with six recent rotations, so the next one is the seventh. Doubling
  // 60 seconds six times would give 3840, but the expected cooldown stops at 600.
  PairingGuard capped{.cooldown_level = 6};
  capped.rotations.assign(6, now);
  Pairing other;
  ASSERT_TRUE(refreshPairing(other, now, 8, draw.func()));
  onFailedCodeExhausted(other, capped, now, 8, draw.func());
  EXPECT_EQ(capped.cooldown_until, now + seconds(600));
}

TEST(PairingCode, ComparisonNeedsEqualLengthAndBytes) {
  const SteadyTime now = kStart;
  ScriptedDraw draw({});
  // The wrong guesses include a shorter prefix, a longer text, and changes in only the first or
  // only the last digit. Each case gets a fresh pairing, so one wrong guess is counted and the
  // right code still works afterwards.
  for (const char* wrong : {"0123456", "012345678", "11234567", "01234568", ""}) {
    Pairing pairing{.code = "01234567", .expires = now + kCodeLifetime};
    PairingGuard guard;
    EXPECT_FALSE(checkCode(pairing, guard, now, 8, draw.func(), wrong)) << wrong;
    EXPECT_EQ(pairing.attempts, 1) << wrong;
    EXPECT_TRUE(checkCode(pairing, guard, now, 8, draw.func(), "01234567")) << wrong;
    EXPECT_TRUE(pairing.consumed);
  }
}

TEST(AccessGuard, FloodLimitPausesEveryone) {
  AccessGuard guard;
  SteadyTime now = kStart;
  // Each request comes from another device and is finished before the next begins, so no device's
  // own cooldown is involved. The limit counts requests across all devices.
  for (int i = 0; i < 5; ++i) {
    AccessDecision decision = guard.begin(now, "t1-device" + std::to_string(i));
    ASSERT_TRUE(decision.allowed) << i;
    guard.finish(now, "t1-device" + std::to_string(i), "canceled");
    now += seconds(1);
  }
  AccessDecision sixth = guard.begin(now, "t1-other");
  EXPECT_FALSE(sixth.allowed);
  EXPECT_EQ(sixth.refusal, "1 分钟内接入申请超过 5 次，已暂停接收 60 秒");
  // After 30.5 seconds of the 60-second pause 29.5 remain, and the text rounds this up to 30.
  AccessDecision paused = guard.begin(now + std::chrono::milliseconds(30500), "t1-other");
  EXPECT_FALSE(paused.allowed);
  EXPECT_EQ(paused.refusal, "接入申请过于频繁，已暂停接收（剩余 30 秒）");
  // The pause ends exactly at 60 seconds. By then the latest of the five counted requests is 61
  // seconds old and has left the one-minute window too.
  EXPECT_TRUE(guard.begin(now + seconds(60), "t1-other").allowed);
}

TEST(AccessGuard, DeviceCooldownGrowsWithRefusalsAndApprovalForgets) {
  AccessGuard guard;
  SteadyTime now = kStart;
  const std::string device = "t1-applicant";
  for (int denial = 1; denial <= 3; ++denial) {
    ASSERT_TRUE(guard.begin(now, device).allowed) << denial;
    guard.finish(now, device, "denied");
    EXPECT_FALSE(guard.pending);
    // The first two refusals cost 60 seconds each, and the third in a row raises the cooldown to
    // 600.
    const seconds expected = denial < 3 ? seconds(60) : seconds(600);
    EXPECT_EQ(guard.applicants[device].cooldown_until, now + expected) << denial;
    AccessDecision cooling = guard.begin(now + seconds(1), device);
    EXPECT_FALSE(cooling.allowed);
    EXPECT_EQ(cooling.refusal,
              "该设备接入申请冷却中（剩余 " + std::to_string(expected.count() - 1) + " 秒）");
    now += expected + seconds(61);  // also clears the flood window
  }
  ASSERT_TRUE(guard.begin(now, device).allowed);
  guard.finish(now, device, "");
  // The entry is gone together with its three refusals. The check uses count because the index
  // operator would create a new entry.
  EXPECT_EQ(guard.applicants.count(device), 0u);

  ASSERT_TRUE(guard.begin(now, device).allowed);
  // An unanswered request also costs the device 60 seconds, but it does not add to the row of
  // refusals that leads to the long cooldown.
  guard.finish(now, device, "approval-expired");
  EXPECT_EQ(guard.applicants[device].cooldown_until, now + seconds(60));
  EXPECT_EQ(guard.applicants[device].consecutive_denials, 0);
}

TEST(AccessGuard, ApplicantTableStaysBounded) {
  AccessGuard guard;
  SteadyTime now = kStart;
  // Each entry is one second younger than the one before, which makes t1-0 the oldest and the one
  // to be dropped when the full table needs room.
  for (std::size_t i = 0; i < kMaxApplicants; ++i) {
    guard.ensureApplicant("t1-" + std::to_string(i), now + seconds(i));
  }
  // Nobody idle long enough: the oldest entry goes.
  guard.ensureApplicant("t1-new", now + seconds(500));
  EXPECT_EQ(guard.applicants.size(), kMaxApplicants);
  EXPECT_EQ(guard.applicants.count("t1-0"), 0u);
  // Ten minutes later every idle entry without cooldown is pruned first.
  guard.applicants["t1-5"].cooldown_until = now + std::chrono::hours(5);
  // After two hours the other entries count as idle and go, while the cooldown set to five hours
  // keeps t1-5. Otherwise a device could lose its cooldown just by waiting for the pruning.
  guard.ensureApplicant("t1-newer", now + std::chrono::hours(2));
  EXPECT_EQ(guard.applicants.size(), 2u);  // t1-5 (cooling down) and t1-newer
  EXPECT_EQ(guard.applicants.count("t1-5"), 1u);
}

// A directory is required for workspace and forbidden for the other modes. It must be absolute,
// valid UTF-8, free of NUL bytes and limited in length. The NUL case passes its length of 8
// explicitly, since a plain literal would end at /srv/a and be valid.
TEST(Permission, Validates) {
  struct Case {
    Permission permission;
    bool valid;
  } cases[] = {
      {{"approval", ""}, true},
      {{"all", ""}, true},
      {{"workspace", "/srv/share"}, true},
      {{"approval", "/srv/share"}, false},
      {{"all", "/srv"}, false},
      {{"workspace", ""}, false},
      {{"workspace", "share"}, false},
      {{"workspace", std::string("/srv/a\0b", 8)}, false},
      {{"workspace", "/srv/\xff"}, false},
      {{"workspace", "/" + std::string(2048, 'a')}, false},
      {{"none", ""}, false},
  };
  for (const Case& c : cases) {
    Result<void> result = c.permission.Validate();
    EXPECT_EQ(result.has_value(), c.valid) << c.permission.mode << " " << c.permission.directory;
    if (!result) {
      EXPECT_EQ(result.error().text(), "请选择有效的接入权限或指定目录");
    }
  }
}

// What the approver reads must show characters that would otherwise hide or reorder text. Line
// feeds stay, while other control and invisible characters become a visible mark with at least
// four hex digits. Bytes that are not UTF-8 become U+FFFD instead.
TEST(ApprovalText, EscapesInvisibleAndControlCharacters) {
  EXPECT_EQ(approvalText("dir\t\x1b[31m\nnext"), "dir‹U+0009›‹U+001B›[31m\nnext");
  EXPECT_EQ(approvalText("a\r\n"), "a‹U+000D›\n");
  // U+202E reverses the display order, so without the mark txt.exe would appear as exe.txt.
  EXPECT_EQ(approvalText("rm \u202Etxt.exe\u200B"), "rm ‹U+202E›txt.exe‹U+200B›");
  EXPECT_EQ(approvalText("x\xff y"), "x\uFFFD y");
  EXPECT_EQ(approvalText("\u2028\u2029"), "‹U+2028›‹U+2029›");
  EXPECT_EQ(approvalText("中文 ok"), "中文 ok");
  EXPECT_EQ(approvalText("\U000E0001"), "‹U+E0001›");
}

TEST(ApprovalJson, OmitsEmptyMembers) {
  Approval job{.id = 3, .kind = "run", .text = "ls", .dir = "/home/a", .expires_at = 1700000060000};
  EXPECT_EQ(EncodeJson(job),
            R"({"id":3,"kind":"run","text":"ls","dir":"/home/a","expiresAt":1700000060000})");
  // Text, dir and expiresAt are written even when empty or zero, while sandbox and device appear
  // only when set, as the run approval above shows.
  Approval connect{
      .id = 4, .kind = "connect", .sandbox = "read-only", .device = {.id = "t1-x", .name = "n"}};
  EXPECT_EQ(EncodeJson(connect),
            R"({"id":4,"kind":"connect","text":"","dir":"","sandbox":"read-only","expiresAt":0,)"
            R"("device":{"id":"t1-x","name":"n"}})");
  EXPECT_EQ(EncodeJson(Permission{"approval", ""}), R"({"mode":"approval"})");
}

// An approval queue of generation 1 on a manual clock, with its change counter.
class ApprovalsTest : public ::testing::Test {
 protected:
  // The waits below name generation 1, and a wait for a generation other than the current one
  // would be canceled at once.
  ApprovalsTest() { approvals_.Advance(1); }

  // Waits (bounded) until `count` items are listed, at every announced change.
  bool WaitPending(std::size_t count) {
    auto [ctx, end] = WithTimeout(Background(), 5s);
    for (;;) {
      // The version is read before the list. A change that falls between the look and the wait
      // then makes WaitChange return immediately instead of being missed. Getting the same version
      // back means the five seconds ran out.
      const std::uint64_t seen = changes_.Version();
      if (approvals_.Pending().size() == count) break;
      if (changes_.WaitChange(ctx, seen) == seen) break;
    }
    end();
    return approvals_.Pending().size() == count;
  }

  static Approval Item(std::string text) { return Approval{.kind = "run", .text = std::move(text)}; }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Changes changes_;
  // Declared last because it is built from the clock and the change counter, and so it is also
  // destroyed before them.
  Approvals approvals_{clock_, &changes_};
};

TEST_F(ApprovalsTest, DecideOnceAndExpireByTheClock) {
  const std::uint64_t before = changes_.Version();
  std::thread waiter([&] {
    protocol::Result result = approvals_.Wait(Background(), 1, 2s, Item("a"));
    EXPECT_EQ(result.reason, "approval-expired");
    EXPECT_EQ(result.error, "等待受控端批准超时，任务未执行");
  });
  ASSERT_TRUE(WaitPending(1));
  EXPECT_GT(changes_.Version(), before);
  const Approval approval = approvals_.Pending().front();
  EXPECT_EQ(approval.id, 1u);
  EXPECT_EQ(approval.expires_at, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     (clock_->now() + 2s).time_since_epoch())
                                     .count());
  clock_->advance(3s);  // the deadline passed even though the wait has not woken yet
  // Decide compares the deadline with the clock itself, so a late yes is refused whether or not
  // the waiting thread has noticed the expiry.
  EXPECT_EQ(approvals_.Decide(approval.id, true).error().text(), "这项请求已结束");
  waiter.join();
  EXPECT_FALSE(approvals_.Decide(999, true));

  std::thread approved([&] {
    protocol::Result result = approvals_.Wait(Background(), 1, 5s, Item("b"));
    EXPECT_EQ(result.code, 0u);
    EXPECT_EQ(result.reason, "");
  });
  ASSERT_TRUE(WaitPending(1));
  const std::uint64_t id = approvals_.Pending().front().id;
  EXPECT_TRUE(approvals_.Decide(id, true));
  // The first answer settles the request at once, even if the waiting thread has not returned yet.
  EXPECT_FALSE(approvals_.Decide(id, false));  // a second answer fails
  approved.join();
  EXPECT_TRUE(approvals_.Pending().empty());
}

TEST_F(ApprovalsTest, ANewGenerationCancelsEveryWait) {
  std::vector<std::thread> waiters;
  std::atomic<int> canceled{0};
  // The manual clock stands still here, so the 30 seconds never pass and only the new generation
  // can end these waits.
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      protocol::Result result = approvals_.Wait(Background(), 1, 30s, Item("x"));
      if (result.reason == "canceled" && result.code == 130) canceled.fetch_add(1);
    });
  }
  ASSERT_TRUE(WaitPending(3));
  const std::uint64_t first = approvals_.Pending().front().id;
  approvals_.Advance(2);
  EXPECT_TRUE(approvals_.Pending().empty());
  EXPECT_FALSE(approvals_.Decide(first, true));
  // Ids are handed out one after another, so first + 1 belongs to another of the three canceled
  // waits.
  EXPECT_FALSE(approvals_.Decide(first + 1, true));
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(canceled.load(), 3);
  // A wait for an older generation is canceled at once.
  EXPECT_EQ(approvals_.Wait(Background(), 1, 30s, Item("late")).reason, "canceled");
}

// Many approvals answered while their waits are cancelled: each wait ends exactly once with
// one of the three results, and nothing is left in the list.
TEST_F(ApprovalsTest, DecidedWhileCanceled) {
  constexpr int kWaits = 16;
  std::vector<CancelFunc> cancels;
  std::vector<Context> contexts;
  for (int i = 0; i < kWaits; ++i) {
    auto [ctx, cancel] = WithCancel(Background());
    contexts.push_back(ctx);
    cancels.push_back(cancel);
  }
  std::atomic<int> finished{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaits; ++i) {
    // The index is copied because the loop changes it, while the rest is shared by reference.
    // Contexts is complete before the first thread starts and is not resized afterwards.
    waiters.emplace_back([&, i] {
      protocol::Result result = approvals_.Wait(contexts[i], 1, 30s, Item("x"));
      EXPECT_TRUE(result.code == 0 || result.reason == "denied" || result.reason == "canceled")
          << result.code << result.reason;
      finished.fetch_add(1);
    });
  }
  ASSERT_TRUE(WaitPending(kWaits));
  // The waits join the queue in whatever order their threads run, so approvals[i] need not belong
  // to contexts[i]. Each wait still gets exactly one answer and one cancel, in no fixed order.
  const std::vector<Approval> approvals = approvals_.Pending();
  std::vector<std::thread> actors;
  for (int i = 0; i < kWaits; ++i) {
    // Even positions are approved and odd ones denied. The outcome of Decide is ignored because
    // the cancel may have ended the wait first.
    actors.emplace_back([&, i] { (void)approvals_.Decide(approvals[i].id, i % 2 == 0); });
    actors.emplace_back([&, i] { cancels[i](); });
  }
  for (auto& actor : actors) actor.join();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(finished.load(), kWaits);
  EXPECT_TRUE(approvals_.Pending().empty());
}

}  // namespace
}  // namespace tovix::host
