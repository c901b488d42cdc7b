/*
 * Runs terminal sessions from Runner::StartPTY against a real bash and checks what the shell
 * prints, how it ends and which processes remain. The fixture fixes SHELL and HOME before a
 * session starts and restores them afterwards. Test input goes in through Type on the test thread,
 * while OutputCollector drains the session on a second thread and wakes the waiting assertions.
 * The collector borrows the session, so it is declared after it, and the session has to reach its
 * end before the collector can be destroyed.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

#include "children.h"
#include "winjob/runner.h"

namespace tovix::winjob {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects a session's output on a thread and lets the test wait, with a bound, for text.
class OutputCollector {
 public:
  // The thread starts inside the constructor and uses the other members at once, so reader_ has to
  // stay the last member declared.
  explicit OutputCollector(protocol::PTYSession& session)
      : reader_([this, &session] {
          std::uint8_t buffer[4096];
          for (;;) {
            // Read runs without the lock, so waiting tests can look at the text while the shell is
            // silent. A failed Read counts as the end of output.
            tovix::Result<std::size_t> n = session.Read(buffer);
            std::lock_guard lock(mu_);
            if (!n) {
              ended_ = true;
              changed_.notify_all();
              return;
            }
            text_.append(reinterpret_cast<const char*>(buffer), *n);
            changed_.notify_all();
          }
        }) {}
  // The join returns once Read has failed, so the shell must have exited or the session must be
  // closed by then.
  ~OutputCollector() { reader_.join(); }

  // True once `needle` appeared in the output after position `from`.
  bool WaitFor(const std::string& needle, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    // The end of output also stops the wait, so a shell that dies early does not cost 20 seconds.
    // Text is then searched again, because waking up does not mean it was found.
    return changed_.wait_for(lock, 20s, [&] {
      return text_.find(needle, from) != std::string::npos || ended_;
    }) && text_.find(needle, from) != std::string::npos;
  }
  bool WaitForEnd() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return ended_; });
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return text_.size();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  std::thread reader_;
};

// True once the process `pid` has ended (or is gone), waiting at most `timeout_ms`.
bool EndsWithin(pid_t pid, int timeout_ms) {
  // A pidfd becomes readable when its process ends, and it works for grandchildren too, which
  // waitpid cannot wait for. ESRCH means the process is already gone.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  struct pollfd fd = {pidfd, POLLIN, 0};
  int ready = ::poll(&fd, 1, timeout_ms);
  ::close(pidfd);
  return ready == 1;
}

void Type(protocol::PTYSession& session, std::string_view text) {
  tovix::Result<std::size_t> n = session.Write(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // A failed ASSERT leaves just this helper; the calling test runs on and fails later at its own
  // waits.
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, text.size());
}

class PTYTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_shell_ = std::getenv("SHELL") ? std::getenv("SHELL") : "";
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    // mkdtemp overwrites the X characters in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "tovix-pty-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // A quiet, predictable shell: no user profile.
    ::setenv("SHELL", "/bin/bash", 1);
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("SHELL", saved_shell_.c_str(), 1);
    ::setenv("HOME", saved_home_.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::unique_ptr<protocol::PTYSession> Start(std::uint16_t cols, std::uint16_t rows) {
    protocol::PTYRequest request;
    request.dir = dir_.string();
    request.cols = cols;
    request.rows = rows;
    tovix::Result<std::unique_ptr<protocol::PTYSession>> session =
        Runner().StartPTY(Background(), request);
    // Not an ASSERT, since this method returns a value; callers check for null.
    EXPECT_TRUE(session) << session.error().text();
    return session ? std::move(*session) : nullptr;
  }

  fs::path dir_;
  std::string saved_shell_, saved_home_;
};

TEST_F(PTYTest, RunsAnInteractiveShellAndResizes) {
  // Zero columns and rows ask for the default size, which stty reports as 24 rows and 80 columns.
  auto session = Start(0, 0);
  ASSERT_NE(session, nullptr);
  OutputCollector output(*session);
  // The echoed input shows the expression, only the shell's answer shows the product.
  Type(*session, "echo size=$(stty size) term=$TERM dir=$PWD x=$((6*7))\n");
  EXPECT_TRUE(output.WaitFor("size=24 80 term=xterm-256color dir=" + fs::canonical(dir_).string() +
                             " x=42"))
      << output.text();

  // Sizes are clamped: 5 columns become 10 and 1000 rows become 500, so stty prints "500 10".
  ASSERT_TRUE(session->Resize(5, 1000));
  // Taken before typing, so earlier output cannot satisfy the next wait.
  std::size_t mark = output.size();
  Type(*session, "echo now=$(stty size)\n");
  EXPECT_TRUE(output.WaitFor("now=500 10", mark)) << output.text();

  Type(*session, "exit 7\n");
  EXPECT_TRUE(output.WaitForEnd());
  EXPECT_EQ(session->Wait().code, 7u);
  // The exit code is kept, so a second Wait gives the same answer.
  EXPECT_EQ(session->Wait().code, 7u);
  EXPECT_TRUE(session->Close());
}

TEST_F(PTYTest, CloseEndsTheShellAndEverythingItStartedAndIsIdempotent) {
  auto session = Start(100, 30);
  ASSERT_NE(session, nullptr);
  OutputCollector output(*session);
  // The split quotes keep the echoed input from containing "child=", so a match comes from the
  // shell's answer. Ignored signals are inherited, so HUP and TERM end neither the shell nor its
  // sleeps.
  Type(*session, "trap '' HUP TERM; sleep 1000 & echo \"ch\"\"ild=$!\"; sleep 1000\n");
  ASSERT_TRUE(output.WaitFor("child=")) << output.text();
  auto waited = std::async(std::launch::async, [&] { return session->Wait(); });
  EXPECT_TRUE(session->Close());
  EXPECT_TRUE(session->Close());
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  protocol::Result first = waited.get();
  // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(first.code, 128u + SIGKILL);
  EXPECT_EQ(session->Wait(), first);
  EXPECT_TRUE(output.WaitForEnd());
  EXPECT_FALSE(session->Resize(80, 24));
  EXPECT_FALSE(
      session->Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1)));

  std::string text = output.text();
  // The 6 skips "child=", and atoi stops at the line end after the digits.
  pid_t child = std::atoi(text.c_str() + text.rfind("child=") + 6);
  ASSERT_GT(child, 0);
  // The background child was in the shell's group.
  EXPECT_TRUE(EndsWithin(child, 10000));
}

TEST_F(PTYTest, AClosedSessionLeavesNoProcessBehind) {
  auto session = Start(80, 24);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->Close());
  (void)session->Wait();
  // Destroyed before the check, so that nothing the session object holds can count as left over.
  session.reset();
  // Neither the shell nor the guard of its session is left, not even as a zombie.
  EXPECT_TRUE(testing::OnlyTheGuardLeft());
}

TEST_F(PTYTest, RelativeOrMissingDirectoryFails) {
  protocol::PTYRequest request;
  request.dir = "relative";
  auto relative = Runner().StartPTY(Background(), request);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text(), "请用绝对目录，例如 /home/用户名");

  request.dir = (dir_ / "missing").string();
  auto missing = Runner().StartPTY(Background(), request);
  ASSERT_FALSE(missing);
  // Only the start of the message is fixed; rfind with position 0 is a prefix test.
  EXPECT_EQ(missing.error().text().rfind("无法启动交互终端：", 0), 0u);
}

}  // namespace
}  // namespace tovix::winjob
