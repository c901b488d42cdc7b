/*
 * Turns one input line into a classified Message and builds reply lines as text. ParseMessage
 * checks the line in a fixed order, and each refusal leaves through Invalid with a code, a text
 * and the id if one was already read. The encoders append JSON fragments to a string and keep no
 * state between calls.
 */
#include "agentmcp/jsonrpc.h"

#include "base/json.h"

namespace tovix::agentmcp {
namespace {

Message Invalid(int code, std::string message, boost::json::value id = nullptr) {
  Message m;
  m.error_code = code;
  m.error_message = std::move(message);
  m.id = std::move(id);
  return m;
}

// Null, fractions and numbers parsed as doubles are refused, so an id of 1.5 never becomes a key
// in IdKey.
bool ValidId(const boost::json::value& id) {
  return id.is_string() || id.is_int64() || id.is_uint64();
}

}  // namespace

Message ParseMessage(std::string_view line) {
  auto parsed = ParseJson(line, {.max_bytes = kMaxLine});
  if (!parsed) return Invalid(kParseError, "Parse error");
  if (parsed->is_array()) return Invalid(kInvalidRequest, "Batch requests are not supported");
  boost::json::object* object = parsed->if_object();
  if (object == nullptr) return Invalid(kInvalidRequest, "Invalid request: not an object");

  // Read before the version check so that a refusal for a wrong version can still name the request
  // it answers.
  boost::json::value id = nullptr;
  const boost::json::value* raw_id = object->if_contains("id");
  const bool has_id = raw_id != nullptr;
  if (has_id && ValidId(*raw_id)) id = *raw_id;

  const boost::json::value* version = object->if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_string() != "2.0") {
    return Invalid(kInvalidRequest, "Invalid request: jsonrpc must be \"2.0\"", id);
  }
  // An explicit null id ends here; it is not taken for a notification, which has no id member at
  // all. The refusal carries a null id.
  if (has_id && !ValidId(*raw_id)) {
    return Invalid(kInvalidRequest, "Invalid request: id must be a string or an integer");
  }
  const boost::json::value* method = object->if_contains("method");
  if (method == nullptr) {
    if (has_id && (object->contains("result") || object->contains("error"))) {
      Message m;
      m.type = Message::Type::kResponse;
      m.id = std::move(id);
      return m;
    }
    return Invalid(kInvalidRequest, "Invalid request: no method", id);
  }
  if (!method->is_string()) return Invalid(kInvalidRequest, "Invalid request: method must be a string", id);
  const boost::json::value* params = object->if_contains("params");
  if (params != nullptr && !params->is_object() && !params->is_array() && !params->is_null()) {
    return Invalid(kInvalidRequest, "Invalid request: params must be structured", id);
  }
  Message m;
  // Presence alone decides, because an id that is present has passed ValidId by now.
  m.type = has_id ? Message::Type::kRequest : Message::Type::kNotification;
  m.id = std::move(id);
  m.method = std::string(method->get_string());
  // An explicit null and an absent member both leave params null.
  if (params != nullptr) m.params = *params;
  return m;
}

std::string IdKey(const boost::json::value& id) {
  std::string out;
  AppendJsonValue(out, id);
  return out;
}

// The result text is inserted unchecked, so it must be one complete JSON value without a raw line
// feed, which would split the reply in two.
std::string EncodeResultText(const boost::json::value& id, std::string_view result_json) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  AppendJsonValue(out, id);
  out += ",\"result\":";
  out += result_json;
  out += '}';
  return out;
}

std::string EncodeResult(const boost::json::value& id, const boost::json::value& result) {
  std::string text;
  AppendJsonValue(text, result);
  return EncodeResultText(id, text);
}

std::string EncodeError(const boost::json::value& id, int code, std::string_view message) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  AppendJsonValue(out, id);
  out += ",\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  AppendJsonString(out, message);
  out += "}}";
  return out;
}

}  // namespace tovix::agentmcp
