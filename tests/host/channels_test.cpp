// The terminal and replay channels of the host: refusals at the door, the permission
// filter of replays, and a terminal ended by the partner's cancel request.
#include <gtest/gtest.h>

#include "host/host.h"
#include "host_fixture.h"
#include "protocol/info.h"
#include "protocol/offsets.h"
#include "protocol/pty.h"
#include "protocol/request_id.h"
#include "ssh/channel.h"
#include "winjob/runner.h"

namespace tovix::host {
namespace {

using namespace std::chrono_literals;

// Fills the proof with proof_bytes copies of the byte 7. The tests vary only its length and the
// offsets, since 31 bytes must be refused while 32 get past the shape check.
std::string ReplayPayload(std::size_t proof_bytes, protocol::Offsets from,
                          protocol::Offsets through) {
  return EncodeJson(protocol::ReplayRequest{
      .proof = crypto::Bytes(proof_bytes, 7), .from = from, .through = through});
}

class ChannelsTest : public testing::HostFixture {};

// The first three payloads are proper JSON that breaks one rule each: a proof one byte short, a
// range that runs backwards (stdout from 5 through 4), and a negative offset. The last two do not
// parse at all.
TEST_F(ChannelsTest, ReplayRequestsThatCannotBeValidAreRefusedAtTheDoor) {
  std::shared_ptr<ssh::Connection> conn = Pair();
  ASSERT_TRUE(conn);
  const std::string payloads[] = {
      ReplayPayload(31, {}, {}),
      ReplayPayload(32, {.stdout_bytes = 5, .stderr_bytes = 0}, {.stdout_bytes = 4, .stderr_bytes = 0}),
      ReplayPayload(32, {.stdout_bytes = -1, .stderr_bytes = 0}, {}),
      "not json",
      std::string(1025, ' '),
  };
  for (const std::string& payload : payloads) {
    Result<std::shared_ptr<ssh::Channel>> opened =
        conn->OpenChannel(protocol::kChannelJobReplay, crypto::AsBytes(payload));
    ASSERT_FALSE(opened) << payload;
    // OpenChannel can also fail for reasons other than the host's answer, so the test insists that
    // the error carries a refusal. The wording is the same for every payload and does not tell the
    // controller which rule it broke.
    std::optional<ssh::OpenRefusal> refusal = ssh::OpenRefusalOf(opened.error());
    ASSERT_TRUE(refusal) << opened.error().text();
    EXPECT_EQ(refusal->message, "同步请求无效") << payload;
  }
  // A well-formed request for a job this host never saw gets the archive's answer.
  Result<std::shared_ptr<ssh::Channel>> opened = conn->OpenChannel(
      protocol::kChannelJobReplay, crypto::AsBytes(ReplayPayload(32, {}, {})));
  ASSERT_TRUE(opened) << opened.error().text();
  // Here the channel does open, and the failure arrives inside it as a result frame with code 125.
  // A malformed request, by contrast, never gets a channel.
  testing::JobReply reply = testing::ReadJobReply(*opened);
  ASSERT_TRUE(reply.result);
  EXPECT_EQ(reply.result->code, 125u);
  EXPECT_EQ(reply.result->error, "没有可同步的对应任务记录");
}

// The fixture's FakeRunner implements Runner but not protocol::PTYRunner. The host must notice
// this twice: in the capabilities it lists and when a controller asks for a terminal anyway.
TEST_F(ChannelsTest, HostWithoutTerminalRunnerRefusesTerminalsAndDoesNotOfferThem) {
  std::shared_ptr<ssh::Connection> conn = Pair();
  ASSERT_TRUE(conn);
  Result<ssh::GlobalReply> info = conn->SendRequest(protocol::kRequestInfo, true);
  ASSERT_TRUE(info && info->ok);
  Result<protocol::Info> decoded = DecodeJson<protocol::Info>(crypto::AsText(info->payload));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->HasCapability(protocol::kCapabilityPTY));
  EXPECT_TRUE(decoded->HasCapability(protocol::kCapabilityJobReplay));
  Result<std::shared_ptr<ssh::Channel>> opened = conn->OpenChannel(protocol::kChannelPTY, {});
  ASSERT_FALSE(opened);
  std::optional<ssh::OpenRefusal> refusal = ssh::OpenRefusalOf(opened.error());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message, "伙伴未启用交互式终端");
}

// Workspace mode lets through only file jobs recorded in exactly the shared directory, so
// /shared/sub is refused although it lies below /shared. The approval and all modes look at
// neither kind nor directory, and an unknown mode such as bogus permits nothing.
TEST(ReplayFilterTest, PermissionDecidesWhichRecordsMayBeReplayed) {
  const protocol::Job run{.kind = "run", .text = "ls"};
  const protocol::Job files{.kind = "files", .text = "{}"};
  struct Case {
    std::string mode;
    const protocol::Job* job;
    std::string dir;
    bool allowed;
  };
  const Case cases[] = {
      {"workspace", &files, "/shared", true},
      {"workspace", &files, "/shared/sub", false},
      {"workspace", &run, "/shared", false},
      {"approval", &run, "/anywhere", true},
      {"all", &files, "/other", true},
      {"bogus", &run, "/shared", false},
      {"", &files, "/shared", false},
  };
  for (const Case& c : cases) {
    // Scope and current are the same in each case, so the outcomes differ only through mode, job
    // kind and directory.
    JobPolicy policy{.mode = c.mode, .directory = "/shared", .scope = nullptr, .current = true};
    EXPECT_EQ(replayAllowed(policy, *c.job, c.dir), c.allowed) << c.mode << " " << c.dir;
  }
}

