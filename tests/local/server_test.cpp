// The App's side of the control socket: request classes, every refusal, replies framed
// in full, the limits, the silent client and the client that leaves.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "local/request.h"
#include "local_fixture.h"

namespace tovix::local {
namespace {

using testing::Exchange;
using testing::FakeService;
using testing::NotSubmitted;
using testing::Reply;
using testing::Server;
using testing::Text;

// Sixty-four of one letter. Script answers this id with a plain status, while 64 'b's and 64 'c's
// pick its two failing lookups.
const std::string kTaskID(64, 'a');

// Used both by the scripted service and to build the expected output, so the two sides agree on
// every field of the status.
protocol::JobStatus StatusOf(std::string request_id) {
  return protocol::JobStatus{.request_id = std::move(request_id), .state = "executing"};
}

// A service that answers every call from a script keyed by the job's text.
void Script(FakeService& service) {
  // A job ends in one of two ways. A failure before any output is returned, and the server turns
  // it into the result frame. Otherwise the job writes its own output and result frames and
  // returns nullopt, so the server has nothing to add.
  service.run = [](const Context&, const std::optional<protocol::SessionTarget>&,
                   ReplyWriter& out, const protocol::Job& job) -> std::optional<protocol::Result> {
    if (job.text == "fail") {
      return protocol::Result{.code = 125, .error = "请先在 tovix 连接伙伴设备",
                              .reason = "not-submitted"};
    }
    (void)testing::WriteText(out, protocol::kFrameStdout, "out:" + job.text);
    (void)testing::WriteText(out, protocol::kFrameStderr, "err");
    (void)protocol::WriteResult(out, protocol::Result{.code = 3});
    return std::nullopt;
  };
  // Covers the three shapes of StatusReply: status with error, error alone, and status alone. The
  // error becomes the result's text, and a status is sent as output even when an error comes with
  // it.
  service.lookup = [](const Context&, const std::string& id) {
    if (id == std::string(64, 'b')) {
      return StatusReply{.status = StatusOf(id), .error = Error("保存失败")};
    }
    if (id == std::string(64, 'c')) return StatusReply{.error = Error("请重新连接接收此任务的设备")};
    return StatusReply{.status = StatusOf(id)};
  };
  service.recover = [](const Context&, const std::string& id) {
    return StatusReply{.status = StatusOf(id)};
  };
}

// One request line and the exact reply it must get. The result frame is kept apart from the
// output, since it comes last in every reply here.
struct Case {
  std::string name;
  std::string line;
  // Expected frames before the result: (kind, data).
  std::vector<std::pair<std::uint8_t, std::string>> output;
  protocol::Result result;
  // How many calls this line makes to the service: 0 for a line that is refused before the service
  // is asked.
  int service_calls;
};

TEST(LocalServer, AnswersEveryRequestClassAndRefusal) {
  // The server sends a status as one stdout frame (kind 1) holding its JSON and a line feed.
  const std::string status_a = EncodeJson(StatusOf(kTaskID)) + "\n";
  const std::string status_b = EncodeJson(StatusOf(std::string(64, 'b'))) + "\n";
  const std::string invalid = "本机任务请求无效";
  // The order matters: the checks after the loop index the recorded jobs, so the three lines that
  // reach RunTarget must stay first, second and third among the jobs. A new job row has to go
  // after them, and the expected count of 3 must grow with it.
  const std::vector<Case> cases = {
      {"job", R"({"kind":"run","text":"x","timeout":60})" "\n",
       {{1, "out:x"}, {2, "err"}}, {.code = 3}, 1},
      {"job failed before submission", R"({"kind":"run","text":"fail","timeout":60})" "\n", {},
       {.code = 125, .error = "请先在 tovix 连接伙伴设备", .reason = "not-submitted"}, 1},
      {"job with target", R"({"kind":"run","text":"t","target":{"device_id":"t1-x","session_id":7}})" "\n",
       {{1, "out:t"}, {2, "err"}}, {.code = 3}, 1},
      {"lookup", R"({"lookup":")" + kTaskID + "\"}\n", {{1, status_a}}, {.code = 0}, 1},
      {"lookup failed with status", R"({"lookup":")" + std::string(64, 'b') + "\"}\n",
       {{1, status_b}}, {.code = 125, .error = "保存失败"}, 1},
      {"lookup failed without status", R"({"lookup":")" + std::string(64, 'c') + "\"}\n", {},
       {.code = 125, .error = "请重新连接接收此任务的设备"}, 1},
      {"recover", R"({"recover":")" + kTaskID + "\"}\n", {{1, status_a}}, {.code = 0}, 1},
      {"control without handler", R"({"control":{"action":"state"}})" "\n", {},
       NotSubmitted("本机 App 不支持 MCP，请更新 tovix"), 0},
      {"not JSON", "hello\n", {}, NotSubmitted(invalid), 0},
      {"empty object", "{}\n", {}, NotSubmitted(invalid), 0},
      {"lookup and recover", R"({"lookup":"a","recover":"b"})" "\n", {}, NotSubmitted(invalid), 0},
      {"job with lookup", R"({"kind":"run","text":"x","lookup":"a"})" "\n", {}, NotSubmitted(invalid), 0},
      {"control with kind", R"({"kind":"run","control":{"a":1}})" "\n", {}, NotSubmitted(invalid), 0},
      {"control with lookup", R"({"lookup":"a","control":{"a":1}})" "\n", {}, NotSubmitted(invalid), 0},
      {"control with target", R"({"control":{"a":1},"target":{"session_id":1}})" "\n", {},
       NotSubmitted(invalid), 0},
      {"lookup with target", R"({"lookup":"a","target":{}})" "\n", {}, NotSubmitted(invalid), 0},
      {"recover with kind", R"({"recover":"a","kind":"run"})" "\n", {}, NotSubmitted(invalid), 0},
      {"job without kind", R"({"text":"x","timeout":60})" "\n", {}, NotSubmitted(invalid), 0},
      {"wrong member type", R"({"kind":"run","timeout":"60"})" "\n", {}, NotSubmitted(invalid), 0},
  };
  FakeService service;
  Script(service);
  Server server(service);
  // Running total over all cases, because the service's gate counts up and is not reset between
  // them.
  int calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Exchange(server.path(), c.line);
    EXPECT_TRUE(reply.ended_cleanly);
    // An ASSERT, so that the loop below cannot index past the frames received. The extra one is
    // the result frame.
    ASSERT_EQ(reply.frames.size(), c.output.size() + 1);
    for (std::size_t i = 0; i < c.output.size(); ++i) {
      EXPECT_EQ(reply.frames[i].kind, c.output[i].first);
      EXPECT_EQ(Text(reply.frames[i].data), c.output[i].second);
    }
    EXPECT_EQ(reply.result(), c.result);
    calls += c.service_calls;
    // For a refused line the total must stay where it was, which shows that the service was not
    // called. The gate is entered before the service answers, so the count is settled once the
    // reply has been read.
    EXPECT_EQ(service.calls.entered(), calls);
  }
  // The service fills these vectors on the server's threads under the same mutex, and the server
  // is still running here.
  std::lock_guard<std::mutex> lock(service.mu);
  ASSERT_EQ(service.jobs.size(), 3u);
  EXPECT_EQ(service.jobs[0].timeout, 60);
  EXPECT_FALSE(service.targets[0].has_value());
  // Index 2 is the "job with target" row; the failed job before it was recorded too.
  EXPECT_EQ(service.targets[2], (protocol::SessionTarget{.device_id = "t1-x", .session_id = 7}));
}

