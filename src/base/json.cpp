/*
 * Carries JSON text into C++ values and back. On the way in, ParseJson checks the size, lets
 * Boost.JSON build a tree and runs Normalize over it; the codecs then read that tree, with
 * JsonObjectReader picking members out of objects. Failures collect in one JsonReadState, which
 * keeps the first, after which Field skips the remaining members. On the way out, codecs append to
 * one growing string, and IndentJson lays out the finished text in a second pass. CheckUnknown has
 * to follow a record's own reads, since it compares the object with the keys they asked for.
 */
#include "base/json.h"

#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <exception>

#include "base/encoding.h"
#include "base/utf8.h"

namespace tovix {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The view borrows the characters, so it is valid only while the string lives unchanged.
std::string_view View(const boost::json::string& text) {
  return {text.data(), text.size()};
}
std::string_view View(boost::json::string_view text) {
  return {text.data(), text.size()};
}

// Names the kind for error messages. The three number kinds share one name because the split
// between them is Boost.JSON's storage choice, not a JSON type.
std::string_view KindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// Go's decoder turns every byte that does not start a valid sequence into U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  // A bad byte grows from one byte to the three of U+FFFD; the slack covers a few of them without
  // reallocating.
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    const DecodedRune decoded = DecodeRune(text);
    // The size tells a bad byte from a genuine U+FFFD in the text, which decodes to the same rune
    // but is three bytes long and is copied as it stands.
    if (decoded.rune == kRuneError && decoded.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(text.substr(0, decoded.size));
    }
    text.remove_prefix(decoded.size);
  }
  return out;
}

// Replaces invalid UTF-8 in strings and keys; false when a number is not finite (Boost.JSON
// reads 1e400 as infinity, which has no JSON form).
bool Normalize(boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::double_:
      return std::isfinite(value.get_double());
    case boost::json::kind::string: {
      boost::json::string& text = value.get_string();
      // The replacement is built as a separate string before the assignment, so the view never
      // reads from text being overwritten. Valid strings skip the copy.
      if (!ValidUtf8(View(text))) text = ReplaceInvalidUtf8(View(text));
      return true;
    }
    case boost::json::kind::array:
      for (boost::json::value& item : value.get_array()) {
        if (!Normalize(item)) return false;
      }
      return true;
    case boost::json::kind::object: {
      boost::json::object& object = value.get_object();
      bool keys_valid = true;
      // Values are normalized in place first, and keys are only checked here, so the rebuild below
      // runs just for objects with a bad key.
      for (auto& member : object) {
        if (!Normalize(member.value())) return false;
        if (!ValidUtf8(View(member.key()))) keys_valid = false;
      }
      if (keys_valid) return true;
      // Keys cannot be changed in place; rebuild, the last of equal keys winning.
      boost::json::object rebuilt(object.storage());
      for (auto& member : object) {
        // Different bad keys can become equal: the one-byte keys 0xFE and 0xFF both turn into
        // U+FFFD, and the later member's value then replaces the earlier one.
        rebuilt.insert_or_assign(ReplaceInvalidUtf8(View(member.key())), std::move(member.value()));
      }
      // Both objects use the same storage, so the move hands over the table instead of copying the
      // members.
      object = std::move(rebuilt);
      return true;
    }
    default:
      return true;
  }
}

template <typename Number>
void AppendNumber(std::string& out, Number value) {
  // Enough for the longest outputs: 20 characters for a 64-bit integer and 24 for a double in
  // shortest round-trip form.
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

// `depth` must not be negative, since the cast would turn it into an enormous count.
void AppendNewline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

// ---- Writing ----

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      // Printable ASCII passes through here. Quotes, backslashes, control bytes and the three HTML
      // characters fall to the switch below.
      if (byte >= 0x20 && byte != '"' && byte != '\\' && byte != '<' && byte != '>' &&
          byte != '&') {
        out += static_cast<char>(byte);
        continue;
      }
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHexDigits[byte >> 4];
          out += kHexDigits[byte & 0xF];
      }
      continue;
    }
    const DecodedRune decoded = DecodeRune(text.substr(i));
    if (decoded.rune == kRuneError && decoded.size == 1) {
      out += "\\ufffd";
    } else if (decoded.rune == U'\u2028') {
      out += "\\u2028";
    } else if (decoded.rune == U'\u2029') {
      out += "\\u2029";
    } else {
      out.append(text.substr(i, decoded.size));
    }
    i += decoded.size;
  }
  out += '"';
}

