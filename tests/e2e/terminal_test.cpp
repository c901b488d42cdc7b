// Interactive terminals on the partner through the terminal model: a real shell that is
// typed into, resized and interrupted; refusal in workspace mode; approval with a resize
// during the wait; the partner's disappearance; and the records on both sides.
#include <gtest/gtest.h>
#include <signal.h>

#include "controller/pty_client.h"
#include "controller/terminal.h"
#include "e2e/manager_link_fixture.h"

namespace tovix::e2e::testing {
namespace {

// Puts the terminal model on top of the manager fixture. Tests type or start commands through
// terminal_ and wait for the transcript to show the effect, since output arrives in the
// background.
class TerminalTest : public ManagerLinkFixture {
 protected:
  void SetUp() override {
    ManagerLinkFixture::SetUp();
    ::setenv("SHELL", "/bin/bash", 1);
    terminal_ = std::make_unique<controller::Terminal>(manager_.get());
  }
  void TearDown() override {
    // The terminal holds a plain pointer to the manager, so it has to go first.
    terminal_.reset();
    ManagerLinkFixture::TearDown();
  }

  // Asked for anew at each use, since the ID belongs to one session and a Reconnect replaces it.
  std::uint64_t SessionID() { return manager_->Snapshot().session_id; }
  controller::TerminalSnapshot Now() { return terminal_->Snapshot(0).first; }
  // Waits on the terminal's change signal until `predicate` holds of its state.
  template <typename Predicate>
  bool Until(Predicate predicate, std::chrono::milliseconds limit = 10000ms) {
    auto [ctx, cancel] = WithTimeout(Background(), limit);
    for (;;) {
      // The version goes with the state just tested, so a change between this call and WaitChange
      // ends the wait at once instead of being missed. The predicate is tried before the deadline
      // is checked, which gives one last look after time has run out.
      auto [state, version] = terminal_->Snapshot(0);
      if (predicate(state)) return true;
      if (ctx.is_done()) return false;
      terminal_->WaitChange(ctx, version);
    }
  }
  // Searches the whole transcript, earlier commands included, so a needle must be text that has
  // not been shown before.
  bool TextHas(const std::string& needle, std::chrono::milliseconds limit = 10000ms) {
    return Until([&](const controller::TerminalSnapshot& s) {
      return s.text.find(needle) != std::string::npos;
    }, limit);
  }
  // A failed assertion leaves this helper but not the test that called it.
  void Type(const std::string& text) {
    Result<void> typed = terminal_->WritePTY(SessionID(), text);
    ASSERT_TRUE(typed) << typed.error().text();
  }