TEST(LocalServer, ControlRepliesAndErrors) {
  FakeService service;
  const std::string big = "\"" + std::string(69998, 'x') + "\"";  // 70,000 bytes of JSON
  // The handler sees the control member's own JSON text, without the object around it, so the
  // comparisons below need the exact bytes sent. It holds `big` by reference, which is declared
  // before the server and so outlives it.
  Server server(service, [&](const Context&, const JsonRaw& control) -> Result<std::string> {
    if (control.text() == R"({"action":"big"})") return big;
    if (control.text() == R"({"action":"bad"})") return Error("请求的操作无效");
    return std::string(R"({"ok":true})");
  });

  Reply small = Exchange(server.path(), R"({"control":{"action":"state"}})" "\n");
  ASSERT_EQ(small.frames.size(), 2u);
  EXPECT_EQ(Text(small.frames[0].data), R"({"ok":true})");
  EXPECT_EQ(small.result(), protocol::Result{});

  Reply large = Exchange(server.path(), R"({"control":{"action":"big"}})" "\n");
  // Output is cut into frames of at most 32,768 bytes: 70,000 = 32,768 + 32,768 + 4,464, which
  // makes three, and the result is the fourth.
  ASSERT_EQ(large.frames.size(), 4u);
  EXPECT_EQ(large.frames[0].data.size(), 32768u);
  EXPECT_EQ(large.frames[1].data.size(), 32768u);
  EXPECT_EQ(large.frames[2].data.size(), 4464u);
  EXPECT_EQ(Text(large.frames[0].data) + Text(large.frames[1].data) + Text(large.frames[2].data),
            big);
  EXPECT_EQ(large.result(), protocol::Result{});
  EXPECT_TRUE(large.ended_cleanly);

  // An error from the handler gives no output frame; its text goes into a not-submitted result
  // with code 125.
  Reply failed = Exchange(server.path(), R"({"control":{"action":"bad"}})" "\n");
  ASSERT_EQ(failed.frames.size(), 1u);
  EXPECT_EQ(failed.result(), NotSubmitted("请求的操作无效"));
}