// Recurses through arrays and objects, keeping members in their stored order. Nesting is bounded
// for values from ParseJson, but a tree built by hand sets its own depth.
void AppendJsonValue(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      AppendNumber(out, value.get_int64());
      return;
    case boost::json::kind::uint64:
      AppendNumber(out, value.get_uint64());
      return;
    case boost::json::kind::double_: {
      // Keep a fraction so that the number reads back as the same kind (-0.0, 100.0).
      const std::size_t start = out.size();
      AppendNumber(out, value.get_double());
      // The search begins at `start` because earlier output may already hold a '.' or an 'e'.
      // 100.0 prints as "100" and gains ".0", while 1e300 prints as "1e+300" and stays.
      if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
      return;
    }
    case boost::json::kind::string:
      AppendJsonString(out, View(value.get_string()));
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const boost::json::value& item : value.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendJsonValue(out, item);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, View(member.key()));
        out += ':';
        AppendJsonValue(out, member.value());
      }
      out += '}';
      return;
    }
  }
}

// Works on characters, without parsing, tracking only depth and whether it is inside a string. For
// {"a":[1],"b":{}} the 1 lands on its own line at four spaces, its "]" at two, and "b" keeps {} on
// one line.
std::string IndentJson(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool need_indent = false;  // after "{" or "[": indent unless the container is empty
  bool in_string = false;
  bool escaped = false;
  for (const char c : compact) {
    if (in_string) {
      out += c;
      // An escaped character never ends the string. In "a\\" the second backslash clears the flag,
      // so the quote after it does close.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The line break after an opening bracket waits for the next character, because only that
    // shows whether the container is empty.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      AppendNewline(out, depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        need_indent = true;
        ++depth;
        break;
      case ',':
        out += c;
        AppendNewline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // Depth drops before the line break, so the closing bracket lines up with the line that
        // opened it.
        --depth;
        if (need_indent) {
          need_indent = false;  // empty container stays "{}" / "[]"
        } else {
          AppendNewline(out, depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes the comma before each member but the first, so a member skipped by FieldOmitEmpty leaves
// no stray comma. The value must follow at once.
void JsonObjectWriter::Key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  AppendJsonString(out_, key);
  out_ += ':';
}

// ---- Parsing ----

Result<boost::json::value> ParseJson(std::string_view text, const JsonDecodeOptions& options) {
  if (text.size() > options.max_bytes) {
    return Errorf("json: document of %d bytes exceeds the limit of %d bytes", text.size(),
                  options.max_bytes);
  }
  boost::json::parse_options parse_options;
  // This limit also bounds the recursion of Normalize and of the codecs that walk the parsed tree.
  parse_options.max_depth = kJsonMaxDepth;
  parse_options.allow_invalid_utf8 = true;  // replaced below, as Go does
  boost::system::error_code ec;
  boost::json::value value;
  try {
    value = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {},
                               parse_options);
  } catch (const std::exception& e) {
    // Syntax errors arrive through `ec`, but running out of memory still throws; catching it keeps
    // decoding free of exceptions.
    return Errorf("json: %s", e.what());
  }
  // Covers text left after the value and nesting that is too deep, as well as bad syntax.
  if (ec) return Errorf("json: invalid document: %s", ec.message());
  if (!Normalize(value)) return Error("json: number out of range");
  return value;
}

void JsonReadState::Fail(Error error) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(error);
}

void JsonReadState::FailType(std::string_view path, const boost::json::value& value,
                             std::string_view wanted) {
  // The path is empty for the top-level value. Otherwise it leads to the spot: in
  // {"a":{"b":[1,"x"]}} a list of integers fails at a.b[1].
  if (path.empty()) {
    Fail(Errorf("json: cannot unmarshal %s into a value of type %s", KindName(value), wanted));
  } else {
    Fail(Errorf("json: cannot unmarshal %s into field %q of type %s", KindName(value), path,
                wanted));
  }
}

// Moves the error out and resets the state, so a second call reports success; take the result
// once, after all reads.
Result<void> JsonReadState::TakeResult() {
  if (!failed_) return Ok();
  failed_ = false;
  return std::move(error_);
}

const boost::json::value* JsonObjectReader::Find(std::string_view key) {
  // Recorded even when the member is absent or an error is pending. Only the view is stored, so
  // the key's characters must outlive the reader, as string literals do.
  known_.push_back(key);
  return object_.if_contains(boost::json::string_view(key.data(), key.size()));
}

std::string JsonObjectReader::PathOf(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  std::string path = path_;
  path += '.';
  path += key;
  return path;
}

// Each nested record has its own reader and checks its own level. ReadJson must ask for every key
// it accepts, even ones it reads only in some cases, or strict mode refuses them.
void JsonObjectReader::CheckUnknown() {
  if (!state_.options().strict || !state_.ok()) return;
  for (const auto& member : object_) {
    const std::string_view key = View(member.key());
    bool known = false;
    for (const std::string_view candidate : known_) {
      if (candidate == key) {
        known = true;
        break;
      }
    }
    if (!known) return state_.Fail(Errorf("json: unknown field %q", key));
  }
}

// ---- Codecs ----

void JsonCodec<std::string>::Read(JsonReadState& state, const std::string& path,
                                  const boost::json::value& json, std::string& value) {
  const boost::json::string* text = json.if_string();
  if (text == nullptr) return state.FailType(path, json, "string");
  // Copies the characters, because DecodeJson destroys the parsed tree before its caller uses the
  // record.
  value.assign(View(*text));
}

void JsonCodec<bool>::Read(JsonReadState& state, const std::string& path,
                           const boost::json::value& json, bool& value) {
  const bool* flag = json.if_bool();
  if (flag == nullptr) return state.FailType(path, json, "bool");
  value = *flag;
}

namespace json_detail {

void WriteSigned(std::string& out, std::int64_t value) {
  AppendNumber(out, value);
}
void WriteUnsigned(std::string& out, std::uint64_t value) {
  AppendNumber(out, value);
}

// Leaves `value` untouched on failure. A double matches neither branch, so 1.0 is refused, as is
// 200 for an int8 whose max is 127.
bool ReadSigned(JsonReadState& state, const std::string& path, const boost::json::value& json,
                std::int64_t min, std::int64_t max, std::string_view type, std::int64_t& value) {
  if (const std::int64_t* number = json.if_int64(); number != nullptr) {
    if (*number >= min && *number <= max) {
      value = *number;
      return true;
    }
  } else if (const std::uint64_t* big = json.if_uint64(); big != nullptr) {
    // An unsigned number cannot fall below `min`, which is zero or less for signed types, so only
    // the upper bound is tested.
    if (*big <= static_cast<std::uint64_t>(max)) {
      value = static_cast<std::int64_t>(*big);
      return true;
    }
  }
  state.FailType(path, json, type);
  return false;
}

bool ReadUnsigned(JsonReadState& state, const std::string& path, const boost::json::value& json,
                  std::uint64_t max, std::string_view type, std::uint64_t& value) {
  if (const std::int64_t* number = json.if_int64(); number != nullptr) {
    // The sign test must come first: cast to unsigned, -1 becomes the largest uint64 and would
    // pass a 64-bit `max`.
    if (*number >= 0 && static_cast<std::uint64_t>(*number) <= max) {
      value = static_cast<std::uint64_t>(*number);
      return true;
    }
  } else if (const std::uint64_t* big = json.if_uint64(); big != nullptr) {
    if (*big <= max) {
      value = *big;
      return true;
    }
  }
  state.FailType(path, json, type);
  return false;
}

}  // namespace json_detail

void JsonCodec<std::vector<std::uint8_t>>::Write(std::string& out,
                                                 const std::vector<std::uint8_t>& value) {
  out += '"';
  // The base64 alphabet has no character that JSON must escape, so the text goes between the
  // quotes directly.
  out += Base64Encode(value);
  out += '"';
}

void JsonCodec<std::vector<std::uint8_t>>::Read(JsonReadState& state, const std::string& path,
                                                const boost::json::value& json,
                                                std::vector<std::uint8_t>& value) {
  const boost::json::string* text = json.if_string();
  if (text == nullptr) return state.FailType(path, json, "base64 string");
  // Decoded into a temporary, so bad data leaves the field as it was.
  Result<std::vector<std::uint8_t>> decoded = Base64Decode(View(*text));
  if (!decoded) return state.Fail(Errorf("json: illegal base64 data in field %q", path));
  value = std::move(*decoded);
}

void JsonCodec<TimePoint>::Write(std::string& out, TimePoint value) {
  out += '"';
  out += FormatRfc3339(value);
  out += '"';
}

void JsonCodec<TimePoint>::Read(JsonReadState& state, const std::string& path,
                                const boost::json::value& json, TimePoint& value) {
  const boost::json::string* text = json.if_string();
  if (text == nullptr) return state.FailType(path, json, "time string");
  Result<TimePoint> parsed = ParseRfc3339(View(*text));
  if (!parsed) return state.Fail(Errorf("json: field %q: %w", path, parsed.error()));
  value = *parsed;
}

Result<JsonRaw> JsonRaw::Parse(std::string_view text, std::size_t max_bytes) {
  // The text is rewritten from the parsed tree, not kept byte for byte: 1e2 comes back as 100.0
  // and white space is gone.
  Result<boost::json::value> value = ParseJson(text, {.max_bytes = max_bytes});
  if (!value) return std::move(value).error();
  return FromValue(*value);
}

JsonRaw JsonRaw::FromValue(const boost::json::value& value) {
  JsonRaw raw;
  AppendJsonValue(raw.text_, value);
  return raw;
}

void JsonCodec<JsonRaw>::Write(std::string& out, const JsonRaw& value) {
  // The stored text goes in verbatim, being already compact and escaped by FromValue. An empty one
  // becomes null, since nothing after the colon would be invalid JSON.
  out += value.empty() ? std::string_view("null") : std::string_view(value.text());
}

void JsonCodec<JsonRaw>::Read(JsonReadState&, const std::string&, const boost::json::value& json,
                              JsonRaw& value) {
  // Any kind of value is accepted, so nothing can fail here. The shown callers skip null first,
  // which leaves the field empty instead of holding "null".
  value = JsonRaw::FromValue(json);
}

}  // namespace tovix
