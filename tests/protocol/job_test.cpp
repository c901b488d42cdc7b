/*
 * Covers the jobs sent to a partner, the file requests carried inside their text, and the local
 * request that extends a job. A job is checked by Validate, and for kind "files" its text is
 * itself JSON, which FileRequest() parses and checks. The tables give the exact message for each
 * input, so they also fix which rule answers first when several are broken. Path checks follow
 * Windows rules, and the last tests pin the JSON wire form.
 */
#include "protocol/job.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/local.h"

namespace tovix::protocol {
namespace {

// A request ID has 64 characters; lower-case letters such as "a" pass, an upper-case "A" does not.
const std::string kRequestID(64, 'a');

Job RunJob() {
  return Job{.kind = "run", .text = "Get-Date", .timeout = 60};
}

Job FilesJob(std::string text) {
  return Job{.kind = "files", .text = std::move(text), .timeout = 60};
}

std::string ErrorOf(const Job& job) {
  tovix::Result<void> result = job.Validate();
  return result ? std::string() : result.error().text();
}

TEST(JobValidateTest, RulesInOrder) {
  const std::string text_message = "命令或提示词必须为非空文本，且不超过 32768 字节";
  struct Case {
    std::string name;
    Job job;
    std::string want;  // empty: valid
  };
  // The jobs below start from a valid one and usually change one thing, so the expected message
  // belongs to that change. Replay needs a request ID to refer to.
  Job replay_without_id = RunJob();
  replay_without_id.replay = true;
  Job upper_id = RunJob();
  upper_id.request_id = std::string(63, 'a') + "A";
  Job short_id = RunJob();
  short_id.request_id = std::string(63, 'a');
  Job tracked = RunJob();
  tracked.request_id = kRequestID;
  tracked.replay = true;
  Job run_sandbox = RunJob();
  run_sandbox.sandbox = "read-only";
  // Both the text and the sandbox are unacceptable here. The expected message is about the
  // sandbox, so that rule has to run before the general text check.
  Job codex_empty = RunJob();
  codex_empty.kind = "codex";
  codex_empty.text = "";
  Job codex_ok = RunJob();
  codex_ok.kind = "codex";
  codex_ok.sandbox = "workspace-write";
  // The text is not JSON either, but the directory is refused first.
  Job files_dir = FilesJob("not json");
  files_dir.dir = "C:\\x";
  Job files_ok = FilesJob(R"({"action":"list","path":"."})");
  Job files_bad = FilesJob(R"({"action":"LIST","path":"."})");
  Job connect = RunJob();
  connect.kind = "connect";
  Job pty = RunJob();
  pty.kind = "pty";
  Job max_text = RunJob();
  max_text.text = std::string(32768, 'x');
  Job long_text = RunJob();
  long_text.text = std::string(32769, 'x');
  Job spaces = RunJob();
  // U+3000 is included because a trim limited to ASCII white space would take this text for a real
  // command.
  spaces.text = " \t\n\u3000";
  // The explicit length keeps the NUL and the "b" behind it in the string.
  Job nul_text = RunJob();
  nul_text.text = std::string("a\0b", 3);
  Job bad_utf8 = RunJob();
  bad_utf8.text = "a\xff";
  Job long_dir = RunJob();
  long_dir.dir = std::string(2049, 'd');
  Job max_dir = RunJob();
  max_dir.dir = std::string(2048, 'd');
  Job long_device = RunJob();
  long_device.device = std::string(129, 'n');
  Job bad_device = RunJob();
  // The bytes C0 80 are an overlong encoding of NUL, which strict UTF-8 decoding refuses.
  bad_device.device = "n\xc0\x80";
  Job zero_timeout = RunJob();
  zero_timeout.timeout = 0;
  Job big_timeout = RunJob();
  big_timeout.timeout = 3601;
  Job one_timeout = RunJob();
  one_timeout.timeout = 1;
  Job max_timeout = RunJob();
  max_timeout.timeout = 3600;

  // Limits are inclusive and measured in bytes: 32768 for the text, 2048 for the directory and 1
  // to 3600 seconds for the timeout. A device of 129 bytes is too long.
  const Case cases[] = {
      {"valid run", RunJob(), ""},
      {"replay without id", replay_without_id, "任务 ID 无效"},
      {"upper-case id", upper_id, "任务 ID 无效"},
      {"63-character id", short_id, "任务 ID 无效"},
      {"tracked replay", tracked, ""},
      {"run with sandbox", run_sandbox, "PowerShell 不接受 --sandbox"},
      {"codex without sandbox", codex_empty, "Codex 沙箱只支持 read-only 或 workspace-write"},
      {"codex", codex_ok, ""},
      {"files with dir", files_dir, "文件操作使用伙伴指定的目录，不接受 --dir 或 --sandbox"},
      {"files list", files_ok, ""},
      {"files bad action", files_bad, "文件操作须为 list、read、write、mkdir 或 remove"},
      {"connect", connect, "未知操作"},
      {"pty", pty, "未知操作"},
      {"text of 32768 bytes", max_text, ""},
      {"text of 32769 bytes", long_text, text_message},
      {"only white space", spaces, text_message},
      {"NUL in text", nul_text, text_message},
      {"invalid UTF-8 text", bad_utf8, text_message},
      {"dir of 2049 bytes", long_dir, "目录或设备名无效"},
      {"dir of 2048 bytes", max_dir, ""},
      {"device of 129 bytes", long_device, "目录或设备名无效"},
      {"overlong UTF-8 device", bad_device, "目录或设备名无效"},
      {"timeout 0", zero_timeout, "超时须在 1 到 3600 秒之间"},
      {"timeout 3601", big_timeout, "超时须在 1 到 3600 秒之间"},
      {"timeout 1", one_timeout, ""},
      {"timeout 3600", max_timeout, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.job), c.want) << c.name;
}

std::string FileRequestError(const std::string& text) {
  tovix::Result<FileRequest> request = FilesJob(text).FileRequest();
  return request ? std::string() : request.error().text();
}

std::string PathRequest(std::string_view action, std::string_view path) {
  return EncodeJson(FileRequest{.action = std::string(action), .path = std::string(path)});
}

TEST(FileRequestTest, ParsesAndChecks) {
  const std::string action = "文件操作须为 list、read、write、mkdir 或 remove";
  const std::string relative = "请使用指定目录中的相对路径，分隔符用 /";
  const std::string name = "文件路径包含无效的名称";
  struct Case {
    std::string text;
    std::string want;
  };
  // Malformed JSON, a wrong member type and an unknown action share one message. The text of 32760
  // letters makes 32787 bytes of JSON, over the job's limit of 32768, so it gets that message too
  // and not the one about paths. Paths that leave the directory or name a device are reported as
  // not relative, while odd elements inside it are invalid names: "a/../../b" is the first kind,
  // "a/../b" the second. The prefix ".tovix-write-" is reserved at the start of an element, in any
  // case. Only "list" accepts ".".
  const Case cases[] = {
      {PathRequest("read", "docs/a.txt"), ""},
      {PathRequest("list", "."), ""},
      {PathRequest("read", "."), name},
      {PathRequest("mkdir", "新建文件夹/子目录"), ""},
      {R"({"action":"write","path":"a.txt","content":"x"})", ""},
      {R"({"action":"read","path":"a.txt","content":"x"})", "只有 write 接受文件内容"},
      {R"({"action":"Read","path":"a.txt"})", action},
      {R"({"action":"read","path":5})", action},
      {"[]", action},
      {"not json", action},
      {R"({"action":"read","path":"a"} x)", action},
      {"{\"action\":\"read\",\"path\":\"" + std::string(32760, 'a') + "\"}", action},
      {PathRequest("read", std::string(2049, 'a')), relative},
      {PathRequest("read", "a\\b"), relative},
      {PathRequest("read", "C:a"), relative},
      {PathRequest("read", "a:b"), relative},
      {PathRequest("read", "/etc/passwd"), relative},
      {PathRequest("read", "//server/share"), relative},
      {PathRequest("read", ""), relative},
      {PathRequest("read", ".."), relative},
      {PathRequest("read", "a/../../b"), relative},
      {PathRequest("read", "NUL"), relative},
      {PathRequest("read", "docs/com1.txt"), relative},
      {PathRequest("read", "a/./b"), name},
      {PathRequest("read", "a//b"), name},
      {PathRequest("read", "a/"), name},
      {PathRequest("read", "a/../b"), name},
      {PathRequest("read", "dir./b"), name},
      {PathRequest("read", "dir /b"), name},
      {PathRequest("write", ".tovix-write-123"), name},
      {PathRequest("write", "a/.TOVIX-Write-x"), name},
      {PathRequest("write", "a/b.tovix-write-x"), ""},
      {PathRequest("read", "a\x01"), name},
      {PathRequest("read", "a\u0085"), name},
      {PathRequest("read", "a\x7f"), name},
  };
  for (const Case& c : cases) EXPECT_EQ(FileRequestError(c.text), c.want) << c.text;

  // The unknown member "extra" is ignored here and does not appear in the parsed request.
  tovix::Result<FileRequest> request =
      FilesJob(R"({"action":"write","path":"a.txt","content":"hi","extra":1})").FileRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, (FileRequest{.action = "write", .path = "a.txt", .content = "hi"}));
}

TEST(FileRequestTest, LocalWindowsPaths) {
  struct Case {
    std::string path;
    bool local;
  };
  // The check works on the text of the path: "a\\.." returns to the starting directory and is
  // local, while "a\\..\\.." climbs above it. Windows device names count in any case, with an
  // extension or with trailing spaces. The superscript digits 1 to 3 act as port numbers after COM
  // and LPT, but superscript 4 does not, and neither do 0 and 10.
  const Case cases[] = {
      {"a", true},
      {"a\\b.txt", true},
      {"a\\..\\b", true},
      {".\\a", true},
      {"a\\..", true},
      {"", false},
      {"\\a", false},
      {"\\\\server\\share", false},
      {"/a", false},
      {"C:", false},
      {"C:a", false},
      {"C:\\a", false},
      {"a:stream", false},
      {"..", false},
      {"..\\a", false},
      {"a\\..\\..", false},
      {"a\\b\\..\\..\\..\\c", false},
      {"CON", false},
      {"con", false},
      {"Prn", false},
      {"aux.txt", false},
      {"nul.tar.gz", false},
      {"NUL  ", false},
      {"NUL .txt", false},
      {"a\\COM1", false},
      {"lpt9.log", false},
      {"COM\u00b9", false},
      {"LPT\u00b2.txt", false},
      {"COM\u00b3", false},
      {"CONIN$", false},
      {"conout$.x", false},
      {"COM0", true},
      {"COM10", true},
      {"LPT", true},
      {"CONSOLE", true},
      {"NULL", true},
      {"xCON", true},
      {"COM\u2074", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalWindowsPath(c.path), c.local) << c.path;
}

TEST(JobJsonTest, WireForm) {
  Job job = RunJob();
  EXPECT_EQ(EncodeJson(job), R"({"kind":"run","text":"Get-Date","timeout":60})");
  job.device = "笔记本";
  job.dir = "C:\\work";
  job.sandbox = "x";
  job.request_id = kRequestID;
  job.replay = true;
  const std::string json = EncodeJson(job);
  EXPECT_EQ(json, R"({"kind":"run","device":"笔记本","dir":"C:\\work","text":"Get-Date",)"
                  R"("timeout":60,"sandbox":"x","requestId":")" +
                      kRequestID + R"(","replay":true})");
  EXPECT_EQ(DecodeJson<Job>(json).value(), job);
  // The timeout must be a JSON integer; fractions and numeric strings are refused instead of being
  // converted.
  EXPECT_FALSE(DecodeJson<Job>(R"({"kind":"run","timeout":1.5})"));
  EXPECT_FALSE(DecodeJson<Job>(R"({"kind":"run","timeout":"60"})"));
}

