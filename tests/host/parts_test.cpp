// The host's parts alone: what the shown state, the guest registry and the permission do
// with configuration generations, and that the registry and the shown state stay
// consistent with each other under concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "host/changes.h"
#include "host/guests.h"
#include "host/policy.h"
#include "host/presence.h"

namespace tovix::host {
namespace {

using namespace std::chrono_literals;

// The two parts share one manual clock and one change counter. A test can therefore move time by
// hand and read a single version to learn whether either part has changed anything.
class PartsTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so clock_ and changes_ must stay above
  // presence_ and guests_, whose initialisers use them.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Changes changes_;
  Presence presence_{clock_, &changes_};
  Guests guests_{"self-id", clock_, &changes_};

  // What the host does for a new generation: the registry first, then the shown state.
  void Advance(std::uint64_t generation, std::string_view phase) {
    guests_.Advance(generation);
    presence_.Advance(generation, phase);
  }
  // The registry builds the status from its own guest and the shown state passed in, so one
  // snapshot covers both parts: phase, code and addresses as well as the guest's device.
  Status Snapshot() { return guests_.Snapshot(presence_); }
};

TEST_F(PartsTest, CallsOfAnOlderGenerationChangeNothing) {
  Advance(1, kPhaseStarting);
  // Gives generation 1 an address, so that there is something for the advance to generation 2 to
  // drop.
  presence_.LanReady(1, "192.0.2.1:7000");
  Advance(2, kPhaseAvailable);
  const Status before = Snapshot();
  ASSERT_EQ(before.phase, kPhaseAvailable);
  ASSERT_FALSE(before.code.empty());
  EXPECT_TRUE(before.address.empty()) << "the older generation's address was dropped";

  // The calls are kept as closures and run one at a time in the loop below. The last two also
  // check their own refusal, because they return a result that the loop could not see.
  const std::vector<std::pair<std::string, std::function<void()>>> stale = {
      {"Update", [&] { presence_.Update(1, kPhaseStarting, "old", "relay-busy"); }},
      {"RelayReady", [&] { presence_.RelayReady(1, "wss://old.example"); }},
      {"RelayLost", [&] { presence_.RelayLost(1); }},
      {"LanReady", [&] { presence_.LanReady(1, "192.0.2.1:7000"); }},
      {"LanLost", [&] { presence_.LanLost(1, "old"); }},
      {"Connected", [&] { presence_.Connected(1); }},
      {"SessionEnded", [&] { presence_.SessionEnded(1, true); }},
      {"Guests::SessionEnded", [&] { guests_.SessionEnded(1, true, presence_); }},
      {"Admit", [&] { EXPECT_EQ(guests_.Admit(Context(), 1, {}, presence_), nullptr); }},
      {"BeginAccess", [&] { EXPECT_FALSE(guests_.BeginAccess(1, "applicant").allowed); }},
  };
  for (const auto& [name, call] : stale) {
    // Read anew for each call, with the snapshot inside the measured span: neither the stale call
    // nor the snapshot after it may move the version. The manual clock stands still here, so an
    // expiring code cannot move it either.
    const std::uint64_t version = changes_.Version();
    call();
    const Status after = Snapshot();
    EXPECT_EQ(changes_.Version(), version) << name;
    EXPECT_EQ(after.phase, before.phase) << name;
    EXPECT_EQ(after.detail, before.detail) << name;
    EXPECT_EQ(after.code, before.code) << name;
    EXPECT_EQ(after.relay, before.relay) << name;
    EXPECT_EQ(after.address, before.address) << name;
  }
  // The order matters: the attempt under generation 1 must fail without using the code up, because
  // the next line takes the same code under generation 2.
  EXPECT_FALSE(presence_.Verify(Context(), 1, before.code)) << "a code of the newer generation";
  EXPECT_TRUE(presence_.Verify(Context(), 2, before.code));
}

TEST_F(PartsTest, TheCodeIsTakenOnceAndOnlyWhileAvailable) {
  Advance(1, kPhaseStarting);
  // While the phase is still "starting" there is no code to take, so the attempt fails.
  EXPECT_FALSE(presence_.Verify(Context(), 1, "00000000"));
  // A ready relay is what moves generation 1 from "starting" to "available" and brings up a code.
  presence_.RelayReady(1, "wss://relay.example");
  const Status shown = Snapshot();
  ASSERT_EQ(shown.phase, kPhaseAvailable);
  EXPECT_EQ(shown.relay, "wss://relay.example");
  ASSERT_EQ(shown.code.size(), static_cast<std::size_t>(kDefaultCodeLen));

  // The context is cancelled before Verify sees it. The right code must then be refused but not
  // used up, since the next check takes it successfully.
  auto [ended, end] = WithCancel(Background());
  end();
  EXPECT_FALSE(presence_.Verify(ended, 1, shown.code)) << "the session already ended";
  ASSERT_TRUE(presence_.Verify(Context(), 1, shown.code));
  EXPECT_FALSE(presence_.Verify(Context(), 1, shown.code)) << "used once";
  EXPECT_TRUE(Snapshot().code.empty());

  // The code's lifetime passes: the next snapshot shows a new one and moves the version.
  presence_.SessionEnded(1, false);
  const Status fresh = Snapshot();
  ASSERT_FALSE(fresh.code.empty());
  // Read after the snapshot that showed the fresh code, so the increase checked below comes from
  // the expiry. Advancing by exactly kCodeLifetime is enough: at that point the code has already
  // been replaced.
  const std::uint64_t version = changes_.Version();
  clock_->advance(kCodeLifetime);
  const Status later = Snapshot();
  EXPECT_NE(later.code, fresh.code);
  EXPECT_GT(changes_.Version(), version);
}

TEST_F(PartsTest, OneLiveGuestPerGenerationShownConnected) {
  Advance(1, kPhaseAvailable);
  // The guest's liveness hangs on this context, which lets the test end the session separately
  // from calling End.
  auto [session, end_session] = WithCancel(Background());
  std::shared_ptr<GuestSession> guest =
      guests_.Admit(session, 1, {.id = "guest-id", .name = "客人"}, presence_);
  ASSERT_NE(guest, nullptr);
  Status status = Snapshot();
  EXPECT_EQ(status.phase, kPhaseConnected);
  EXPECT_TRUE(status.code.empty());
  EXPECT_EQ(status.device.id, "guest-id");
  EXPECT_TRUE(guests_.Live());

  EXPECT_EQ(guests_.Admit(Context(), 1, {}, presence_), nullptr) << "a second live guest";
  EXPECT_FALSE(guests_.BeginAccess(1, "applicant").allowed) << "somebody is in";
  guests_.SessionEnded(1, true, presence_);
  EXPECT_EQ(Snapshot().phase, kPhaseConnected) << "the live guest's session did not end";

  // A guest whose session ended no longer counts, even before End.
  end_session();
  EXPECT_FALSE(guests_.Live());
  EXPECT_TRUE(Snapshot().device.id.empty());
  // Cancelling already hid the device, but the phase is checked only after End and SessionEnded.
  // Together they bring back "available" with a code and the detail text.
  guests_.End(guest);
  guests_.SessionEnded(1, true, presence_);
  status = Snapshot();
  EXPECT_EQ(status.phase, kPhaseAvailable);
  EXPECT_EQ(status.detail, "会话已结束");
  EXPECT_FALSE(status.code.empty());

  // A new generation drops a live guest; the older generation admits nobody.
  ASSERT_NE(guests_.Admit(Context(), 1, {}, presence_), nullptr);
  // This guest's context is not cancelled and End is not called for it, so it is the advance that
  // has to drop it.
  Advance(2, kPhaseStarting);
  EXPECT_FALSE(guests_.Live());
  EXPECT_EQ(Snapshot().phase, kPhaseStarting);
  EXPECT_EQ(guests_.Admit(Context(), 1, {}, presence_), nullptr);
  EXPECT_NE(guests_.Admit(Context(), 2, {}, presence_), nullptr);
}

TEST_F(PartsTest, AGuestIdentifiesItselfOnceAndNeverAsThisDevice) {
  Advance(1, kPhaseAvailable);
  // Admitted with an empty device, which leaves the identity open for Identify to fill in.
  std::shared_ptr<GuestSession> guest = guests_.Admit(Context(), 1, {}, presence_);
  ASSERT_NE(guest, nullptr);
  // The registry was built with "self-id", so that identity is refused. The refusal does not spend
  // the guest's one chance: the next Identify succeeds.
  EXPECT_FALSE(guests_.Identify(guest, "self-id", "me"));
  const std::uint64_t version = changes_.Version();
  EXPECT_TRUE(guests_.Identify(guest, "guest-id", "客人"));
  EXPECT_GT(changes_.Version(), version);
  EXPECT_EQ(Snapshot().device.name, "客人");
  EXPECT_FALSE(guests_.Identify(guest, "other-id", "other"));

  guests_.End(guest);
  std::shared_ptr<GuestSession> next = guests_.Admit(Context(), 1, {}, presence_);
  ASSERT_NE(next, nullptr);
  // The old handle is still held here while another guest is in. Identify must go by the current
  // guest, or an ended session could put its name on the next one.
  EXPECT_FALSE(guests_.Identify(guest, "guest-id", "客人")) << "an ended guest";
}

TEST_F(PartsTest, OneAccessRequestAtATimeAndTheCodeReturnsOnlyAfterIt) {
  Advance(1, kPhaseAvailable);
  ASSERT_TRUE(guests_.BeginAccess(1, "applicant").allowed);
  EXPECT_FALSE(guests_.BeginAccess(1, "other").allowed) << "one pending at a time";
  // Sets the waiting phase by hand, so that the SessionEnded after it has a phase it could wrongly
  // reset.
  presence_.Update(1, kPhaseAwaitingConnection, "", "");
  guests_.SessionEnded(1, false, presence_);
  EXPECT_EQ(Snapshot().phase, kPhaseAwaitingConnection) << "the request is still pending";

  // FinishAccess frees the pending slot and the SessionEnded after it changes the phase. The same
  // SessionEnded had no effect while the slot was taken.
  guests_.FinishAccess("applicant", protocol::kReasonCanceled);
  guests_.SessionEnded(1, false, presence_);
  EXPECT_EQ(Snapshot().phase, kPhaseAvailable);
  EXPECT_TRUE(guests_.BeginAccess(1, "other").allowed);
}

TEST(PolicyTest, WorkOfAnOlderGenerationIsNotCurrentAndTheScopeIsLetGo) {
  Policy policy;
  EXPECT_EQ(policy.Current().mode, kModeApproval);
  policy.Advance(3);
  policy.Set(Permission{.mode = std::string(kModeAll)}, nullptr);
  const JobPolicy current = policy.For(3);
  EXPECT_TRUE(current.current);
  EXPECT_EQ(current.mode, kModeAll);
  policy.Advance(4);
  // No new Set follows the second Advance: the permission carries over to generation 4, while work
  // of generation 3 stops being current.
  EXPECT_FALSE(policy.For(3).current);
  EXPECT_TRUE(policy.For(4).current);
  policy.ReleaseScope();
  EXPECT_EQ(policy.For(4).scope, nullptr);
  EXPECT_EQ(policy.Current().mode, kModeAll) << "the permission itself stays";
}

// Admissions, ends and identifications race with snapshots and new generations (made as
// the host makes them: every part told before anybody works under the new one). A
// snapshot never shows a guest's identity outside the phase "connected".
TEST_F(PartsTest, SnapshotsStayConsistentUnderConcurrentUse) {
  std::mutex host_mu;  // the host's own lock: a generation starts in every part under it
  // Stored only after every part has advanced, so a session thread may lag behind the parts but
  // never runs ahead of them.
  std::atomic<std::uint64_t> published{1};
  Advance(1, kPhaseAvailable);
  std::atomic<bool> stop{false};
  std::atomic<int> admitted{0};

  std::vector<std::thread> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.emplace_back([&, i] {
      while (!stop.load()) {
        // Read once per round. If a newer generation starts midway, the remaining calls carry the
        // old number and must change nothing.
        const std::uint64_t generation = published.load();
        auto [ctx, end] = WithCancel(Background());
        std::shared_ptr<GuestSession> guest = guests_.Admit(
            ctx, generation, {.id = "guest-" + std::to_string(i), .name = "g"}, presence_);
        if (guest) {
          admitted.fetch_add(1);
          (void)guests_.Identify(guest, "proved-" + std::to_string(i), "p");
          // Cancelling before End leaves a moment in which the guest is registered but no longer
          // live, one of the states a snapshot may meet.
          end();
          guests_.End(guest);
        }
        guests_.SessionEnded(generation, guest != nullptr, presence_);
      }
    });
  }
  std::thread generations([&] {
    for (std::uint64_t generation = 2; !stop.load(); ++generation) {
      {
        // Without this lock a snapshot could fall between the two advances and see the registry in
        // the new generation but the shown state in the old one. The session threads do not take
        // it, so their calls still race with both.
        std::lock_guard<std::mutex> lock(host_mu);
        Advance(generation, generation % 2 == 0 ? kPhaseAvailable : kPhaseStarting);
      }
      published.store(generation);
      std::this_thread::yield();
    }
  });

  int checked = 0;
  // Runs for at least 3000 snapshots and 10 admissions. The break past 200000 ends a run with too
  // few admissions, which then fails on the final count instead of looping on.
  for (; checked < 3000 || admitted.load() < 10; ++checked) {
    Status status;
    {
      std::lock_guard<std::mutex> lock(host_mu);
      status = Snapshot();
    }
    // Only this direction is checked. "Connected" with an empty id is allowed, since a session can
    // end before the phase follows.
    if (!status.device.id.empty()) {
      ASSERT_EQ(status.phase, kPhaseConnected) << status.device.id;
    }
    if (checked > 200000) break;
  }
  stop.store(true);
  generations.join();
  for (std::thread& session : sessions) session.join();
  EXPECT_GE(admitted.load(), 10);
}

}  // namespace
}  // namespace tovix::host
