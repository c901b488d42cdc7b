// Tool inputs: one definition per record drives both the published JSON Schema and the
// decoding of the arguments an agent sends.
//
// A record lists its members once, in a function template
//
//   template <typename V> void Fields(V& v, const ShellInput*) {
//     v.Field("command", &ShellInput::command, "Single user-requested ...");
//     v.Optional("directory", &ShellInput::directory, "Absolute working directory ...");
//   }
//
// that SchemaOf walks to build {"type":"object","properties":...,"required":[...]} and
// DecodeArguments walks to check and copy the arguments. Member types: std::string
// ("string"), std::int64_t and std::uint64_t ("integer", the latter with minimum 0), bool
// and std::optional<bool> ("boolean"). Unknown properties are refused, so a misspelt
// optional member is an error rather than silently ignored.
//
// Pure functions, no shared state.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/result.h"

namespace tovix::agentmcp {

namespace schema_detail {

template <typename M>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, std::optional<bool>>) {
    return "boolean";
  } else {
    static_assert(std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::uint64_t>);
    return "integer";
  }
}

// Integers: JSON numbers with an integral value in range. A number written with a
// fraction or exponent (3.0, 1e2) is accepted when it is exactly an integer, as JSON
// Schema's "integer" does.
bool IntegerValue(const boost::json::value& json, std::int64_t& value);
bool UnsignedValue(const boost::json::value& json, std::uint64_t& value);

}  // namespace schema_detail

// Builds the JSON Schema of a record. (The visitors live in this namespace so that the
// Fields of records from other namespaces, found through them, are found here too.)
template <typename T>
class SchemaBuilder {
 public:
  template <typename M, typename C>
    requires std::is_base_of_v<C, T>
  void Field(std::string_view key, M C::*, std::string_view description) {
    Add<M>(key, description);
    required_.emplace_back(key);
  }
  template <typename M, typename C>
    requires std::is_base_of_v<C, T>
  void Optional(std::string_view key, M C::*, std::string_view description) {
    Add<M>(key, description);
  }

  boost::json::object Take() {
    boost::json::object schema;
    schema["type"] = "object";
    schema["properties"] = std::move(properties_);
    if (!required_.empty()) schema["required"] = std::move(required_);
    schema["additionalProperties"] = false;
    return schema;
  }

 private:
  template <typename M>
  void Add(std::string_view key, std::string_view description) {
    boost::json::object property;
    property["type"] = schema_detail::TypeName<M>();
    if constexpr (std::is_same_v<M, std::uint64_t>) property["minimum"] = 0;
    property["description"] = description;
    properties_[key] = std::move(property);
  }

  boost::json::object properties_;
  boost::json::array required_;
};

// Checks the arguments against the record's members and copies them.
template <typename T>
class ArgumentDecoder {
 public:
  ArgumentDecoder(const boost::json::object& args, T& out) : args_(args), out_(out) {}

  template <typename M, typename C>
    requires std::is_base_of_v<C, T>
  void Field(std::string_view key, M C::* member, std::string_view) {
    Read(key, out_.*member, true);
  }
  template <typename M, typename C>
    requires std::is_base_of_v<C, T>
  void Optional(std::string_view key, M C::* member, std::string_view) {
    Read(key, out_.*member, false);
  }

  // The first problem, or nothing; checks for unknown properties last.
  Result<void> Finish() {
    if (error_) return *error_;
    for (const auto& member : args_) {
      bool known = false;
      for (std::string_view key : known_) known = known || key == member.key();
      if (!known) return Errorf("参数不符合输入格式：未知参数 %q", std::string_view(member.key()));
    }
    return Ok();
  }

 private:
  template <typename M>
  void Read(std::string_view key, M& value, bool required) {
    known_.push_back(key);
    if (error_) return;
    const boost::json::value* json = args_.if_contains(key);
    if (json == nullptr) {
      if (required) error_ = Errorf("参数不符合输入格式：缺少必填参数 %q", key);
      return;
    }
    if (!Assign(*json, value)) {
      error_ = Errorf("参数不符合输入格式：%q 须为 %s", key, Wanted<M>());
    }
  }

  template <typename M>
  static std::string_view Wanted() {
    if constexpr (std::is_same_v<M, std::uint64_t>) {
      return "非负整数";
    } else if constexpr (std::is_same_v<M, std::int64_t>) {
      return "整数";
    } else if constexpr (std::is_same_v<M, std::string>) {
      return "字符串";
    } else {
      return "布尔值";
    }
  }

  static bool Assign(const boost::json::value& json, std::string& value) {
    if (!json.is_string()) return false;
    value = std::string(json.get_string());
    return true;
  }
  static bool Assign(const boost::json::value& json, bool& value) {
    if (!json.is_bool()) return false;
    value = json.get_bool();
    return true;
  }
  static bool Assign(const boost::json::value& json, std::optional<bool>& value) {
    if (!json.is_bool()) return false;
    value = json.get_bool();
    return true;
  }
  static bool Assign(const boost::json::value& json, std::int64_t& value);
  static bool Assign(const boost::json::value& json, std::uint64_t& value);

  const boost::json::object& args_;
  T& out_;
  std::vector<std::string_view> known_;
  std::optional<Error> error_;
};

template <typename T>
bool ArgumentDecoder<T>::Assign(const boost::json::value& json, std::int64_t& value) {
  return schema_detail::IntegerValue(json, value);
}
template <typename T>
bool ArgumentDecoder<T>::Assign(const boost::json::value& json, std::uint64_t& value) {
  return schema_detail::UnsignedValue(json, value);
}

// The input JSON Schema of record T.
template <typename T>
boost::json::object SchemaOf() {
  SchemaBuilder<T> builder;
  Fields(builder, static_cast<const T*>(nullptr));
  return builder.Take();
}

// Checks `args` against T's schema and decodes them; the error text names the problem.
template <typename T>
Result<T> DecodeArguments(const boost::json::object& args) {
  T value{};
  ArgumentDecoder<T> decoder(args, value);
  Fields(decoder, static_cast<const T*>(nullptr));
  Result<void> checked = decoder.Finish();
  if (!checked) return std::move(checked).error();
  return value;
}

}  // namespace tovix::agentmcp
