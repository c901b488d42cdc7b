/*
 * Pins down how a job's end is described, checked, worded for the user and turned into JSON.
 * Table-driven tests build small values through helpers, pass them to the protocol types and
 * compare whole results, so a field that goes wrong shows up without its own check. Results are
 * reduced to an outcome, and job statuses may carry an outcome that changes their summary text.
 * The later tests cover the values around a job: request IDs, output offsets, replay requests and
 * terminal sizes. JSON checks compare exact text where key names and omitted fields matter, and
 * round trips elsewhere.
 */
#include "protocol/outcome.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/job_status.h"
#include "protocol/offsets.h"
#include "protocol/pty.h"
#include "protocol/request_id.h"
#include "protocol/result.h"

namespace tovix::protocol {
namespace {

Outcome Described(const Result& result, bool meaningful) {
  return result.Describe(meaningful);
}

// Nothing is checked here, so tests can also build invalid pairs such as "canceled" with exit 5.
// The audit mark keeps its default and has to be set afterwards.
Outcome Make(std::string_view state, std::optional<std::uint32_t> exit = std::nullopt,
             std::string_view reason = "") {
  Outcome outcome;
  outcome.state = state;
  outcome.exit = exit;
  outcome.reason = reason;
  return outcome;
}

TEST(OutcomeTest, Valid) {
  EXPECT_TRUE(Make("finished").Valid());
  EXPECT_TRUE(Make("finished", 3).Valid());
  // These states are valid just without an exit code. A code of 0 counts as present, so it makes
  // them invalid as much as 5 would.
  for (const char* state : {"canceled", "timed-out", "not-started", "result-unknown"}) {
    EXPECT_TRUE(Make(state).Valid()) << state;
    EXPECT_FALSE(Make(state, 0).Valid()) << state;
  }
  EXPECT_FALSE(Make("").Valid());
  EXPECT_FALSE(Make("executing").Valid());
}

TEST(OutcomeTest, Describe) {
  struct Case {
    const char* name;
    Result result;
    bool meaningful;
    Outcome want;
  };
  // A valid stored outcome wins over the code. Otherwise the reason and the code decide: 130 or
  // 124 means canceled or timed out when an error comes with it, while without one it is the
  // process's own exit code. An exit code is reported just when it is meaningful and no error
  // hides it. The last row stores "canceled" with exit 5, which is invalid, so code 5 is described
  // afresh as finished with 5.
  const Case cases[] = {
      {"exit code", {.code = 3}, true, Make("finished", 3)},
      {"files job", {.code = 3}, false, Make("finished")},
      {"error hides exit code", {.code = 1, .error = "x"}, true, Make("finished")},
      {"canceled",
       {.code = 130, .error = "远端任务已取消", .reason = "canceled"},
       true,
       Make("canceled", std::nullopt, "canceled")},
      {"130 with error", {.code = 130, .error = "x"}, true, Make("canceled")},
      {"130 without error", {.code = 130}, true, Make("finished", 130)},
      {"timed out",
       {.code = 124, .error = "x", .reason = "timed-out"},
       true,
       Make("timed-out", std::nullopt, "timed-out")},
      {"124 with error", {.code = 124, .error = "x"}, true, Make("timed-out")},
      {"124 without error", {.code = 124}, true, Make("finished", 124)},
      {"denied",
       {.code = 77, .error = "x", .reason = "denied"},
       true,
       Make("not-started", std::nullopt, "denied")},
      {"start failed",
       {.code = 127, .error = "x", .reason = "start-failed"},
       true,
       Make("not-started", std::nullopt, "start-failed")},
      {"not submitted",
       {.code = 125, .reason = "not-submitted"},
       true,
       Make("not-started", std::nullopt, "not-submitted")},
      {"duplicate",
       {.code = 125, .reason = "duplicate-request"},
       true,
       Make("not-started", std::nullopt, "duplicate-request")},
      {"unknown",
       {.code = 126, .error = "x", .reason = "result-unknown"},
       true,
       Make("result-unknown", std::nullopt, "result-unknown")},
      {"audit failed",
       {.code = 125, .error = "x", .reason = "audit-failed"},
       true,
       Make("finished", std::nullopt, "audit-failed")},
      {"valid outcome kept", {.code = 0, .outcome = Make("timed-out")}, true, Make("timed-out")},
      {"invalid outcome replaced",
       {.code = 5, .outcome = Make("canceled", 5)},
       true,
       Make("finished", 5)},
  };
  for (const Case& c : cases) EXPECT_EQ(Described(c.result, c.meaningful), c.want) << c.name;
}

TEST(OutcomeTest, WithAuditFailure) {
  const Result plain{.code = 0, .approved = true, .request_id = "id"};
  // The source is const, so the marked result is a separate value: code 0 becomes 125 and the
  // message becomes the error, while approval and request ID carry over.
  const Result failed = plain.WithAuditFailure("审计记录不完整");
  EXPECT_EQ(failed.code, 125u);
  EXPECT_EQ(failed.error, "审计记录不完整");
  EXPECT_TRUE(failed.approved);
  EXPECT_EQ(failed.request_id, "id");
  ASSERT_TRUE(failed.outcome);
  Outcome want = Make("finished");
  // Make cannot set this mark, and without it the comparison of whole outcomes below would fail.
  want.audit_incomplete = true;
  EXPECT_EQ(*failed.outcome, want);  // exit code not meaningful here

  const Result canceled{.code = 130,
                        .error = "已取消",
                        .reason = "canceled",
                        .outcome = Make("canceled", std::nullopt, "canceled")};
  // This result already has an error and an outcome. The new message is joined to the old one with
  // a full-width semicolon, and the reason and state survive, so the audit failure does not hide
  // the cancellation.
  const Result marked = canceled.WithAuditFailure("无法保存");
  EXPECT_EQ(marked.error, "已取消；无法保存");
  EXPECT_EQ(marked.reason, "canceled");
  EXPECT_EQ(marked.outcome->state, "canceled");
  EXPECT_TRUE(marked.outcome->audit_incomplete);
}

TEST(OutcomeTest, ResultJson) {
  // Fields left at their defaults are omitted, but code is written even when it is 0.
  Result result{.code = 0};
  EXPECT_EQ(EncodeJson(result), R"({"code":0})");
  result = {.code = 2,
            .error = "e",
            .reason = "r",
            .approved = true,
            .request_id = "id",
            .outcome = Make("finished", 0)};
  // The result's code 2 and the outcome's exit code 0 are separate values under separate keys. The
  // 0 has to appear, since a missing processExitCode means that no exit code is known.
  const std::string json = EncodeJson(result);
  EXPECT_EQ(json, R"({"code":2,"error":"e","reason":"r","approved":true,"requestId":"id",)"
                  R"("outcome":{"state":"finished","processExitCode":0}})");
  EXPECT_EQ(DecodeJson<Result>(json).value(), result);
  // Decoding refuses values outside the unsigned 32-bit range instead of wrapping them: -1 lies
  // below it, and 4294967296 is 2^32, one above its maximum.
  EXPECT_FALSE(DecodeJson<Result>(R"({"code":-1})"));
  EXPECT_FALSE(DecodeJson<Result>(R"({"code":4294967296})"));
}

TEST(StageTest, Labels) {
  EXPECT_EQ(Label("received"), "已登记任务");
  EXPECT_EQ(Label("awaiting-approval"), "等待批准");
  EXPECT_EQ(Label("approved"), "已手动批准");
  EXPECT_EQ(Label("execution-entered"), "已进入执行阶段，进程是否启动未知");
  // Stages and job states are different sets: "executing" is a valid state below but has no stage
  // label. Text without a label gives an empty string, not the text itself.
  EXPECT_EQ(Label("executing"), "");
  EXPECT_EQ(Label(""), "");
}

// The ID is the SHA-256 of these 32 bytes as 64 hex digits. It serves both as the status's own ID
// and as the one Valid expects.
const std::string kID = RequestID(crypto::Bytes(32, 9));

// Sets just the ID and the state. For "finished" and "not-started" that is not yet a valid status,
// because those need an exit code.
JobStatus Status(std::string_view state) {
  JobStatus status;
  status.request_id = kID;
  status.state = state;
  return status;
}

TEST(JobStatusTest, Valid) {
  struct Case {
    const char* name;
    JobStatus status;
    bool valid;
  };
  // Works on its own copy and returns it, so a row can be written as one expression and rows do
  // not affect each other.
  auto with = [](JobStatus status, auto&& change) {
    change(status);
    return status;
  };
  // Most refused rows differ from an accepted one in a single field, which ties the refusal to
  // that field. An exit code is required for "finished" and "not-started" and refused for
  // "received".
  const Case cases[] = {
      {"finished with exit", with(Status("finished"), [](auto& s) { s.exit = 0; }), true},
      {"finished without exit", Status("finished"), false},
      {"not-started with exit", with(Status("not-started"), [](auto& s) { s.exit = 77; }), true},
      {"not-started without exit", Status("not-started"), false},
      {"received", Status("received"), true},
      {"received with exit", with(Status("received"), [](auto& s) { s.exit = 0; }), false},
      {"awaiting-approval", Status("awaiting-approval"), true},
      {"executing", Status("executing"), true},
      {"executing with output",
       with(Status("executing"),
            [](auto& s) {
              // The same offsets are accepted for "interrupted" below, so here it is the state
              // that makes them invalid.
              s.output = Offsets{0, 10};
            }),
       false},
      {"unrecorded", Status("unrecorded"), true},
      {"interrupted with output",
       with(Status("interrupted"),
            [](auto& s) {
              s.output = Offsets{0, 10};
            }),
       true},
      {"negative output",
       with(Status("interrupted"),
            [](auto& s) {
              // The state allows output, so the refusal comes from the -1 alone; a good stderr
              // offset does not make up for it.
              s.output = Offsets{-1, 10};
            }),
       false},
      {"synced without output",
       with(Status("interrupted"), [](auto& s) { s.output_synced = true; }), false},
      {"unknown state", Status("running"), false},
      {"known stage", with(Status("received"), [](auto& s) { s.last_stage = "approved"; }), true},
      {"unknown stage", with(Status("received"), [](auto& s) { s.last_stage = "started"; }), false},
      {"invalid outcome",
       with(Status("interrupted"), [](auto& s) { s.outcome = Make("canceled", 1); }), false},
      {"other request",
       with(Status("received"), [](auto& s) { s.request_id = std::string(64, 'b'); }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.Valid(kID), c.valid) << c.name;

  JobStatus upper = Status("received");
  for (char& ch : upper.request_id) ch = static_cast<char>(std::toupper(ch));
  // Both sides are the same string, so a mismatch cannot be the cause: the uppercase format itself
  // is refused. This relies on kID containing at least one hex letter.
  EXPECT_FALSE(upper.Valid(upper.request_id));

  EXPECT_TRUE(Status("finished").Terminal());
  EXPECT_TRUE(Status("not-started").Terminal());
  // An interrupted job has no confirmed result, so it does not count as terminal although it may
  // have run.
  EXPECT_FALSE(Status("interrupted").Terminal());
  EXPECT_FALSE(Status("executing").Terminal());
}

TEST(JobStatusTest, Summary) {
  struct Case {
    JobStatus status;
    std::string want;
  };
  auto with = [](JobStatus status, auto&& change) {
    change(status);
    return status;
  };
  // Several fields can be set at once, so the rows also fix which one decides the text. Summary
  // has to give text for statuses that Valid refuses as well: the last row, "finished" with no
  // exit code, reads the same as a bare "interrupted".
  const Case cases[] = {
      {with(Status("interrupted"), [](auto& s) { s.last_stage = "approved"; }),
       "远端未保留完整结果，任务可能已执行。最后确认：已手动批准"},
      {with(Status("interrupted"),
            [](auto& s) {
              s.output = Offsets{1, 2};
              // Synced output changes the wording, but the result is still reported as unknown.
              s.output_synced = true;
            }),
       "已补齐远端保存的输出，任务结果仍未知"},
      {Status("interrupted"), "远端未保留完整结果，任务可能已执行"},
      {with(Status("finished"),
            [](auto& s) {
              s.exit = 0;
              s.output = Offsets{1, 2};
              // With an exit code present, the sync message takes the place of the exit code text
              // that the row with exit 2 gets.
              s.output_synced = true;
            }),
       "已同步远端记录"},
      {with(Status("finished"), [](auto& s) { s.outcome = Make("canceled"); }), "远端任务已取消"},
      {with(Status("finished"), [](auto& s) { s.outcome = Make("finished", 4); }),
       "远端已确认：任务已结束，进程退出码 4"},
      {with(Status("finished"), [](auto& s) { s.outcome = Make("finished"); }),
       "远端已确认：任务已结束"},
      {with(Status("finished"), [](auto& s) { s.outcome = Make("timed-out"); }), "远端任务已超时"},
      {with(Status("finished"), [](auto& s) { s.outcome = Make("result-unknown"); }),
       "远端任务结果未知"},
      {with(Status("not-started"),
            [](auto& s) {
              s.outcome = Make("not-started");
              // The reason picks the wording even beside an outcome, as "restricted" does without
              // one.
              s.reason = "denied";
            }),
       "远端已拒绝，任务未执行"},
      {with(Status("finished"), [](auto& s) { s.exit = 2; }), "远端已确认：任务已结束，退出码 2"},
      {with(Status("received"), [](auto& s) { s.last_stage = "approved"; }),
       "远端已批准，尚未进入执行阶段"},
      {Status("received"), "远端已收到，尚未进入执行阶段"},
      {Status("executing"), "远端已进入执行阶段，尚未收到结果"},
      {Status("unrecorded"), "远端没有此任务的记录，无法确认是否执行"},
      {with(Status("not-started"), [](auto& s) { s.reason = "restricted"; }),
       "远端权限拦截，任务未执行"},
      {with(Status("not-started"), [](auto& s) { s.reason = "approval-expired"; }),
       "远端批准超时，任务未执行"},
      {with(Status("not-started"), [](auto& s) { s.reason = "start-failed"; }),
       "远端已确认：任务未进入执行阶段"},
      {Status("awaiting-approval"), "远端仍在等待批准"},
      {Status("finished"), "远端未保留完整结果，任务可能已执行"},
  };
  // Rows have no names, so a failure is traced by its wanted text, which just the bare
  // "interrupted" and "finished" rows share.
  for (const Case& c : cases) EXPECT_EQ(c.status.Summary(), c.want);
}

TEST(JobStatusTest, Json) {
  JobStatus status = Status("interrupted");
  status.last_stage = "execution-entered";
  status.output = Offsets{0, 10};
  const std::string json = EncodeJson(status);
  // The unset exit, outcome and sync flag leave no keys, while a stdout offset of 0 is written
  // because output as a whole is present.
  EXPECT_EQ(json, R"({"requestId":")" + kID +
                      R"(","state":"interrupted","lastStage":"execution-entered",)"
                      R"("output":{"stdout":0,"stderr":10}})");
  EXPECT_EQ(DecodeJson<JobStatus>(json).value(), status);
  // An exit of 0 must come back as present, not as missing, for the round trip to compare equal.
  status.exit = 0;
  status.outcome = Make("finished", 0);
  status.output_synced = true;
  EXPECT_EQ(DecodeJson<JobStatus>(EncodeJson(status)).value(), status);
}

TEST(RequestIDTest, SecretAndID) {
  const crypto::Bytes secret = NewProof();
  EXPECT_EQ(secret.size(), 32u);
  // A generator that returned a constant would fail here.
  EXPECT_NE(NewProof(), secret);
  EXPECT_TRUE(ValidRequestID(RequestID(secret)));
  // SHA-256 of the empty input, as a fixed point.
  EXPECT_EQ(RequestID({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Each line breaks one rule: 63 and 65 miss the 64 digits that a 32-byte hash needs, "g" is not
  // a hex digit, and "A" is one but in upper case.
  EXPECT_FALSE(ValidRequestID(std::string(63, 'a')));
  EXPECT_FALSE(ValidRequestID(std::string(65, 'a')));
  EXPECT_FALSE(ValidRequestID(std::string(64, 'g')));
  EXPECT_FALSE(ValidRequestID(std::string(64, 'A')));
}

TEST(OffsetsTest, WithinAndReplayJson) {
  // The two streams are compared separately and equal offsets pass: {1, 2} fits {5, 2}, but fails
  // against {0, 2} on stdout and {1, 1} on stderr.
  EXPECT_TRUE((Offsets{0, 0}).Within({0, 0}));
  EXPECT_TRUE((Offsets{1, 2}).Within({5, 2}));
  EXPECT_FALSE((Offsets{1, 2}).Within({0, 2}));
  EXPECT_FALSE((Offsets{1, 2}).Within({1, 1}));
  // Here -1 is below the limit of 5, so the refusal shows that offsets also have a lower bound of
  // 0.
  EXPECT_FALSE((Offsets{-1, 0}).Within({5, 5}));

  // In base64 the first 30 bytes of 0xff give 40 slashes; the last two give two more, then "8" for
  // the four remaining one bits and "=" as padding. The slashes also show the standard alphabet,
  // written without JSON escaping.
  const ReplayRequest request{.proof = crypto::Bytes(32, 0xff), .from = {1, 2}, .through = {3, 4}};
  const std::string json = EncodeJson(request);
  EXPECT_EQ(json, R"({"proof":"//////////////////////////////////////////8=",)"
                  R"("from":{"stdout":1,"stderr":2},"through":{"stdout":3,"stderr":4}})");
  tovix::Result<ReplayRequest> decoded = DecodeJson<ReplayRequest>(json);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->proof, request.proof);
  EXPECT_EQ(decoded->through, request.through);
}

TEST(PTYTest, NormalisedSizes) {
  struct Case {
    std::uint16_t cols, rows, want_cols, want_rows;
  };
  // A size of 0 by 0 becomes the default 80 by 24. Other values are held between 10 and 500, so 5
  // becomes 10, 501 becomes 500, and both limits stay as they are.
  const Case cases[] = {
      {0, 0, 80, 24},     {5, 1000, 10, 500}, {1, 9, 10, 10},
      {10, 500, 10, 500}, {120, 40, 120, 40}, {501, 65535, 500, 500},
  };
  for (const Case& c : cases) {
    const PTYRequest request = PTYRequest{.dir = "d", .cols = c.cols, .rows = c.rows}.Normalized();
    EXPECT_EQ(request.cols, c.want_cols);
    EXPECT_EQ(request.rows, c.want_rows);
    EXPECT_EQ(request.dir, "d");
    // The request and the bare size have to agree, so both go through the same rows.
    const PTYSize size = PTYSize{c.cols, c.rows}.Normalized();
    EXPECT_EQ(size, (PTYSize{c.want_cols, c.want_rows}));
  }
  // One column passes: a size out of range is left for Normalized to correct and is not an error.
  EXPECT_TRUE((PTYRequest{.cols = 1}).Validate());
  EXPECT_EQ(PTYRequest{.dir = std::string(2049, 'd')}.Validate().error().text(), "工作目录无效");
  // The explicit length 2 keeps the NUL in the string; built from the literal alone it would end
  // after "a" and the check would not be reached.
  EXPECT_EQ(PTYRequest{.dir = std::string("a\0", 2)}.Validate().error().text(), "工作目录无效");
  EXPECT_EQ(EncodeJson(PTYRequest{}), "{}");
  EXPECT_EQ(EncodeJson(PTYRequest{.dir = "d", .cols = 80, .rows = 24}),
            R"({"dir":"d","cols":80,"rows":24})");
  // Unlike the request above, which omits empty and zero fields, a size writes both numbers even
  // when they are 0.
  EXPECT_EQ(EncodeJson(PTYSize{}), R"({"cols":0,"rows":0})");
  // 65536 is one above the 16-bit maximum and must be refused, as wrapping would turn it into 0.
  EXPECT_FALSE(DecodeJson<PTYSize>(R"({"cols":65536})"));
}

}  // namespace
}  // namespace tovix::protocol
