/*
 * Converts JSON numbers to 64-bit integers without wrapping or rounding, and maps a LookupAnswer
 * to and from JSON. Both conversions try the three number kinds a JSON value can hold and leave
 * the output untouched when they return false.
 */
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
    // Without this check 2^63 would turn into -2^63 in the cast.
    if (json.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    value = static_cast<std::int64_t>(json.get_uint64());
    return true;
  }
  if (json.is_double()) {
    // The upper bound is exclusive because the largest int64 has no exact double and would round
    // up to 2^63. The negated test also refuses NaN. 1e2 gives 100, while 2.5 truncates to 2 and
    // is refused.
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

void WriteJson(JsonObjectWriter& out, const LookupAnswer& value) {
  out.Field("status", value.status);
  out.FieldOmitEmpty("error", value.error);
}
void ReadJson(JsonObjectReader& in, LookupAnswer& value) {
  in.Field("status", value.status);
  in.Field("error", value.error);
}

}  // namespace tovix::agentmcp