  std::unique_ptr<controller::Terminal> terminal_;
};

// Takes one shell from opening to exit code. The commands compute their output, so that the echo
// of the typed line cannot pass for the result.
TEST_F(TerminalTest, InteractiveShellTypesResizesInterruptsAndExitsWithItsCode) {
  ASSERT_TRUE(Reconnect());
  ASSERT_TRUE(manager_->Snapshot().pty);
  Result<void> opened = terminal_->OpenPTY(Background(), SessionID(), "", 80, 24);
  ASSERT_TRUE(opened) << opened.error().text();
  controller::TerminalSnapshot state = Now();
  EXPECT_TRUE(state.pty_active);
  EXPECT_FALSE(state.pty_waiting);
  EXPECT_EQ(state.status, controller::kTerminalPTYOpen);
  EXPECT_EQ(terminal_->OpenPTY(Background(), SessionID(), "", 80, 24).error().text(),
            "交互式终端已打开");

  // The echoed input still reads $((6*7)); "hello-42" can only come from the shell having run it.
  Type("echo hello-$((6*7))\r");
  ASSERT_TRUE(TextHas("hello-42"));
  ASSERT_TRUE(terminal_->ResizePTY(SessionID(), 100, 30));
  Type("stty size\r");
  // The call takes columns before rows, while stty prints rows first.
  ASSERT_TRUE(TextHas("30 100"));
  // Line mode types into the open terminal.
  ASSERT_TRUE(terminal_->Start(Background(), SessionID(), "sleep 30; echo not-$((2+3))-interrupted", ""));
  // The echoed command shows that the line has reached the terminal, so the interrupt does not
  // overtake it.
  ASSERT_TRUE(TextHas("sleep 30"));
  terminal_->Cancel();  // Ctrl+C
  Type("echo after-$((1+1))\r");
  // The interrupt must stop the command and leave the shell itself usable.
  ASSERT_TRUE(TextHas("after-2"));
  Type("exit 3\r");
  ASSERT_TRUE(TextHas("[交互终端已结束 · 退出码 3]"));
  state = Now();
  EXPECT_FALSE(state.busy);
  EXPECT_FALSE(state.pty_active);
  // The typed line holds $((2+3)), so a 5 here would mean that the rest of the line ran after the
  // interrupt.
  EXPECT_EQ(state.text.find("not-5-interrupted"), std::string::npos);

  // Both archives hold the session's output.
  for (const Device* device : {&host_device_, &controller_device_}) {
    std::vector<StoredRecord> records;
    ASSERT_TRUE(WaitFor(device->log, [&] {
      records = device->Finished();
      return records.size() == 1;
    }));
    EXPECT_EQ(records[0].meta.job.kind, "pty");
    EXPECT_NE(records[0].stdout_log.find("hello-42"), std::string::npos) << device->dir;
    EXPECT_NE(records[0].stdout_log.find("30 100"), std::string::npos) << device->dir;
    EXPECT_EQ(records[0].outcome->exit_code, 3u) << device->dir;
  }
}

TEST_F(TerminalTest, LineJobsShowStreamMarkersAndEndLabels) {
  ASSERT_TRUE(Reconnect());
  auto [first, version] = terminal_->Snapshot(0);
  // Asking with the current version yields an empty snapshot and the same version, which tells a
  // poller that nothing has changed.
  auto [unchanged, same] = terminal_->Snapshot(version);
  EXPECT_EQ(same, version);
  EXPECT_EQ(unchanged, controller::TerminalSnapshot{});

  // The pauses keep the two streams apart, so that their pieces arrive in a known order and the
  // markers can be compared exactly.
  ASSERT_TRUE(terminal_->Start(Background(), SessionID(),
                               "echo out1; sleep 0.3; echo err1 >&2; sleep 0.3; echo out2; exit 3",
                               "   "));
  EXPECT_EQ(terminal_->Start(Background(), SessionID(), "true", "").error().text(),
            "请等待当前命令结束");
  ASSERT_TRUE(Until([](const controller::TerminalSnapshot& s) { return !s.busy; }));
  std::string text = Now().text;
  EXPECT_NE(text.find("$ echo out1"), std::string::npos) << text;
  // A marker appears where the stream changes: none before out1, one for err1 and one on the
  // return to stdout.
  EXPECT_NE(text.find("out1\n\n[标准错误]\nerr1\n\n[标准输出]\nout2\n\n[退出码 3]\n"),
            std::string::npos)
      << text;
  std::vector<StoredRecord> records = controller_device_.Finished();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].meta.job.dir, "") << "a blank directory is sent empty";

  // The same session keeps the transcript; a cancelled job whose result is unknown says so.
  ASSERT_TRUE(terminal_->Start(Background(), SessionID(), "echo begun; sleep 30", ""));
  // The newline matters: the echoed command contains "begun;", so just the job's own output
  // matches.
  ASSERT_TRUE(TextHas("begun\n"));
  terminal_->Cancel();
  EXPECT_EQ(Now().status, controller::kTerminalCanceling);
  ASSERT_TRUE(Until([](const controller::TerminalSnapshot& s) { return !s.busy; }));
  text = Now().text;
  EXPECT_NE(text.find("[已请求取消，结果未知]"), std::string::npos) << text;
  EXPECT_NE(text.find("out1"), std::string::npos) << "the transcript was reset";
  // An ID that is not the current session's must be refused, or a command could reach a device the
  // user did not mean.
  EXPECT_EQ(terminal_->Start(Background(), SessionID() + 1, "true", "").error().text(),
            "连接已变化，请确认目标设备后再运行");
}

// Tries the refusal twice: in the terminal model, which turns it down locally, and on the session
// directly, where the host has to answer.
TEST_F(TerminalTest, WorkspaceModeRefusesTheTerminalWithOneExitResult) {
  const std::filesystem::path shared = root_ / "shared";
  std::filesystem::create_directories(shared);
  Result<workspace::Scope> scope = workspace::Open(shared.string(), {});
  ASSERT_TRUE(scope) << scope.error().text();
  SetHostMode(host::kModeWorkspace, shared.string(),
              std::make_shared<workspace::Scope>(std::move(*scope)));
  std::shared_ptr<controller::Session> session = Reconnect();
  ASSERT_TRUE(session);
  // The model refuses by itself; the host refuses too when asked all the same.
  EXPECT_EQ(terminal_->OpenPTY(Background(), SessionID(), "", 80, 24).error().text(),
            "伙伴只允许指定目录内的文件操作");
  std::mutex mu;
  std::vector<protocol::Result> exits;
  // Closed by the exit callback to wake the test. The callback refers to these locals, so they are
  // declared before the client and outlive it.
  Signal ended;
  controller::PTYCallbacks callbacks;
  callbacks.exit = [&](const protocol::Result& result) {
    std::lock_guard<std::mutex> lock(mu);
    exits.push_back(result);
    ended.close();
  };
  Result<std::shared_ptr<controller::PTYClient>> client =
      session->OpenPTY(Background(), "", 80, 24, callbacks);
  // Opening succeeds even though the mode forbids it; the refusal arrives as the exit result.
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE(ended.wait_for(10s));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].code, 77u);
  EXPECT_EQ(exits[0].reason, "restricted");
  EXPECT_EQ(exits[0].error, "受控端只允许指定目录中的文件操作，不能打开交互式终端");
  std::vector<StoredRecord> records = host_device_.Finished();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].meta.job.kind, "pty");
  EXPECT_EQ(records[0].outcome->reason, "restricted");
}

