/*
 * Maps the control-action records to JSON objects and back, with one WriteJson and ReadJson pair
 * per record. AgentRequest is the outer record and holds the others as optional members, so
 * handling one request runs on into the pairs of its parts. The two functions of a pair are tied
 * together only by their key strings, so a key has to change in both. Values pass through
 * unchecked: an action or mode of any text is accepted here.
 */
#include "protocol/agent.h"

namespace tovix::protocol {

void WriteJson(JsonObjectWriter& out, const AgentConnect& value) {
  out.Field("device_id", value.device_id);
  out.FieldOmitEmpty("mode", value.mode);
  out.FieldOmitEmpty("direct_address", value.direct_address);
  out.FieldOmitEmpty("relay_url", value.relay_url);
  out.FieldOmitEmpty("code", value.code);
}
void ReadJson(JsonObjectReader& in, AgentConnect& value) {
  in.Field("device_id", value.device_id);
  in.Field("mode", value.mode);
  in.Field("direct_address", value.direct_address);
  in.Field("relay_url", value.relay_url);
  in.Field("code", value.code);
}

void WriteJson(JsonObjectWriter& out, const AgentActivity& value) {
  out.Field("view", value.view);
  out.FieldOmitEmpty("record_id", value.record_id);
  // Page 0 and false are the defaults of these members, so leaving them out loses nothing: a
  // missing page and page 0 both mean the first page.
  out.FieldOmitEmpty("list_page", value.list_page);
  out.FieldOmitEmpty("output_page", value.output_page);
  // The key differs from the member name because stderr is a macro of the C library and cannot
  // serve as a plain identifier.
  out.FieldOmitEmpty("stderr", value.stderr_stream);
}
void ReadJson(JsonObjectReader& in, AgentActivity& value) {
  in.Field("view", value.view);
  in.Field("record_id", value.record_id);
  in.Field("list_page", value.list_page);
  in.Field("output_page", value.output_page);
  in.Field("stderr", value.stderr_stream);
}

void WriteJson(JsonObjectWriter& out, const AgentChange& value) {
  out.Field("action", value.action);
  // The optional keeps a set false apart from no value; a set_access request that turns access off
  // depends on that difference.
  out.FieldOmitEmpty("allowed", value.allowed);
  out.FieldOmitEmpty("permission", value.permission);
  out.FieldOmitEmpty("directory", value.directory);
  out.FieldOmitEmpty("mode", value.mode);
  out.FieldOmitEmpty("relay_url", value.relay_url);
}
void ReadJson(JsonObjectReader& in, AgentChange& value) {
  in.Field("action", value.action);
  in.Field("allowed", value.allowed);
  in.Field("permission", value.permission);
  in.Field("directory", value.directory);
  in.Field("mode", value.mode);
  in.Field("relay_url", value.relay_url);
}

void WriteJson(JsonObjectWriter& out, const AgentRequest& value) {
  out.Field("action", value.action);
  // With none of the optional parts set, the object is just {"action":"state"}, for example.
  out.FieldOmitEmpty("connect", value.connect);
  out.FieldOmitEmpty("target", value.target);
  out.FieldOmitEmpty("activity", value.activity);
  out.FieldOmitEmpty("change", value.change);
}
void ReadJson(JsonObjectReader& in, AgentRequest& value) {
  in.Field("action", value.action);
  in.Field("connect", value.connect);
  in.Field("target", value.target);
  in.Field("activity", value.activity);
  in.Field("change", value.change);
}

void WriteJson(JsonObjectWriter& out, const AgentChangeResult& value) {
  out.Field("device_id", value.device_id);
  out.FieldOmitEmpty("connection_info", value.connection_info);
}
void ReadJson(JsonObjectReader& in, AgentChangeResult& value) {
  in.Field("device_id", value.device_id);
  in.Field("connection_info", value.connection_info);
}

}  // namespace tovix::protocol
