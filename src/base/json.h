// JSON for records, over Boost.JSON.
//
// The formats of tovix come from a Go implementation, and both must read each other's
// files and messages, so this layer follows Go's encoding/json:
//   - keys exactly as the record writes them, in that order;
//   - FieldOmitEmpty leaves a member out when it is false, 0, "", an empty list or map, or
//     an absent optional (a record or a time is never "empty": use std::optional for them);
//   - byte strings (std::vector<std::uint8_t>) are standard base64 with padding;
//   - times (TimePoint) are RFC 3339 in the local offset with up to nine fractional digits;
//   - strings escape <, >, & as \u003c, \u003e, \u0026 and U+2028, U+2029 as \u2028,
//     \u2029; invalid UTF-8 is written as \ufffd;
//   - output is compact, or indented by two spaces (EncodeJsonIndent).
// Decoding never throws and reports the first problem as an Error:
//   - the text must be one JSON value with nothing but white space after it, at most
//     `max_bytes` long and nested at most kJsonMaxDepth deep;
//   - a missing member or a null leaves the field as it was (its zero value);
//   - integers must be integral JSON numbers in the range of the field's type (1.0, 1e2
//     and out-of-range numbers are refused); strings, booleans, lists and objects must be
//     exactly that;
//   - unknown members are ignored, or refused at any depth with `strict`;
//   - a repeated key: the last one counts;
//   - invalid UTF-8 inside strings and keys is replaced by U+FFFD, one per bad byte.
//     A \u escape of a lone surrogate is refused (Boost.JSON rejects it; Go would
//     substitute U+FFFD); no encoder writes one.
// Keys are matched exactly (Go also matches them ignoring case; peers never rely on it).
//
// Each record defines its mapping once, as two functions found by argument-dependent
// lookup in the record's namespace:
//
//   void WriteJson(JsonObjectWriter& out, const Offsets& value) {
//     out.Field("stdout", value.stdout_bytes);
//     out.FieldOmitEmpty("note", value.note);
//   }
//   void ReadJson(JsonObjectReader& in, Offsets& value) {
//     in.Field("stdout", value.stdout_bytes);
//     in.Field("note", value.note);
//   }
//
// and is then encoded with EncodeJson(record) and decoded with DecodeJson<Offsets>(text).
// Other value types are added by specialising JsonCodec.
#pragma once

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace tovix {

inline constexpr std::size_t kJsonDefaultMaxBytes = std::size_t{1} << 20;
inline constexpr std::size_t kJsonMaxDepth = 64;

struct JsonDecodeOptions {
  // Refuse members that the record does not read (Go's DisallowUnknownFields).
  bool strict = false;
  // Texts longer than this are refused before parsing.
  std::size_t max_bytes = kJsonDefaultMaxBytes;
};

// A JSON value kept as compact text (Go's json.RawMessage), for members whose content is
// decoded later by whoever understands it. Empty means absent.
class JsonRaw {
 public:
  JsonRaw() = default;
  // Checks `text` and keeps its compact, escaped form.
  static Result<JsonRaw> Parse(std::string_view text, std::size_t max_bytes = kJsonDefaultMaxBytes);
  static JsonRaw FromValue(const boost::json::value& value);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const JsonRaw&, const JsonRaw&) = default;

 private:
  std::string text_;
};

// Appends `text` as a JSON string with the escaping described above.
void AppendJsonString(std::string& out, std::string_view text);
// Appends `value` as compact JSON with the same escaping.
void AppendJsonValue(std::string& out, const boost::json::value& value);
// Go's json.Indent with no prefix and two spaces: re-indents valid compact JSON.
std::string IndentJson(std::string_view compact);
// Parses one JSON document under `options.max_bytes` and kJsonMaxDepth, with invalid UTF-8
// replaced by U+FFFD.
Result<boost::json::value> ParseJson(std::string_view text, const JsonDecodeOptions& options = {});

// The decoding state of one document: options and the first error met.
class JsonReadState {
 public:
  explicit JsonReadState(const JsonDecodeOptions& options) : options_(options) {}
  const JsonDecodeOptions& options() const { return options_; }
  bool ok() const { return !failed_; }
  // Keeps the first failure only.
  void Fail(Error error);
  // Records a value of the wrong JSON type at `path`.
  void FailType(std::string_view path, const boost::json::value& value, std::string_view wanted);
  Result<void> TakeResult();

 private:
  JsonDecodeOptions options_;
  Error error_;
  bool failed_ = false;
};

// How values of type T are written and read. Specialised below for the supported types;
// records are covered by the JsonRecord specialisation.
template <typename T>
struct JsonCodec;

class JsonObjectWriter;
class JsonObjectReader;

// A record: a type with WriteJson/ReadJson functions.
template <typename T>
concept JsonRecord = requires(JsonObjectWriter& out, JsonObjectReader& in, const T& c, T& m) {
  WriteJson(out, c);
  ReadJson(in, m);
};

template <typename T>
concept JsonOmittable = requires(const T& value) {
  { JsonCodec<T>::IsEmpty(value) } -> std::same_as<bool>;
};