TEST(LocalServer, SilentOrEndlessRequestLineIsDroppedWithoutReply) {
  FakeService service;
  ServeOptions options;
  // Shortened so that the silent client is dropped well within the 20 seconds ReadReply is willing
  // to wait.
  options.request_line_timeout = std::chrono::milliseconds(200);
  Server server(service, {}, options);

  auto silent = testing::Dial(server.path());
  ASSERT_TRUE(silent);
  Reply dropped = testing::ReadReply(*silent);
  EXPECT_TRUE(dropped.frames.empty());
  // Set only on an end-of-stream error, so it shows that the server closed the connection between
  // frames.
  EXPECT_TRUE(dropped.ended_cleanly);

  // No line feed within 131,073 bytes: dropped as soon as the limit is reached.
  auto endless = testing::Dial(server.path());
  ASSERT_TRUE(endless);
  testing::Send(*endless, "{\"kind\":\"run\",\"text\":\"" + std::string(kMaxRequestLine, 'x'));
  // ended_cleanly is not checked here: closing a Unix socket with unread input can reach the peer
  // as a reset instead of a plain end.
  Reply too_long = testing::ReadReply(*endless);
  EXPECT_TRUE(too_long.frames.empty());
  EXPECT_EQ(service.calls.entered(), 0);
}

TEST(LocalServer, LongestRequestLineIsAccepted) {
  FakeService service;
  Script(service);
  Server server(service);
  std::string line = R"({"kind":"run","timeout":60,"text":"y"})";
  // Pads after the opening brace and leaves one byte for the line feed, which counts towards the
  // limit. The 38-byte object grows to kMaxRequestLine - 1, and the "\n" sent with it makes
  // exactly kMaxRequestLine.
  line.insert(1, std::string(kMaxRequestLine - 1 - line.size(), ' '));  // white space is JSON
  ASSERT_EQ(line.size() + 1, kMaxRequestLine);
  Reply reply = Exchange(server.path(), line + "\n");
  EXPECT_EQ(reply.result(), protocol::Result{.code = 3});
}

// A job that runs until its client leaves or the test releases it.
void Blocking(FakeService& service, const Signal& release) {
  // Waits in slices of 20 ms because it watches two things, the signal and the context. The signal
  // is held by reference, so it must be declared before the server that runs the job.
  service.run = [&release](const Context& ctx, const std::optional<protocol::SessionTarget>&,
                           ReplyWriter& out, const protocol::Job&) -> std::optional<protocol::Result> {
    while (!release.closed() && !ctx.is_done()) release.wait_for(std::chrono::milliseconds(20));
    // Checked first, so a job that is both released and canceled reports the interruption.
    if (ctx.is_done()) {
      return protocol::Result{.code = 125, .error = "会话中断", .reason = "result-unknown"};
    }
    (void)protocol::WriteResult(out, protocol::Result{});
    return std::nullopt;
  };
}

