/*
 * Maps the archive's records to JSON text and back. Each WriteJson and ReadJson pair names the
 * keys of one type, and the encode and decode functions run them through the base JSON codec.
 * Encoders append a final newline, with claims compact and the other records indented; decoders
 * share one set of options and hand failures back in the Result. A key changed in a writer must
 * change in its reader too, or saved files lose that field.
 */
#include "activity/records.h"

#include "base/json.h"

namespace tovix::activity {

namespace {
// All four decoders share the 524288-byte (512 KiB) cap, the same limit SaveRemote puts on reading
// an old remote result.
constexpr JsonDecodeOptions kFileOptions{.strict = false, .max_bytes = kJsonLimit};
}  // namespace

void WriteJson(JsonObjectWriter& out, const Claim& value) {
  out.Field("recordId", value.record_id);
  out.FieldOmitEmpty("proof", value.proof);
}
void ReadJson(JsonObjectReader& in, Claim& value) {
  in.Field("recordId", value.record_id);
  in.Field("proof", value.proof);
}

void WriteJson(JsonObjectWriter& out, const RequestProof& value) {
  out.Field("deviceId", value.device_id);
  out.Field("secret", value.secret);
}
// The secret's length is not checked here; Log::Proof requires 32 bytes and a matching request ID
// before it hands the proof out.
void ReadJson(JsonObjectReader& in, RequestProof& value) {
  in.Field("deviceId", value.device_id);
  in.Field("secret", value.secret);
}

void WriteJson(JsonObjectWriter& out, const Meta& value) {
  out.Field("id", value.id);
  out.Field("direction", value.direction);
  out.FieldOmitEmpty("peer", value.peer);
  out.Field("directory", value.directory);
  out.Field("job", value.job);
  out.Field("started", value.started);
  out.FieldOmitEmpty("recoverable", value.recoverable);
  out.FieldOmitEmpty("lastStage", value.last_stage);
  out.FieldOmitEmpty("approved", value.approved);
}
void ReadJson(JsonObjectReader& in, Meta& value) {
  in.Field("id", value.id);
  in.Field("direction", value.direction);
  in.Field("peer", value.peer);
  in.Field("directory", value.directory);
  in.Field("job", value.job);
  in.Field("started", value.started);
  in.Field("recoverable", value.recoverable);
  in.Field("lastStage", value.last_stage);
  in.Field("approved", value.approved);
}

// RemoteStatus distinguishes a missing exit code from a present one, so an unset optional must not
// turn into a number here.
void WriteJson(JsonObjectWriter& out, const RecordOutcome& value) {
  out.Field("status", value.status);
  out.FieldOmitEmpty("message", value.message);
  out.FieldOmitEmpty("exitCode", value.exit_code);
  out.Field("ended", value.ended);
  out.FieldOmitEmpty("approved", value.approved);
  out.FieldOmitEmpty("saveError", value.save_error);
  out.FieldOmitEmpty("reason", value.reason);
  out.FieldOmitEmpty("executing", value.executing);
  out.FieldOmitEmpty("outcome", value.outcome);
}
void ReadJson(JsonObjectReader& in, RecordOutcome& value) {
  in.Field("status", value.status);
  in.Field("message", value.message);
  in.Field("exitCode", value.exit_code);
  in.Field("ended", value.ended);
  in.Field("approved", value.approved);
  in.Field("saveError", value.save_error);
  in.Field("reason", value.reason);
  in.Field("executing", value.executing);
  in.Field("outcome", value.outcome);
}

std::string encodeMeta(const Meta& meta) {
  return EncodeJsonIndent(meta) + "\n";
}
Result<Meta> decodeMeta(std::string_view text) {
  return DecodeJson<Meta>(text, kFileOptions);
}

std::string encodeOutcome(const RecordOutcome& outcome) {
  return EncodeJsonIndent(outcome) + "\n";
}
Result<RecordOutcome> decodeOutcome(std::string_view text) {
  return DecodeJson<RecordOutcome>(text, kFileOptions);
}

std::string encodeClaim(const Claim& claim) {
  return EncodeJson(claim) + "\n";
}
Result<Claim> decodeClaim(std::string_view text) {
  return DecodeJson<Claim>(text, kFileOptions);
}

std::string encodeRemote(const protocol::JobStatus& status) {
  return EncodeJsonIndent(status) + "\n";
}
// Checks only that the JSON decodes to the type; SaveRemote asks Valid about the request ID before
// it relies on the status.
Result<protocol::JobStatus> decodeRemote(std::string_view text) {
  return DecodeJson<protocol::JobStatus>(text, kFileOptions);
}

}  // namespace tovix::activity