// Writes the members of one object into a string: "{" on construction, "}" on Close.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  template <typename T>
  void Field(std::string_view key, const T& value) {
    Key(key);
    JsonCodec<T>::Write(out_, value);
  }

  template <JsonOmittable T>
  void FieldOmitEmpty(std::string_view key, const T& value) {
    if (!JsonCodec<T>::IsEmpty(value)) Field(key, value);
  }

  void Close() { out_ += '}'; }

 private:
  void Key(std::string_view key);

  std::string& out_;
  bool first_ = true;
};

// Reads the members of one object into a record; see the rules at the top.
class JsonObjectReader {
 public:
  JsonObjectReader(JsonReadState& state, const boost::json::object& object, std::string path)
      : state_(state), object_(object), path_(std::move(path)) {}
  JsonObjectReader(const JsonObjectReader&) = delete;
  JsonObjectReader& operator=(const JsonObjectReader&) = delete;

  // Reads `key` into `value` when present and not null; otherwise leaves `value` alone.
  template <typename T>
  void Field(std::string_view key, T& value) {
    const boost::json::value* member = Find(key);
    if (member == nullptr || member->is_null() || !state_.ok()) return;
    JsonCodec<T>::Read(state_, PathOf(key), *member, value);
  }

  // Like Field, but a missing or null member is an error.
  template <typename T>
  void Required(std::string_view key, T& value) {
    const boost::json::value* member = Find(key);
    if (member == nullptr || member->is_null()) {
      state_.Fail(Errorf("json: missing field %q", PathOf(key)));
      return;
    }
    Field(key, value);
  }

  // Makes the whole decoding fail with `error` (for checks a record makes while reading).
  void Fail(Error error) { state_.Fail(std::move(error)); }
  bool ok() const { return state_.ok(); }

  // In strict mode, fails on the first member that no Field/Required call asked for.
  void CheckUnknown();

 private:
  const boost::json::value* Find(std::string_view key);
  std::string PathOf(std::string_view key) const;

  JsonReadState& state_;
  const boost::json::object& object_;
  std::string path_;
  std::vector<std::string_view> known_;
};

// ---- Codecs ----

template <>
struct JsonCodec<std::string> {
  static void Write(std::string& out, const std::string& value) { AppendJsonString(out, value); }
  static void Read(JsonReadState& state, const std::string& path, const boost::json::value& json,
                   std::string& value);
  static bool IsEmpty(const std::string& value) { return value.empty(); }
};

template <>
struct JsonCodec<bool> {
  static void Write(std::string& out, bool value) { out += value ? "true" : "false"; }
  static void Read(JsonReadState& state, const std::string& path, const boost::json::value& json,
                   bool& value);
  static bool IsEmpty(bool value) { return !value; }
};

namespace json_detail {
void WriteSigned(std::string& out, std::int64_t value);
void WriteUnsigned(std::string& out, std::uint64_t value);
// Reads an integral JSON number into the range [min, max]; false after a failure.
bool ReadSigned(JsonReadState& state, const std::string& path, const boost::json::value& json,
                std::int64_t min, std::int64_t max, std::string_view type, std::int64_t& value);
bool ReadUnsigned(JsonReadState& state, const std::string& path, const boost::json::value& json,
                  std::uint64_t max, std::string_view type, std::uint64_t& value);
template <typename T>
constexpr std::string_view IntegerTypeName() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1:
        return "int8";
      case 2:
        return "int16";
      case 4:
        return "int32";
      default:
        return "int64";
    }
  } else {
    switch (sizeof(T)) {
      case 1:
        return "uint8";
      case 2:
        return "uint16";
      case 4:
        return "uint32";
      default:
        return "uint64";
    }
  }
}
}  // namespace json_detail

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) struct JsonCodec<T> {
  static void Write(std::string& out, T value) {
    if constexpr (std::is_signed_v<T>) {
      json_detail::WriteSigned(out, value);
    } else {
      json_detail::WriteUnsigned(out, value);
    }
  }
  static void Read(JsonReadState& state, const std::string& path, const boost::json::value& json,
                   T& value) {
    constexpr std::string_view type = json_detail::IntegerTypeName<T>();
    if constexpr (std::is_signed_v<T>) {
      std::int64_t wide = 0;
      if (json_detail::ReadSigned(state, path, json, std::numeric_limits<T>::min(),
                                  std::numeric_limits<T>::max(), type, wide)) {
        value = static_cast<T>(wide);
      }
    } else {
      std::uint64_t wide = 0;
      if (json_detail::ReadUnsigned(state, path, json, std::numeric_limits<T>::max(), type, wide)) {
        value = static_cast<T>(wide);
      }
    }
  }
  static bool IsEmpty(T value) { return value == 0; }
};

// Byte strings: standard base64 with padding.
template <>
struct JsonCodec<std::vector<std::uint8_t>> {
  static void Write(std::string& out, const std::vector<std::uint8_t>& value);
  static void Read(JsonReadState& state, const std::string& path, const boost::json::value& json,
                   std::vector<std::uint8_t>& value);
  static bool IsEmpty(const std::vector<std::uint8_t>& value) { return value.empty(); }
};