TEST(LocalServer, FifthRemoteCallIsRefusedWhileControlIsServed) {
  FakeService service;
  Signal release_jobs;
  Signal release_control;
  testing::Gate control_entered;
  Blocking(service, release_jobs);
  Server server(service, [&](const Context&, const JsonRaw&) -> Result<std::string> {
    control_entered.Enter();
    // Bounded, so that a test that fails before closing the signal can still shut its server down.
    release_control.wait_for(std::chrono::seconds(20));
    return std::string("[]");
  });

  std::vector<std::jthread> jobs;
  // Sized before the threads start: each writes its own element, so no lock is needed and nothing
  // is moved under them.
  std::vector<Reply> replies(4);
  for (int i = 0; i < 4; ++i) {
    jobs.emplace_back([&, i] {
      replies[i] = Exchange(server.path(), R"({"kind":"run","text":"x","timeout":60})" "\n");
    });
  }
  // All four places must be taken before the fifth request goes out, or it could be accepted.
  ASSERT_TRUE(service.calls.WaitEntered(4));
  Reply control;
  std::jthread control_thread(
      [&] { control = Exchange(server.path(), R"({"control":{"action":"state"}})" "\n"); });
  // The handler runs while four jobs are blocked, so control requests do not take one of their
  // places.
  ASSERT_TRUE(control_entered.WaitEntered(1));

  Reply fifth = Exchange(server.path(), R"({"kind":"run","text":"x","timeout":60})" "\n");
  EXPECT_EQ(fifth.result(), NotSubmitted("本机已有 4 个远端调用，请稍后再试"));
  // Lookups share the limit with jobs.
  Reply lookup = Exchange(server.path(), R"({"lookup":")" + kTaskID + "\"}\n");
  EXPECT_EQ(lookup.result(), NotSubmitted("本机已有 4 个远端调用，请稍后再试"));

  release_control.close();
  control_thread.join();
  ASSERT_EQ(control.frames.size(), 2u);
  EXPECT_EQ(Text(control.frames[0].data), "[]");
  release_jobs.close();
  // Destroying a jthread joins it, so every reply is complete before it is read below.
  jobs.clear();
  for (const Reply& reply : replies) EXPECT_EQ(reply.result(), protocol::Result{});
  // Still 4: the refused job and lookup did not reach the service.
  EXPECT_EQ(service.calls.entered(), 4);

  // The places are free again.
  Script(service);
  // Code 3 comes from the new script, so this job really ran.
  EXPECT_EQ(Exchange(server.path(), R"({"kind":"run","text":"x","timeout":60})" "\n").result(),
            protocol::Result{.code = 3});
}

TEST(LocalServer, ThirteenthConnectionIsAnsweredBusy) {
  FakeService service;
  Signal release;
  testing::Gate entered;
  // Control requests are used because jobs would meet their limit of four long before the twelfth
  // connection.
  Server server(service, [&](const Context&, const JsonRaw&) -> Result<std::string> {
    entered.Enter();
    release.wait_for(std::chrono::seconds(20));
    return std::string("1");
  });
  std::vector<std::jthread> clients;
  std::vector<Reply> replies(12);
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back(
        [&, i] { replies[i] = Exchange(server.path(), R"({"control":{"n":1}})" "\n"); });
  }
  // Twelve handlers are now held open, so the next connection is surely the thirteenth.
  ASSERT_TRUE(entered.WaitEntered(12));
  Reply busy = Exchange(server.path(), R"({"control":{"n":1}})" "\n");
  EXPECT_EQ(busy.result(), NotSubmitted("本机 tovix 服务繁忙，请稍后再试"));
  // One that sends nothing is answered too, after the short wait for its line.
  auto silent = testing::Dial(server.path());
  ASSERT_TRUE(silent);
  EXPECT_EQ(testing::ReadReply(*silent).result(), NotSubmitted("本机 tovix 服务繁忙，请稍后再试"));

  release.close();
  clients.clear();
  for (const Reply& reply : replies) EXPECT_EQ(reply.result(), protocol::Result{});
  // Neither busy connection reached the handler.
  EXPECT_EQ(entered.entered(), 12);
}

