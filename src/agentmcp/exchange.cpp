/*
 * Carries one request to the local App and turns the outcome into a result or an error text.
 * control and lookup build a LocalRequest, put a time limit on it and call collect, which gathers
 * the stdout frames that exchange delivers. exchange writes the request as one line of JSON and
 * reads frames until the result. Failures before that write are reported as not submitted, and
 * those from the write onwards as result unknown. ActivityView works apart from this path and only
 * rewrites a snapshot's IDs.
 */
#include "agentmcp/exchange.h"

#include <boost/json/value.hpp>

#include "crypto/bytes.h"
#include "local/pipe.h"
#include "protocol/request_id.h"

namespace tovix::agentmcp {
namespace {

protocol::Result Failure(std::uint32_t code, std::string_view reason, std::string text) {
  return protocol::Result{.code = code, .error = std::move(text), .reason = std::string(reason)};
}

protocol::Result CanceledBefore() {
  return Failure(protocol::kResultCodeCanceled, protocol::kReasonNotSubmitted,
                 std::string(kCanceledBeforeText));
}

// A failure once the request may have reached the App.
protocol::Result Unknown(const Context& ctx, const Error& error) {
  // Tested first because cancelling closes the connection, which then shows up here as an ordinary
  // read or write error.
  if (ctx.is_done()) {
    return Failure(protocol::kResultCodeCanceled, protocol::kReasonResultUnknown,
                   std::string(kCanceledAfterText));
  }
  return Failure(protocol::kResultCodeSystemFailure, protocol::kReasonResultUnknown,
                 Errorf(kBrokenText, error).text());
}

// Reads frames until the result; any failure is the returned error.
Result<protocol::Result> readReply(local::Conn& conn, const FrameHandler& on_frame) {
  for (;;) {
    auto frame = protocol::ReadLocalFrame(conn);
    if (!frame) return std::move(frame).error();
    if (frame->kind == protocol::kFrameResult) {
      return DecodeJson<protocol::Result>(crypto::AsText(frame->data));
    }
    // Without a handler, frames before the result are skipped; a handler's error stops the
    // reading.
    if (on_frame) {
      Result<void> handled = on_frame(*frame);
      if (!handled) return std::move(handled).error();
    }
  }
}

// A reply that must be one JSON object.
Result<std::string> ObjectText(std::string_view text) {
  // Parsing the text and writing it again ensures that the caller gets exactly one JSON object,
  // not an array, a bare value or broken text.
  auto parsed = ParseJson(text, {.max_bytes = kMaxCollected});
  if (!parsed || !parsed->is_object()) return Error(std::string(kBadAnswerText));
  std::string out;
  AppendJsonValue(out, *parsed);
  return out;
}

}  // namespace

protocol::Result exchange(const Context& ctx, const Dialer& dial, const FrameHandler& on_frame,
                          const protocol::LocalRequest& request) {
  if (ctx.is_done()) return CanceledBefore();
  // An empty dialer means the default local connection.
  auto dialed = dial ? dial(ctx) : local::DialLocal(ctx);
  if (!dialed) {
    if (ctx.is_done()) return CanceledBefore();
    return Failure(protocol::kResultCodeSystemFailure, protocol::kReasonNotSubmitted,
                   std::string(kNoAppText));
  }
  std::unique_ptr<local::Conn> conn = std::move(*dialed);
  local::Conn* raw = conn.get();
  // Closing the connection is how the App learns that the caller left.
  auto close_on_cancel = ctx.on_done([raw] { raw->Close(); });
  // Declared last, so it closes the connection on each later return while the cancel registration
  // and conn still exist.
  struct Closer {
    local::Conn* conn;
    ~Closer() { conn->Close(); }
  } closer{raw};
  // Catches a cancel that came during dialing. Nothing has been written yet, so it still counts as
  // not submitted.
  if (ctx.is_done()) return CanceledBefore();

  const std::string line = EncodeJson(request) + "\n";
  auto written = conn->Write(crypto::AsBytes(line));
  if (!written) return Unknown(ctx, written.error());
  auto result = readReply(*conn, on_frame);
  if (!result) return Unknown(ctx, result.error());
  return std::move(*result);
}

Collected collect(const Context& ctx, const Dialer& dial, const protocol::LocalRequest& request) {
  Collected collected;
  auto on_frame = [&collected](const protocol::Frame& frame) -> Result<void> {
    if (frame.kind != protocol::kFrameStdout) return Ok();
    // Checked before appending, so output stays within the cap; the error ends the exchange with
    // the result unknown.
    if (collected.output.size() + frame.data.size() > kMaxCollected) {
      return Error(std::string(kTooLargeText));
    }
    collected.output += crypto::AsText(frame.data);
    return Ok();
  };
  collected.result = exchange(ctx, dial, on_frame, request);
  return collected;
}

Result<std::string> control(const Context& ctx, const Dialer& dial, const CallLimits& limits,
                            const AgentRequest& request) {
  protocol::LocalRequest local;
  auto control_json = JsonRaw::Parse(EncodeJson(request));
  if (!control_json) return std::move(control_json).error();
  local.control = std::move(*control_json);
  const auto bound = request.action == kActionReview ? limits.review : limits.control;
  auto [call, cancel] = WithTimeout(ctx, bound);
  Collected collected = collect(call, dial, local);
  cancel();
  const protocol::Result& result = collected.result;
  if (result.code != 0) {
    // These two exact texts, with no output, are replaced by kOldAppText. The match is literal, so
    // a reworded message would pass through unchanged.
    if (collected.output.empty() &&
        (result.error == "本机任务请求无效" || result.error == "任务未提交：未知操作")) {
      return Error(std::string(kOldAppText));
    }
    return Error(result.error);
  }
  return ObjectText(collected.output);
}

Result<LookupAnswer> lookup(const Context& ctx, const Dialer& dial, const CallLimits& limits,
                            const std::string& request_id, bool recover) {
  if (!protocol::ValidRequestID(request_id)) return Error(std::string(kBadRequestIDText));
  protocol::LocalRequest local;
  (recover ? local.recover : local.lookup) = request_id;
  auto [call, cancel] = WithTimeout(ctx, recover ? limits.recover : limits.lookup);
  Collected collected = collect(call, dial, local);
  cancel();
  // A status that matches the request ID is returned even if the call failed, with the failure
  // text beside it; only without one does the error become the answer.
  if (!collected.output.empty()) {
    auto status = DecodeJson<protocol::JobStatus>(collected.output);
    if (status && status->request_id == request_id) {
      return LookupAnswer{.status = std::move(*status), .error = collected.result.error};
    }
  }
  if (!collected.result.error.empty()) return Error(collected.result.error);
  return Error(std::string(kNoStatusText));
}

// Rewrites item and detail IDs from numbers to text in place, since readers that hold numbers as
// doubles lose exactness above 2^53. One bad ID fails the whole snapshot.
Result<std::string> ActivityView(std::string_view snapshot) {
  auto parsed = ParseJson(snapshot, {.max_bytes = kMaxCollected});
  if (!parsed || !parsed->is_object()) return Error(std::string(kBadAnswerText));
  boost::json::object& object = parsed->get_object();
  // The ID of one item or of the detail: an unsigned integer, written as decimal text.
  auto convert = [](boost::json::value& entry) -> bool {
    boost::json::object* fields = entry.if_object();
    if (fields == nullptr) return false;
    boost::json::value* id = fields->if_contains("id");
    if (id == nullptr) return false;
    // Boost.JSON parses integers that fit in int64 as int64 and larger ones as uint64, so both are
    // handled: 7 becomes "7", while -1 and 1.5 are refused.
    if (id->is_uint64()) {
      *id = std::to_string(id->get_uint64());
    } else if (id->is_int64() && id->get_int64() >= 0) {
      *id = std::to_string(id->get_int64());
    } else {
      return false;
    }
    return true;
  };
  if (boost::json::value* items = object.if_contains("items"); items != nullptr && !items->is_null()) {
    if (!items->is_array()) return Error(std::string(kBadAnswerText));
    for (boost::json::value& item : items->get_array()) {
      if (!convert(item)) return Error(std::string(kBadAnswerText));
    }
  }
  if (boost::json::value* detail = object.if_contains("detail");
      detail != nullptr && !detail->is_null() && !convert(*detail)) {
    return Error(std::string(kBadAnswerText));
  }
  std::string out;
  AppendJsonValue(out, *parsed);
  return out;
}

}  // namespace tovix::agentmcp