// Times: RFC 3339 in the local offset. Never omitted (wrap in std::optional for that).
template <>
struct JsonCodec<TimePoint> {
  static void Write(std::string& out, TimePoint value);
  static void Read(JsonReadState& state, const std::string& path, const boost::json::value& json,
                   TimePoint& value);
};

template <>
struct JsonCodec<JsonRaw> {
  static void Write(std::string& out, const JsonRaw& value);
  static void Read(JsonReadState& state, const std::string& path, const boost::json::value& json,
                   JsonRaw& value);
  static bool IsEmpty(const JsonRaw& value) { return value.empty(); }
};

// An optional value: null when absent (FieldOmitEmpty leaves it out).
template <typename T>
struct JsonCodec<std::optional<T>> {
  static void Write(std::string& out, const std::optional<T>& value) {
    if (value) {
      JsonCodec<T>::Write(out, *value);
    } else {
      out += "null";
    }
  }
  static void Read(JsonReadState& state, const std::string& path, const boost::json::value& json,
                   std::optional<T>& value) {
    if (json.is_null()) return;
    T decoded = value.value_or(T{});
    JsonCodec<T>::Read(state, path, json, decoded);
    if (state.ok()) value = std::move(decoded);
  }
  static bool IsEmpty(const std::optional<T>& value) { return !value.has_value(); }
};

// A list. An empty list is written as [] (FieldOmitEmpty leaves it out); a null element
// reads as the element's zero value.
template <typename T>
struct JsonCodec<std::vector<T>> {
  static void Write(std::string& out, const std::vector<T>& value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      JsonCodec<T>::Write(out, value[i]);
    }
    out += ']';
  }
  static void Read(JsonReadState& state, const std::string& path, const boost::json::value& json,
                   std::vector<T>& value) {
    const boost::json::array* array = json.if_array();
    if (array == nullptr) return state.FailType(path, json, "list");
    std::vector<T> decoded;
    decoded.reserve(array->size());
    for (std::size_t i = 0; i < array->size() && state.ok(); ++i) {
      T& element = decoded.emplace_back();
      const boost::json::value& item = (*array)[i];
      if (!item.is_null()) {
        JsonCodec<T>::Read(state, path + "[" + std::to_string(i) + "]", item, element);
      }
    }
    if (state.ok()) value = std::move(decoded);
  }
  static bool IsEmpty(const std::vector<T>& value) { return value.empty(); }
};

// A map with text keys, written in key order (as Go sorts map keys).
template <typename T>
struct JsonCodec<std::map<std::string, T>> {
  static void Write(std::string& out, const std::map<std::string, T>& value) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, key);
      out += ':';
      JsonCodec<T>::Write(out, item);
    }
    out += '}';
  }
  static void Read(JsonReadState& state, const std::string& path, const boost::json::value& json,
                   std::map<std::string, T>& value) {
    const boost::json::object* object = json.if_object();
    if (object == nullptr) return state.FailType(path, json, "object");
    std::map<std::string, T> decoded;
    for (const auto& member : *object) {
      if (!state.ok()) break;
      std::string key(member.key());
      T& element = decoded[key];
      if (!member.value().is_null()) {
        JsonCodec<T>::Read(state, path + "." + key, member.value(), element);
      }
    }
    if (state.ok()) value = std::move(decoded);
  }
  static bool IsEmpty(const std::map<std::string, T>& value) { return value.empty(); }
};

// A record with WriteJson/ReadJson.
template <JsonRecord T>
struct JsonCodec<T> {
  static void Write(std::string& out, const T& value) {
    JsonObjectWriter writer(out);
    WriteJson(writer, value);
    writer.Close();
  }
  static void Read(JsonReadState& state, const std::string& path, const boost::json::value& json,
                   T& value) {
    const boost::json::object* object = json.if_object();
    if (object == nullptr) return state.FailType(path, json, "object");
    JsonObjectReader reader(state, *object, path);
    ReadJson(reader, value);
    reader.CheckUnknown();
  }
};

// ---- Entry points ----

// Compact JSON of `value`.
template <typename T>
std::string EncodeJson(const T& value) {
  std::string out;
  JsonCodec<T>::Write(out, value);
  return out;
}

// Two-space indented JSON of `value` (Go's MarshalIndent with "" and "  ").
template <typename T>
std::string EncodeJsonIndent(const T& value) {
  return IndentJson(EncodeJson(value));
}

// Decodes an already parsed value.
template <typename T>
Result<T> DecodeJsonValue(const boost::json::value& json, const JsonDecodeOptions& options = {}) {
  T value{};
  JsonReadState state(options);
  if (!json.is_null()) JsonCodec<T>::Read(state, "", json, value);
  Result<void> result = state.TakeResult();
  if (!result) return std::move(result).error();
  return value;
}

// Decodes `text` (a top-level null gives the zero value, as in Go).
template <typename T>
Result<T> DecodeJson(std::string_view text, const JsonDecodeOptions& options = {}) {
  Result<boost::json::value> json = ParseJson(text, options);
  if (!json) return std::move(json).error();
  return DecodeJsonValue<T>(*json, options);
}

}  // namespace tovix
