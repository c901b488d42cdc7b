/*
 * Converts the pipe's session target, request and job information records to and from JSON, with
 * the reader and writer of each record using the same member names.
 */
#include "protocol/local.h"

namespace tovix::protocol {

void WriteJson(JsonObjectWriter& out, const SessionTarget& value) {
  out.Field("device_id", value.device_id);
  out.Field("session_id", value.session_id);
}

void ReadJson(JsonObjectReader& in, SessionTarget& value) {
  in.Field("device_id", value.device_id);
  in.Field("session_id", value.session_id);
}

void WriteJson(JsonObjectWriter& out, const LocalRequest& value) {
  // The cast selects the overload for Job; without it the call would pick this same function and
  // recurse without end. Passing the same writer puts the job's members beside the four below.
  WriteJson(out, static_cast<const Job&>(value));
  out.FieldOmitEmpty("lookup", value.lookup);
  out.FieldOmitEmpty("recover", value.recover);
  out.FieldOmitEmpty("control", value.control);
  out.FieldOmitEmpty("target", value.target);
}

void ReadJson(JsonObjectReader& in, LocalRequest& value) {
  ReadJson(in, static_cast<Job&>(value));
  in.Field("lookup", value.lookup);
  in.Field("recover", value.recover);
  in.Field("control", value.control);
  in.Field("target", value.target);
}

void WriteJson(JsonObjectWriter& out, const LocalJobInfo& value) {
  // A record_id of 0 is still written, while the two texts are left out when empty.
  out.Field("record_id", value.record_id);
  out.FieldOmitEmpty("request_id", value.request_id);
  out.FieldOmitEmpty("phase", value.phase);
}

void ReadJson(JsonObjectReader& in, LocalJobInfo& value) {
  in.Field("record_id", value.record_id);
  in.Field("request_id", value.request_id);
  in.Field("phase", value.phase);
}

}  // namespace tovix::protocol
