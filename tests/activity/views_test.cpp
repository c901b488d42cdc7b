/*
 * Tests the read side of the record store: History pages through records on disk, Live shows those
 * running now, and both return a Snapshot of list rows plus one selected detail. Tests write
 * records through Begin, Observe and Complete, sometimes damage the files or reopen the log, and
 * compare the resulting snapshot. The rest covers codexProgress, which turns an event stream into
 * readable lines, and the JSON form in which snapshots and queries travel.
 */
#include "activity/views.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "activity/records.h"
#include "archive_fixture.h"
#include "base/json.h"

namespace tovix::activity {
namespace {

using testing::ArchiveTest;
using testing::frame;
using testing::readFile;
using testing::requestId;
using testing::result;
using testing::runJob;
using testing::writeFile;

class ViewsTest : public ArchiveTest {
 protected:
  // Completes each record before beginning the next, so the returned IDs run from oldest to
  // newest, the reverse of the list on screen.
  std::vector<std::uint64_t> Finished(int n) {
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < n; ++i) {
      Record r = Begin(runJob("job " + std::to_string(i)));
      ids.push_back(r.id());
      EXPECT_TRUE(r.Complete(result(0)));
    }
    return ids;
  }
};

TEST_F(ViewsTest, ListPages) {
  const std::vector<std::uint64_t> ids = Finished(61);  // oldest first
  struct Case {
    Query query;
    int page;
    std::uint64_t selected;
  };
  // Index 15 of 61 is position 45 in the newest-first list, and 45 / 30 puts it on page 1. The
  // query asks for page 0, so this shows that a known ID overrides the page number.
  Query on_page_1{.id = ids[61 - 1 - 45], .list_page = 0, .output_page = 0, .stderr_stream = false};
  Query unknown{.id = 12345, .list_page = 1, .output_page = 3, .stderr_stream = false};
  // 61 records make pages of 30, 30 and 1. Page 7 is clamped to 2, whose only row is ids[0], and
  // -1 is clamped to 0. An unknown ID leaves the requested page in force and selects its first
  // row: position 30, which is ids[30].
  const Case cases[] = {
      {Query{.id = 0, .list_page = 7, .output_page = 0, .stderr_stream = false}, 2, ids[0]},
      {Query{.id = 0, .list_page = -1, .output_page = 0, .stderr_stream = false}, 0, ids[60]},
      {on_page_1, 1, on_page_1.id},
      {unknown, 1, ids[60 - 30]},
  };
  for (const Case& c : cases) {
    const Snapshot snap = log_.History(c.query);
    EXPECT_EQ(snap.error, "");
    EXPECT_EQ(snap.list_pages, 3);
    EXPECT_EQ(snap.list_page, c.page);
    EXPECT_EQ(snap.items.size(), c.page == 2 ? 1u : 30u);
    ASSERT_TRUE(snap.detail);
    EXPECT_EQ(snap.detail->id, c.selected);
    EXPECT_EQ(snap.detail->folder, Path(c.selected));
    EXPECT_EQ(snap.items.front().status, "已完成");
  }
  // Newest first.
  const Snapshot first = log_.History({});
  EXPECT_EQ(first.items[0].id, ids[60]);
  EXPECT_EQ(first.items[0].title, "收到 · job 60");
}

TEST_F(ViewsTest, OutputPagesNeverSplitACharacter) {
  Record r = Begin();
  // Places a three-byte character across the 65536-byte page boundary. Page 0 runs on to byte
  // 65538 to finish it, and page 1 starts there with "bc".
  std::string out(65535, 'a');
  out += "中";  // bytes 65535..65537
  out += "bc";
  ASSERT_EQ(out.size(), 65540u);
  // The frames split at 40000, so the expected pages also show that paging ignores how the output
  // arrived.
  ASSERT_TRUE(r.Observe(frame(1, out.substr(0, 40000))));
  ASSERT_TRUE(r.Observe(frame(1, out.substr(40000))));
  ASSERT_TRUE(r.Complete(result(0)));

  Query q{.id = r.id(), .list_page = 0, .output_page = 0, .stderr_stream = false};
  Snapshot page0 = log_.History(q);
  ASSERT_TRUE(page0.detail);
  EXPECT_EQ(page0.detail->output_pages, 2);
  EXPECT_EQ(page0.detail->output_page, 0);
  EXPECT_EQ(page0.detail->stdout_text, std::string(65535, 'a') + "中");
  // Out-of-range pages are clamped to the last one, here 1.
  q.output_page = 9;
  Snapshot page1 = log_.History(q);
  EXPECT_EQ(page1.detail->output_page, 1);
  EXPECT_EQ(page1.detail->stdout_text, "bc");
  // The stderr stream is empty: page 0 of 0.
  q.stderr_stream = true;
  Snapshot err = log_.History(q);
  EXPECT_EQ(err.detail->output_pages, 0);
  EXPECT_EQ(err.detail->stderr_text, "");
}

TEST_F(ViewsTest, InterruptedRecordsFoldTheirLastStage) {
  // The approval flag is needed for the "已手动批准" part of the overview checked at the end.
  Record r = Begin(runJob(), kIncoming, true);
  ASSERT_TRUE(r.MarkApproved());
  ASSERT_TRUE(r.MarkExecuting());
  ASSERT_TRUE(r.Observe(frame(1, "partial")));
  const std::uint64_t id = r.id();
  Reopen();  // the old Log's open record is simply gone, as after a crash
  const Snapshot snap = log_.History({});
  ASSERT_EQ(snap.items.size(), 1u);
  EXPECT_EQ(snap.items[0].status, "记录中断");
  ASSERT_TRUE(snap.detail);
  EXPECT_EQ(snap.detail->id, id);
  EXPECT_EQ(snap.detail->stdout_text, "partial");
  EXPECT_NE(
      snap.detail->overview.find(
          "未记录到任务结束，已收到的输出仍然保留。\n最后确认：已进入执行阶段，进程是否启动未知"),
      std::string::npos);
  EXPECT_NE(snap.detail->overview.find(" · 远端退出码未知"), std::string::npos);
  EXPECT_NE(snap.detail->overview.find(" · 已手动批准"), std::string::npos);
}

TEST_F(ViewsTest, HostileRecordDirectories) {
  const std::vector<std::uint64_t> ids = Finished(6);
  const std::string outside = base_ + "/outside.json";
  writeFile(outside, readFile(Path(ids[0], "job.json")));
  // 1: job.json names another ID.
  std::string other = readFile(Path(ids[1], "job.json"));
  // The file stays well-formed JSON, but the ID inside no longer matches the directory it lies in.
  other.replace(other.find(std::to_string(ids[1])), std::to_string(ids[1]).size(), "7");
  writeFile(Path(ids[1], "job.json"), other);
  // 2: job.json is a link to a file outside.
  ::unlink(Path(ids[2], "job.json").c_str());
  ASSERT_EQ(::symlink(outside.c_str(), Path(ids[2], "job.json").c_str()), 0);
  // 3: job.json is a directory.
  ::unlink(Path(ids[3], "job.json").c_str());
  ASSERT_EQ(::mkdir(Path(ids[3], "job.json").c_str(), 0700), 0);
  // 4: result.json is oversized (over 512 KiB): shown as interrupted.
  writeFile(Path(ids[4], "result.json"),
            "{\"status\":\"已完成\"," + std::string(600000, ' ') + "}");
  // 5: truncated result.json: interrupted.
  writeFile(Path(ids[5], "result.json"), "{\"status\":\"已完");
  // A link named like a record and a stray file are no records at all.
  ASSERT_EQ(::symlink(Path(ids[0]).c_str(), (root_ + "/99").c_str()), 0);
  writeFile(root_ + "/98", "x");

  const Snapshot snap = log_.History({});
  std::vector<std::uint64_t> listed;
  for (const Item& item : snap.items) listed.push_back(item.id);
  // Damage to job.json removes a record from the list, as for ids[1] to ids[3]. Damage to
  // result.json only makes it look interrupted, so ids[4] and ids[5] stay.
  EXPECT_EQ(listed, (std::vector<std::uint64_t>{ids[5], ids[4], ids[0]}));
  EXPECT_EQ(snap.items[0].status, "记录中断");
  EXPECT_EQ(snap.items[1].status, "记录中断");
  EXPECT_EQ(snap.items[2].status, "已完成");
  // Unreadable records are reported beside the list instead of emptying it. Only the prefix is
  // compared, since the detail after it varies.
  EXPECT_EQ(snap.error.rfind("有一条记录无法读取：", 0), 0u);
}

TEST_F(ViewsTest, RowTitlesAndOverview) {
  protocol::Job job = runJob("0123456789012345678901234567890123456789");  // 40 characters
  job.kind = "codex";
  job.sandbox = "read-only";
  // Called directly so that the test can choose the peer name and directory. The name ends in a
  // direction override, which must reach the overview as a replacement mark.
  Result<Record> r = log_.BeginTracked(kOutgoing, "伙伴\u202e", "/srv", job, false, std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Complete(result(2, "出错\x1b")));
  const Snapshot snap = log_.History({});
  ASSERT_EQ(snap.items.size(), 1u);
  // The 40-character command is cut to 32 characters plus an ellipsis.
  EXPECT_EQ(snap.items[0].title, "发出 · 01234567890123456789012345678901…");
  // Room for a date and time to the second, in the form "2026-01-02 03:04:05".
  EXPECT_EQ(snap.items[0].time.size(), 19u);
  const std::string& overview = snap.detail->overview;
  EXPECT_EQ(overview.rfind("发出至 伙伴\ufffd · ", 0), 0u) << overview;
  // A finished task outcome without a process exit code adds no exit part.
  EXPECT_EQ(overview.find("退出码"), std::string::npos) << overview;
  EXPECT_NE(overview.find("\n工作目录：/srv · 超时 60 秒 · 沙箱 read-only\n出错\u241b"),
            std::string::npos)
      << overview;
  EXPECT_EQ(snap.detail->kind, "codex");
  // The record was begun without a proof and already has its result, so no lookup is offered.
  EXPECT_FALSE(snap.detail->can_lookup);

  Record spaced = Begin(runJob("  a \t\n b  "));
  ASSERT_TRUE(spaced.Complete(result(0)));
  // Each run of blanks, tabs and newlines becomes one space, and the ends are trimmed, which keeps
  // a row on one line.
  EXPECT_EQ(log_.History({}).items[0].title, "收到 · a b");
}

TEST(CodexProgress, Events) {
  const std::string out =
      "{\"type\":\"item.started\",\"item\":{\"type\":\"command_execution\",\"command\":\"ls\"}}\n"
      "not json\n"
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"command_execution\",\"command\":\"ls\","
      "\"aggregated_output\":\"a.txt\",\"exit_code\":1}}\n"
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"完成\"}}\n"
      "{\"type\":\"turn.failed\",\"error\":{\"message\":\"额度用尽\"}}\n"
      "{\"type\":\"error\",\"message\":\"重连\"}\n"
      "{\"type\":\"thread.started\"}";
  // The line that is not JSON and the thread.started event add nothing and do not stop the
  // parsing. A finished command prints its exit code and then its output, and an agent message is
  // followed by a blank line. The last input line has no newline, so an unterminated line must be
  // tolerated too.
  EXPECT_EQ(codexProgress(out), "$ ls\n命令结束：ls · 退出码 1\na.txt\n完成\n\n额度用尽\n重连\n");

  std::string many;
  const std::string line =
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"" +
      std::string(1000, 'x') + "\"}}\n";
  // A hundred messages of over 1000 bytes exceed the cap, so the text must stop early and end with
  // the pointer to the raw output.
  for (int i = 0; i < 100; ++i) many += line;
  const std::string capped = codexProgress(many);
  EXPECT_LT(capped.size(), 70000u);
  EXPECT_EQ(capped.substr(capped.size() - std::string("\n更多事件见原始输出。").size()),
            "\n更多事件见原始输出。");
}

TEST_F(ViewsTest, LiveShowsRunningRecordsWithTheirTails) {
  // Awaits approval for the whole test, so it must be absent from the two rows expected below.
  Record waiting = Begin(runJob("waiting"), kIncoming, true);
  protocol::Job codex = runJob("task");
  codex.kind = "codex";
  codex.sandbox = "read-only";
  Record older = Begin(runJob("older"));
  Record newer = Begin(codex);
  ASSERT_TRUE(older.Observe(frame(2, "warn\r\n")));
  ASSERT_TRUE(newer.Observe(frame(1,
                                  "{\"type\":\"item.started\",\"item\":{\"type\":\"command_"
                                  "execution\",\"command\":\"ls\"}}\n")));

  // An ID of 0 selects the newest running record.
  Snapshot snap = log_.Live(0);
  ASSERT_EQ(snap.items.size(), 2u);
  EXPECT_EQ(snap.items[0].id, newer.id());
  EXPECT_EQ(snap.items[0].status, "运行中");
  // The live list is not paged, so the page count stays 0.
  EXPECT_EQ(snap.list_pages, 0);
  ASSERT_TRUE(snap.detail);
  EXPECT_EQ(snap.detail->id, newer.id());
  EXPECT_EQ(snap.detail->progress, "$ ls\n");
  EXPECT_EQ(snap.detail->status, "运行中");

  snap = log_.Live(older.id());
  EXPECT_EQ(snap.detail->id, older.id());
  // The CR LF written above comes out as a plain newline because live text passes through the
  // display filter.
  EXPECT_EQ(snap.detail->stderr_text, "warn\n");
  EXPECT_EQ(snap.detail->overview.find("退出码"), std::string::npos);

  // A big output keeps the tail and shows the notice.
  ASSERT_TRUE(older.Observe(frame(1, std::string(70000, 'z'))));
  snap = log_.Live(older.id());
  // 70000 bytes exceed what the in-memory tail holds, so the text opens with the notice about
  // dropped output.
  EXPECT_EQ(snap.detail->stdout_text.rfind("实时窗口只显示最近的输出", 0), 0u);

  // Ending the records takes them out of the live view, which then has neither rows nor a detail.
  for (Record* r : {&waiting, &older, &newer}) r->FailBeforeStart("x");
  EXPECT_TRUE(log_.Live(0).items.empty());
  EXPECT_FALSE(log_.Live(0).detail);
}

}  // namespace
}  // namespace tovix::activity