TEST(LocalServer, ClientLeavingCancelsTheJobAndGetsNothingMore) {
  FakeService service;
  // Not closed anywhere in this test, so the blocked job can end only through its context.
  Signal never;
  Blocking(service, never);
  Server server(service);
  {
    auto conn = testing::Dial(server.path());
    ASSERT_TRUE(conn);
    testing::Send(*conn, R"({"kind":"run","text":"x","timeout":60})" "\n");
    // The job must be running before the connection closes, or there would be nothing to cancel.
    ASSERT_TRUE(service.calls.WaitEntered(1));
  }  // closed
  // The job's context ends.
  ASSERT_TRUE(service.finished.WaitEntered(1));
  // FakeService raises this count before it enters `finished`, so the value is settled after the
  // wait above.
  EXPECT_EQ(service.canceled.load(), 1);

  // Bytes after the request line count as leaving too.
  Blocking(service, never);
  auto conn = testing::Dial(server.path());
  ASSERT_TRUE(conn);
  testing::Send(*conn, R"({"kind":"run","text":"x","timeout":60})" "\nX");
  Reply reply = testing::ReadReply(*conn);
  // The client is still reading, yet the failure the canceled job returns is not sent to it.
  EXPECT_TRUE(reply.frames.empty());
  ASSERT_TRUE(service.finished.WaitEntered(2));
  EXPECT_EQ(service.canceled.load(), 2);
}

TEST(LocalServer, StoppingEndsServeJobsAndItsRequests) {
  FakeService service;
  Signal never;
  Blocking(service, never);
  Server server(service);
  auto conn = testing::Dial(server.path());
  ASSERT_TRUE(conn);
  testing::Send(*conn, R"({"kind":"run","text":"x","timeout":60})" "\n");
  ASSERT_TRUE(service.calls.WaitEntered(1));
  server.Stop();
  EXPECT_TRUE(server.stopped());
  // Read right after Stop, with no wait on `finished`: ServeJobs has to let its running requests
  // end before it returns.
  EXPECT_EQ(service.canceled.load(), 1);
  EXPECT_TRUE(testing::ReadReply(*conn).frames.empty());
  EXPECT_FALSE(DialUnix(Background(), server.path()));  // the socket file is gone
}

TEST(LocalRequest, ReadLineStopsAtTheFirstLineFeed) {
  // Hands out one scripted part per Read, or less if the buffer is smaller, then reports the end
  // of the stream. This fixes where the reads split, which a real socket would not.
  struct Chunks : protocol::Reader {
    explicit Chunks(std::vector<std::string> p) : parts(std::move(p)) {}
    std::vector<std::string> parts;
    std::size_t next = 0;
    Result<std::size_t> Read(std::span<std::uint8_t> out) override {
      if (next == parts.size()) return EofError();
      std::string& part = parts[next];
      const std::size_t n = std::min(out.size(), part.size());
      std::copy_n(part.begin(), n, out.begin());
      part.erase(0, n);
      // Moves on only when the part is used up, so a short buffer gets the rest on the next call.
      if (part.empty()) ++next;
      return n;
    }
  };
  Chunks split({"{\"a\"", ":1}", "\n"});
  auto line = ReadRequestLine(split);
  ASSERT_TRUE(line);
  // Joined across three reads, with the line feed left out.
  EXPECT_EQ(line->text, "{\"a\":1}");
  EXPECT_FALSE(line->more_data);

  Chunks extra({"{}\nmore"});
  line = ReadRequestLine(extra);
  ASSERT_TRUE(line);
  // Bytes after the line feed are reported, not treated as an error; the server takes them as the
  // client leaving.
  EXPECT_TRUE(line->more_data);

  Chunks unended({"{}"});
  // Complete JSON is not enough: a stream that ends before the line feed is an error.
  EXPECT_FALSE(ReadRequestLine(unended));
  Chunks limit({"12345\n"});
  // The limit includes the line feed: "12345\n" is 6 bytes and fails a limit of 5, while "1234\n"
  // is exactly 5 and passes.
  EXPECT_FALSE(ReadRequestLine(limit, 5));
  Chunks fits({"1234\n"});
  EXPECT_TRUE(ReadRequestLine(fits, 5));
}

}  // namespace
}  // namespace tovix::local
