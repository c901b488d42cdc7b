// Two real App processes on the LAN path: the host App in network namespace A
// (10.77.0.1/24), the controller App in B (10.77.0.2/24), joined by a veth pair; the
// controller connects to the address and code the host prints, and the console client
// runs commands through it. Nothing is sent on the machine's real interfaces.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "lan/netns_fixture.h"

namespace tovix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lan::testing::Namespace;
using testing::CliRun;
using testing::ReadAll;

class AppLanNetns : public testing::AppTest {
 protected:
  void SetUp() override {
    const lan::testing::LinkedPair pair = lan::testing::MakeLinkedPair();
    if (!pair.skip.empty()) GTEST_SKIP() << pair.skip;
    made_ = pair.made;
    ASSERT_TRUE(pair.linked) << "cannot set up the veth pair between the namespaces";
    AppTest::SetUp();
  }
  void TearDown() override {
    if (!made_) return;
    AppTest::TearDown();
    lan::testing::RemoveNamespaces("ab");
  }

  bool made_ = false;
};

TEST_F(AppLanNetns, RunsCommandsOnThePartnerOverTheLan) {
  StartApp(host_, "host", {"--allow", "--mode", "lan", "--permission", "all"}, false, Namespace('a'));
  std::optional<std::string> address = host_.Expect("直连地址：10.77.0.1:", 20s);
  ASSERT_TRUE(address);
  ASSERT_TRUE(host_.Expect("配对码："));
  const std::string host_address = address->substr(address->find("10.77.0.1:"));
  StartApp(controller_, "controller",
           {"--mode", "lan", "--connect", host_.id, "--code", host_.LatestCode(), "--address",
            host_address},
           false, Namespace('b'));
  ASSERT_TRUE(controller_.Expect("对方设备：已连接", 30s));

  // Binary output of every byte value, byte-exact, from a file the partner reads.
  std::string bytes(1 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  const fs::path file = root_ / "random.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  const CliRun cat = Cli({"run", "--", "cat " + testing::Quote(file.string())});
  EXPECT_EQ(cat.exit_code, 0) << cat.err;
  EXPECT_TRUE(cat.out == bytes) << cat.out.size() << " bytes";

  struct Case {
    std::string command;
    int exit_code;
    std::string out, err;
  };
  for (const Case& c : std::vector<Case>{{"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
                                        {"hostname -I", 0, "10.77.0.1 \n", ""},
                                        {"exit 255", 255, "", ""}}) {
    const CliRun run = Cli({"run", "--", c.command});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.command << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.command;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.command << ": " << run.err;
  }
}

}  // namespace
}  // namespace tovix::app