namespace tovix::activity {
namespace {

TEST(ViewJson, KeysAndOmissions) {
  Snapshot snap;
  snap.items.push_back(
      Item{.id = 7, .title = "收到 · x", .time = "2026-01-02 03:04:05", .status = "运行中"});
  Detail d;
  d.id = 7;
  d.can_lookup = true;
  snap.detail = d;
  // The exact text pins key names, their order and which fields may vanish. The empty error and
  // folder and the false can_recover are left out, while empty texts such as input and the zero
  // page numbers are still written.
  EXPECT_EQ(EncodeJson(snap),
            "{\"items\":[{\"id\":7,\"title\":\"收到 · x\",\"time\":\"2026-01-02 03:04:05\","
            "\"status\":\"运行中\"}],\"detail\":{\"id\":7,\"kind\":\"\",\"status\":\"\","
            "\"overview\":\"\",\"input\":\"\",\"stdout\":\"\",\"stderr\":\"\",\"progress\":\"\","
            "\"outputPage\":0,\"outputPages\":0,\"canLookup\":true},\"listPage\":0,"
            "\"listPages\":0}");
  // Here the zero waiting count and the empty error are both dropped.
  EXPECT_EQ(EncodeJson(Status{.active = 1, .waiting = 0, .error = ""}), "{\"active\":1}");
  Result<Query> q = DecodeJson<Query>("{\"id\":5,\"listPage\":2,\"outputPage\":1,\"stderr\":true}");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, 5u);
  EXPECT_EQ(q->list_page, 2);
  // The key is "stderr" in JSON although the member is called stderr_stream.
  EXPECT_TRUE(q->stderr_stream);
}

}  // namespace
}  // namespace tovix::activity