// The terminal counts as open while the host's user is still deciding. Input is refused during
// that time, but a new size is accepted and kept for the shell to come.
TEST_F(TerminalTest, ApprovalModeWaitsAndAResizeDuringTheWaitAppliesAtStart) {
  SetHostMode(host::kModeApproval);
  ASSERT_TRUE(Reconnect());
  ASSERT_TRUE(terminal_->OpenPTY(Background(), SessionID(), "", 80, 24));
  controller::TerminalSnapshot state = Now();
  EXPECT_TRUE(state.pty_waiting);
  EXPECT_EQ(state.status, controller::kTerminalPTYWaiting);
  EXPECT_EQ(terminal_->WritePTY(SessionID(), "x").error().text(), "请等待伙伴批准交互式终端");
  ASSERT_TRUE(WaitFor(*host_, [&] { return host_->Snapshot().approval.has_value(); }));
  const host::Approval approval = *host_->Snapshot().approval;
  EXPECT_EQ(approval.kind, "pty");
  EXPECT_EQ(approval.text, "打开交互式终端会话");
  // Zero columns fall back to 80 and 2000 rows are capped at 500, which is what stty reports once
  // the shell runs.
  ASSERT_TRUE(terminal_->ResizePTY(SessionID(), 0, 2000));  // normalised to 80 x 500
  ASSERT_TRUE(host_->Decide(approval.id, true));
  ASSERT_TRUE(Until([](const controller::TerminalSnapshot& s) { return !s.pty_waiting; }));
  EXPECT_EQ(Now().status, controller::kTerminalPTYOpen);
  Type("stty size\r");
  ASSERT_TRUE(TextHas("500 80"));
  terminal_->ClosePTY();
  ASSERT_TRUE(Until([](const controller::TerminalSnapshot& s) { return !s.busy; }));
  std::vector<StoredRecord> records;
  ASSERT_TRUE(WaitFor(host_device_.log, [&] {
    records = host_device_.Finished();
    return records.size() == 1;
  }));
  EXPECT_TRUE(records[0].outcome->approved);
}

// Learns the shell's process ID from the shell itself, cuts the link, and watches that process.
// This works because the host runs on the same machine as the test.
TEST_F(TerminalTest, PartnerDisappearingEndsTheShellAndLeavesNoProcess) {
  ASSERT_TRUE(Reconnect());
  ASSERT_TRUE(terminal_->OpenPTY(Background(), SessionID(), "", 80, 24));
  Type("echo shell-pid=$$=\r");
  std::string text;
  std::size_t at = std::string::npos;
  // The echo of the typed line comes first and reads "shell-pid=$$=". Requiring a digit after the
  // equals sign skips it and finds the line the shell printed.
  ASSERT_TRUE(Eventually([&] {
    text = Now().text;
    for (std::size_t i = text.find("shell-pid="); i != std::string::npos;
         i = text.find("shell-pid=", i + 1)) {
      const std::size_t digits = i + std::string("shell-pid=").size();
      if (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
        at = digits;
        return true;
      }
    }
    return false;
  }));
  // The conversion stops at the closing equals sign: "4711=" gives 4711.
  const pid_t pid = static_cast<pid_t>(std::stol(text.substr(at)));
  // Zero and negative values would make kill address whole groups of processes.
  ASSERT_GT(pid, 1);
  // Signal 0 sends nothing and just tests that the process exists; this shows that the ID was read
  // correctly before the cut.
  ASSERT_EQ(::kill(pid, 0), 0);
  latest_->link->Cut();
  ASSERT_TRUE(TextHas("[交互终端已结束"));
  // A process that has exited but has not been reaped still answers signal 0, so this also
  // requires the host to have collected it.
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; })) << "the shell survived";
  ASSERT_TRUE(WaitFor(host_device_.log, [&] { return host_device_.Finished().size() == 1; }));
}

}  // namespace
}  // namespace tovix::e2e::testing
