// JSON forms of the view records and the archive status (device state, agent tools).
#include "activity/log.h"
#include "activity/views.h"
#include "base/json.h"

namespace tovix::activity {

// All four fields are written even at their defaults, so id 0, meaning no particular record, is
// explicit in the JSON.
void WriteJson(JsonObjectWriter& out, const Query& v) {
  out.Field("id", v.id);
  out.Field("listPage", v.list_page);
  out.Field("outputPage", v.output_page);
  // A flag here, while Detail uses the same "stderr" key for the stream's text, so the two forms
  // cannot be swapped.
  out.Field("stderr", v.stderr_stream);
}
void ReadJson(JsonObjectReader& in, Query& v) {
  in.Field("id", v.id);
  in.Field("listPage", v.list_page);
  in.Field("outputPage", v.output_page);
  in.Field("stderr", v.stderr_stream);
}

// The ID goes out as a number; agentmcp::ActivityView turns such IDs into decimal text and rejects
// a snapshot with an item lacking "id".
void WriteJson(JsonObjectWriter& out, const Item& v) {
  out.Field("id", v.id);
  out.Field("title", v.title);
  out.Field("time", v.time);
  out.Field("status", v.status);
}
void ReadJson(JsonObjectReader& in, Item& v) {
  in.Field("id", v.id);
  in.Field("title", v.title);
  in.Field("time", v.time);
  in.Field("status", v.status);
}

void WriteJson(JsonObjectWriter& out, const Detail& v) {
  out.Field("id", v.id);
  out.Field("kind", v.kind);
  out.Field("status", v.status);
  out.Field("overview", v.overview);
  out.Field("input", v.input);
  // The keys for the two streams drop the members' _text suffix; the reader must use the same
  // short names.
  out.Field("stdout", v.stdout_text);
  out.Field("stderr", v.stderr_text);
  out.Field("progress", v.progress);
  out.FieldOmitEmpty("folder", v.folder);
  out.Field("outputPage", v.output_page);
  out.Field("outputPages", v.output_pages);
  // Left out when empty, so a reader must take an absent key as no request ID, or as false for the
  // two flags.
  out.FieldOmitEmpty("requestId", v.request_id);
  out.FieldOmitEmpty("canLookup", v.can_lookup);
  out.FieldOmitEmpty("canRecover", v.can_recover);
}
void ReadJson(JsonObjectReader& in, Detail& v) {
  in.Field("id", v.id);
  in.Field("kind", v.kind);
  in.Field("status", v.status);
  in.Field("overview", v.overview);
  in.Field("input", v.input);
  in.Field("stdout", v.stdout_text);
  in.Field("stderr", v.stderr_text);
  in.Field("progress", v.progress);
  in.Field("folder", v.folder);
  in.Field("outputPage", v.output_page);
  in.Field("outputPages", v.output_pages);
  in.Field("requestId", v.request_id);
  in.Field("canLookup", v.can_lookup);
  in.Field("canRecover", v.can_recover);
}

void WriteJson(JsonObjectWriter& out, const Snapshot& v) {
  out.Field("items", v.items);
  // Without a detail the key is left out; ActivityView accepts a missing or null detail, but not
  // one that is no object.
  out.FieldOmitEmpty("detail", v.detail);
  out.Field("listPage", v.list_page);
  out.Field("listPages", v.list_pages);
  out.FieldOmitEmpty("error", v.error);
}
void ReadJson(JsonObjectReader& in, Snapshot& v) {
  in.Field("items", v.items);
  in.Field("detail", v.detail);
  in.Field("listPage", v.list_page);
  in.Field("listPages", v.list_pages);
  in.Field("error", v.error);
}

// The "active" key is present in every status, while "waiting" and "error" are left out when
// empty.
void WriteJson(JsonObjectWriter& out, const Status& v) {
  out.Field("active", v.active);
  out.FieldOmitEmpty("waiting", v.waiting);
  out.FieldOmitEmpty("error", v.error);
}
void ReadJson(JsonObjectReader& in, Status& v) {
  in.Field("active", v.active);
  in.Field("waiting", v.waiting);
  in.Field("error", v.error);
}

}  // namespace tovix::activity