TEST(LocalRequestTest, JobMembersAtTopLevel) {
  LocalRequest request;
  // The cast assigns only the Job part of the request and leaves the members added by LocalRequest
  // as they are.
  static_cast<Job&>(request) = RunJob();
  // The control value is kept as raw JSON, and its spaces are gone in the encoded form below.
  request.control = *JsonRaw::Parse(R"({ "action": "mode", "value": "relay" })");
  // This number is 2^53 - 1, the top of the range in which a double holds every integer exactly,
  // so the ID must pass through JSON without rounding.
  request.target = SessionTarget{.device_id = "t1-x", .session_id = 9007199254740991};
  const std::string json = EncodeJson(request);
  EXPECT_EQ(json, R"({"kind":"run","text":"Get-Date","timeout":60,)"
                  R"("control":{"action":"mode","value":"relay"},)"
                  R"("target":{"device_id":"t1-x","session_id":9007199254740991}})");
  // Strict decoding has to accept the members that encoding has just produced.
  tovix::Result<LocalRequest> decoded = DecodeJson<LocalRequest>(json, {.strict = true});
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, request);
  EXPECT_TRUE(decoded->Validate());

  LocalRequest lookup;
  lookup.lookup = kRequestID;
  // Kind, text and timeout appear even when empty or zero, so a pure lookup still carries the
  // job's basic members.
  EXPECT_EQ(EncodeJson(lookup),
            R"({"kind":"","text":"","timeout":0,"lookup":")" + kRequestID + R"("})");
  // An explicit null for control reads as an empty value, the same as a missing one.
  EXPECT_EQ(DecodeJson<LocalRequest>(R"({"recover":"x","control":null})")->control.empty(), true);

  const LocalJobInfo info{.record_id = 7, .request_id = "r", .phase = "submitted"};
  EXPECT_EQ(EncodeJson(info), R"({"record_id":7,"request_id":"r","phase":"submitted"})");
  // The record ID is written even when it is zero, while empty strings are left out.
  EXPECT_EQ(EncodeJson(LocalJobInfo{}), R"({"record_id":0})");
}

}  // namespace
}  // namespace tovix::protocol