// The job runner of the fixture, plus real terminals.
class TerminalRunner final : public Runner, public protocol::PTYRunner {
 public:
  // The terminal test opens no job channel, so an empty result is enough to satisfy the interface.
  protocol::Result Run(const Context&, const protocol::Job&, protocol::Writer&,
                       protocol::Writer&) override {
    return {};
  }
  Result<std::unique_ptr<protocol::PTYSession>> StartPTY(
      const Context& ctx, const protocol::PTYRequest& request) override {
    return runner_.StartPTY(ctx, request);
  }

 private:
  winjob::Runner runner_;
};

// Builds its own host instead of using HostFixture, whose runner cannot start terminals. The shell
// behind StartPTY is real, so the test sees real output and a real end.
TEST(TerminalCancelTest, CancelRequestEndsARunningTerminalAsCanceled) {
  // The process id keeps test processes running side by side apart, and remove_all clears what an
  // earlier process with the same id may have left.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("tovix-host-pty-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  Result<activity::Log> log = activity::Log::Open((root / "records").string());
  ASSERT_TRUE(log);
  Result<std::unique_ptr<Host>> made =
      Host::New(crypto::Ed25519Generate(), std::make_shared<TerminalRunner>(), *log, {},
                HostOptions{.home = root.string()});
  ASSERT_TRUE(made);
  std::unique_ptr<Host> host = std::move(*made);
  ASSERT_TRUE(host->ConfigurePermission(kModeAll, "", nullptr));
  const std::uint64_t generation = host->Open();
  auto pair = ssh::StreamPair();
  ASSERT_TRUE(pair);
  std::shared_ptr<ssh::Stream> server = std::move(pair->first);
  std::shared_ptr<ssh::Stream> client = std::move(pair->second);
  auto [serving, stop] = WithCancel(Background());
  // Serve blocks for as long as the connection lasts, so it needs its own thread before the client
  // handshake can get an answer. The init-capture hands that thread its own copy of the context.
  std::thread serve([&, serving = serving] { host->Serve(serving, generation, server); });
  ssh::ClientConfig config;
  config.user = "tovix";
  config.password = host->Snapshot().code;
  config.host_key_callback = [](const ssh::PublicKey&) { return Ok(); };
  Result<std::shared_ptr<ssh::Connection>> conn = ssh::ClientHandshake(client, config);
  ASSERT_TRUE(conn) << conn.error().text();

  // Zero columns and rows ask for the default size. The shell is expected to report it below as
  // "24 80", because stty prints rows before columns.
  const std::string request = EncodeJson(protocol::PTYRequest{.cols = 0, .rows = 0});
  Result<std::shared_ptr<ssh::Channel>> opened =
      (*conn)->OpenChannel(protocol::kChannelPTY, crypto::AsBytes(request));
  ASSERT_TRUE(opened) << opened.error().text();
  std::shared_ptr<ssh::Channel> ch = *opened;
  std::vector<std::string> names;
  std::optional<protocol::Result> exit;
  // Channel requests arrive next to the output, so a second thread collects them while the main
  // thread reads. It alone writes names and exit, which the main thread reads only after the join,
  // so no lock is needed.
  std::thread requests([&] {
    while (std::unique_ptr<ssh::Request> req = ch->AcceptRequest()) {
      names.push_back(req->name());
      if (req->name() == protocol::kRequestPTYExit) {
        Result<protocol::Result> decoded =
            DecodeJson<protocol::Result>(crypto::AsText(req->payload()));
        if (decoded) exit = *decoded;
      }
    }
  });
  // The default size reached the shell, then the cancel request ends it.
  ASSERT_TRUE(ch->Write(crypto::AsBytes(std::string("stty size\r"))));
  // One read may end in the middle of "24 80", so the pieces are joined before searching. The
  // echoed command line does not contain these digits, so a match comes from the output of stty.
  std::string seen;
  std::vector<std::uint8_t> buffer(4096);
  while (seen.find("24 80") == std::string::npos) {
    Result<std::size_t> n = ch->Read(buffer);
    ASSERT_TRUE(n) << seen;
    seen.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  Result<bool> canceled = ch->SendRequest(Background(), protocol::kRequestCancel, true);
  ASSERT_TRUE(canceled && *canceled);
  // Drains what the terminal still sends until Read fails, which marks the end of the channel.
  while (ch->Read(buffer)) {
  }
  requests.join();
  ASSERT_TRUE(exit);
  // Canceling must not produce a second exit report, for example one for the request and another
  // for the shell's own end.
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string(protocol::kRequestPTYExit)), 1);
  EXPECT_EQ(names.front(), protocol::kRequestPTYStarted);
  EXPECT_EQ(exit->code, 130u);
  EXPECT_EQ(exit->error, "远端任务已取消");
  EXPECT_EQ(exit->reason, "canceled");

  (*conn)->Close();
  // The serving thread uses host by reference, so it is stopped and joined before the host is
  // destroyed.
  stop();
  serve.join();
  host.reset();
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tovix::host
