#include "agentmcp/records.h"

#include <cmath>
#include <limits>

namespace tovix::agentmcp {

namespace schema_detail {

bool IntegerValue(const boost::json::value& json, std::int64_t& value) {
  if (json.is_int64()) {
    value = json.get_int64();
    return true;
  }
  if (json.is_uint64()) {
    if (json.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    value = static_cast<std::int64_t>(json.get_uint64());
    return true;
  }
  if (json.is_double()) {
    const double d = json.get_double();
    // -2^63 <= d < 2^63, integral
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) {
      return false;
    }
    value = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

bool UnsignedValue(const boost::json::value& json, std::uint64_t& value) {
  if (json.is_uint64()) {
    value = json.get_uint64();
    return true;
  }
  if (json.is_int64()) {
    if (json.get_int64() < 0) return false;
    value = static_cast<std::uint64_t>(json.get_int64());
    return true;
  }
  if (json.is_double()) {
    const double d = json.get_double();
    if (!(d >= 0 && d < 18446744073709551616.0) || std::trunc(d) != d) return false;
    value = static_cast<std::uint64_t>(d);
    return true;
  }
  return false;
}

}  // namespace schema_detail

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
  out.FieldOmitEmpty("list_page", value.list_page);
  out.FieldOmitEmpty("output_page", value.output_page);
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

void WriteJson(JsonObjectWriter& out, const LookupAnswer& value) {
  out.Field("status", value.status);
  out.FieldOmitEmpty("error", value.error);
}
void ReadJson(JsonObjectReader& in, LookupAnswer& value) {
  in.Field("status", value.status);
  in.Field("error", value.error);
}

}  // namespace tovix::agentmcp
