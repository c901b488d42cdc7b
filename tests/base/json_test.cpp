/*
 * Tests the JSON layer, which follows the rules of Go's encoding/json in escaping, omitted
 * members, null and error texts. Inner and Sample each have a WriteJson and a ReadJson overload
 * that list their members, and EncodeJson and DecodeJson work through these. The remaining tests
 * feed in malformed, oversized or badly encoded text, and cover the raw values and Base64 that
 * members can hold.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace tovix {
namespace {

struct Inner {
  std::string state;
  std::optional<std::uint32_t> exit;
};

// For an optional, empty means without a value: an exit of 0 is still written, and only an unset
// one is left out.
void WriteJson(JsonObjectWriter& out, const Inner& value) {
  out.Field("state", value.state);
  out.FieldOmitEmpty("exit", value.exit);
}

// The keys must match those in WriteJson, or a value does not survive the round trip. Keys not
// named here count as unknown, which strict mode refuses.
void ReadJson(JsonObjectReader& in, Inner& value) {
  in.Field("state", value.state);
  in.Field("exit", value.exit);
}

// Holds one member for each kind of value the codec has to handle, with integers of different
// widths so that range checks can be tested.
struct Sample {
  std::string name;
  std::int64_t count = 0;
  std::uint16_t small = 0;
  std::uint64_t big = 0;
  bool flag = false;
  std::vector<std::uint8_t> proof;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> sizes;
  std::optional<Inner> inner;
  std::optional<TimePoint> when;
  JsonRaw raw;
};

// Members appear in the output in the order of these calls. Only name is written unconditionally,
// so a default Sample encodes to an object with just an empty name.
void WriteJson(JsonObjectWriter& out, const Sample& value) {
  out.Field("name", value.name);
  out.FieldOmitEmpty("count", value.count);
  out.FieldOmitEmpty("small", value.small);
  out.FieldOmitEmpty("big", value.big);
  out.FieldOmitEmpty("flag", value.flag);
  out.FieldOmitEmpty("proof", value.proof);
  out.FieldOmitEmpty("tags", value.tags);
  out.FieldOmitEmpty("sizes", value.sizes);
  out.FieldOmitEmpty("inner", value.inner);
  out.FieldOmitEmpty("when", value.when);
  out.FieldOmitEmpty("raw", value.raw);
}

void ReadJson(JsonObjectReader& in, Sample& value) {
  in.Field("name", value.name);
  in.Field("count", value.count);
  in.Field("small", value.small);
  in.Field("big", value.big);
  in.Field("flag", value.flag);
  in.Field("proof", value.proof);
  in.Field("tags", value.tags);
  in.Field("sizes", value.sizes);
  in.Field("inner", value.inner);
  in.Field("when", value.when);
  in.Field("raw", value.raw);
}

TEST(JsonTest, OmitsEmptyMembersAndKeepsOrder) {
  EXPECT_EQ(EncodeJson(Sample{}), R"({"name":""})");
  Sample full;
  full.name = "a";
  full.count = -3;
  full.small = 65535;
  full.big = UINT64_MAX;
  full.flag = true;
  // These two bytes encode to "+/8=", which covers both special characters of the standard
  // alphabet and the padding.
  full.proof = {0xfb, 0xff};
  full.tags = {"x", "y"};
  // Given out of order on purpose: std::map sorts its keys, so the output has a before b.
  full.sizes = {{"b", 2}, {"a", 1}};
  full.inner = Inner{"finished", 0};
  full.when = TimePoint(std::chrono::seconds(1709296496));
  // Parsing drops the white space, so the raw value is written in compact form.
  full.raw = *JsonRaw::Parse(R"( { "k" : [1, 2.5, null] } )");
  std::string encoded = EncodeJson(full);
  // The time is written in the local offset; only its presence is checked here.
  EXPECT_NE(encoded.find(R"("when":"2024-03-01T)"), std::string::npos);
  const std::size_t when = encoded.find(R"(,"when")");
  const std::size_t raw = encoded.find(R"(,"raw")");
  // Cuts from the comma before "when" up to the comma before "raw", which leaves the rest validly
  // joined whatever the local offset is.
  encoded.erase(when, raw - when);
  EXPECT_EQ(encoded,
            R"({"name":"a","count":-3,"small":65535,"big":18446744073709551615,"flag":true,)"
            R"("proof":"+/8=","tags":["x","y"],"sizes":{"a":1,"b":2},)"
            R"("inner":{"state":"finished","exit":0},"raw":{"k":[1,2.5,null]}})");

  Result<Sample> decoded = DecodeJson<Sample>(EncodeJson(full));
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->count, -3);
  EXPECT_EQ(decoded->big, UINT64_MAX);
  EXPECT_EQ(decoded->proof, full.proof);
  EXPECT_EQ(decoded->sizes, full.sizes);
  ASSERT_TRUE(decoded->inner);
  EXPECT_EQ(decoded->inner->exit, std::optional<std::uint32_t>(0));
  EXPECT_EQ(decoded->when, full.when);
  EXPECT_EQ(decoded->raw.text(), R"({"k":[1,2.5,null]})");
}

TEST(JsonTest, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Invalid UTF-8 gives one replacement character for each bad byte, so three bytes become three.
  // DEL (0x7f) passes through unescaped. The string with a NUL needs its explicit length, or it
  // would stop after "nul".
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"\t\n\r\b\f\x01\x1f\x7f", "\"\\t\\n\\r\\b\\f\\u0001\\u001f\x7f\""},
      {"\\ /", R"("\\ /")"},
      {"中文", "\"中文\""},
      {"bad\xff\xc0\x80", R"("bad\ufffd\ufffd\ufffd")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonTest, IndentsLikeMarshalIndent) {
  Sample sample;
  sample.name = "a";
  sample.tags = {"x"};
  sample.sizes = {};
  // The exit is unset and sizes is empty, so neither appears in the indented text.
  sample.inner = Inner{"s", std::nullopt};
  EXPECT_EQ(EncodeJsonIndent(sample),
            "{\n  \"name\": \"a\",\n  \"tags\": [\n    \"x\"\n  ],\n  \"inner\": {\n"
            "    \"state\": \"s\"\n  }\n}");
  // Empty containers stay on one line, and brackets, commas and colons inside a string must not be
  // taken for structure.
  EXPECT_EQ(IndentJson(R"({"a":{},"b":[],"c":"x,{:"})"),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": \"x,{:\"\n}");
}

TEST(JsonTest, DecodingFollowsGoRules) {
  // Null and missing members leave the zero value; the last of equal keys counts.
  Result<Sample> sample = DecodeJson<Sample>(
      R"({"name":null,"count":1,"count":2,"inner":null,"tags":["a",null],"other":{"x":1}})");
  ASSERT_TRUE(sample) << sample.error().text();
  EXPECT_EQ(sample->name, "");
  EXPECT_EQ(sample->count, 2);
  EXPECT_FALSE(sample->inner);
  // A null inside an array still takes up a place, as an empty string.
  EXPECT_EQ(sample->tags, (std::vector<std::string>{"a", ""}));

  // A top-level null decodes to the zero value.
  EXPECT_TRUE(DecodeJson<Sample>(" null "));
  // Trailing white space is fine; anything else after the value is not.
  EXPECT_TRUE(DecodeJson<Sample>("{} \n\t"));
  EXPECT_FALSE(DecodeJson<Sample>("{} x"));
  EXPECT_FALSE(DecodeJson<Sample>("{}{}"));
}

TEST(JsonTest, RefusesWrongTypesAndRanges) {
  // Several entries sit one step outside a range: 65536 for 16 bits, and 9223372036854775808 for a
  // signed 64-bit count. Integers must also be written as such, so 1.0 and 1e2 are refused
  // although their values are whole. In "+/9=" the 9 stands for 61, binary 111101, whose last two
  // bits belong to no byte and must be zero.
  const char* bad[] = {
      R"({"count":1.0})",
      R"({"count":1e2})",
      R"({"count":"1"})",
      R"({"count":9223372036854775808})",
      R"({"small":65536})",
      R"({"small":-1})",
      R"({"big":18446744073709551616})",
      R"({"big":-1})",
      R"({"name":5})",
      R"({"flag":"true"})",
      R"({"flag":0})",
      R"({"tags":"x"})",
      R"({"tags":[1]})",
      R"({"sizes":[]})",
      R"({"inner":"x"})",
      R"({"inner":{"exit":-1}})",
      R"({"proof":"+/8"})",   // missing padding
      R"({"proof":"+/9="})",  // non-zero unused bits
      R"({"proof":"+/8=\n"})",
      R"({"when":"yesterday"})",
      "[]",
      "\"x\"",
      "",
      "{",
      R"({"a":1,})",
      "{/*c*/}",
  };
  for (const char* text : bad) {
    Result<Sample> decoded = DecodeJson<Sample>(text);
    EXPECT_FALSE(decoded) << text;
  }
  // The message gives the path from the outermost object with dots, and the type by its Go name.
  EXPECT_EQ(DecodeJson<Sample>(R"({"inner":{"exit":1.5}})").error().text(),
            R"(json: cannot unmarshal number into field "inner.exit" of type uint32)");
}

TEST(JsonTest, StrictModeRefusesUnknownMembersAtAnyDepth) {
  const JsonDecodeOptions strict{.strict = true};
  EXPECT_TRUE(DecodeJson<Sample>(R"({"name":"a","inner":{"state":"x"}})", strict));
  // Member names are case-sensitive, so "Name" is unknown even though "name" exists.
  Result<Sample> top = DecodeJson<Sample>(R"({"name":"a","Name":"b"})", strict);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().text(), R"(json: unknown field "Name")");
  EXPECT_FALSE(DecodeJson<Sample>(R"({"inner":{"state":"x","extra":1}})", strict));
  EXPECT_TRUE(DecodeJson<Sample>(R"({"inner":{"state":"x","extra":1}})"));
}

TEST(JsonTest, ReplacesInvalidUtf8) {
  // 0xff is never valid, and 0xe4 0xb8 is the start of a three-byte character cut off by the z.
  // Each of the three bytes is replaced on its own.
  Result<Sample> sample = DecodeJson<Sample>("{\"name\":\"a\xff\xe4\xb8z\",\"t\xfe\":1}");
  ASSERT_TRUE(sample) << sample.error().text();
  EXPECT_EQ(sample->name, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
  // A key made valid by the replacement is an unknown key like any other.
  EXPECT_EQ(DecodeJson<Sample>("{\"t\xfe\":1}", {.strict = true}).error().text(),
            "json: unknown field \"t\xEF\xBF\xBD\"");
  // Lone surrogate escapes are refused.
  EXPECT_FALSE(DecodeJson<Sample>(R"({"name":"\ud800"})"));
  // Valid surrogate pairs decode.
  EXPECT_EQ(DecodeJson<Sample>(R"({"name":"\ud83d\ude00"})")->name, "\U0001F600");
}

TEST(JsonTest, RawValuesReadBackUnchanged) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  // Numbers may be rewritten: 2.5e-3 comes back as 0.0025. The integer 18446744073709551615 keeps
  // all its digits, which a double could not hold. 1e400 is beyond the range of a double and is
  // refused rather than turned into infinity.
  const Case cases[] = {
      {R"( { "a" : [ 1 , -2 , 18446744073709551615 ] } )", R"({"a":[1,-2,18446744073709551615]})"},
      {"-0.0", "-0.0"},
      {"100.0", "100.0"},
      {"2.5e-3", "0.0025"},
      {"1e400", nullptr},
      {"-1e400", nullptr},
      {R"("<&>")", R"("\u003c\u0026\u003e")"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    Result<JsonRaw> raw = JsonRaw::Parse(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(raw) << c.in;
      continue;
    }
    ASSERT_TRUE(raw) << c.in;
    EXPECT_EQ(raw->text(), c.want);
    // The text is normalised by the first parse; parsing it again must give exactly the same text.
    EXPECT_EQ(JsonRaw::Parse(raw->text())->text(), raw->text());
  }
}

TEST(JsonTest, BoundsSizeAndDepth) {
  const std::string big = R"({"name":")" + std::string(100, 'x') + "\"}";
  EXPECT_TRUE(DecodeJson<Sample>(big, {.max_bytes = big.size()}));
  // The limit is inclusive: the text has 111 bytes, so 111 is accepted and 110 is refused.
  EXPECT_FALSE(DecodeJson<Sample>(big, {.max_bytes = big.size() - 1}));
  std::string deep = R"({"raw":)";
  // The enclosing object already takes one level, so kJsonMaxDepth arrays inside it go one level
  // too deep.
  for (std::size_t i = 0; i < kJsonMaxDepth; ++i) deep += '[';
  for (std::size_t i = 0; i < kJsonMaxDepth; ++i) deep += ']';
  deep += '}';
  EXPECT_FALSE(DecodeJson<Sample>(deep));
}

TEST(JsonTest, RequiredMembersMustBePresent) {
  struct Strict {
    std::string id;
  };
  // A function cannot be defined at namespace scope for a type local to the test, so a static
  // member reads the value and the test sets up the reader by hand.
  struct Codec {
    static void Read(JsonObjectReader& in, Strict& value) { in.Required("id", value.id); }
  };
  Result<boost::json::value> json = ParseJson(R"({"id":null})");
  ASSERT_TRUE(json);
  JsonReadState state({});
  Strict value;
  JsonObjectReader reader(state, json->as_object(), "");
  Codec::Read(reader, value);
  // The read calls only record an error in the state; it is collected here at the end. A null is
  // reported as a missing member.
  Result<void> result = state.TakeResult();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), R"(json: missing field "id")");
}

TEST(JsonTest, Base64RoundTrips) {
  for (std::size_t n = 0; n < 8; ++n) {
    std::vector<std::uint8_t> data;
    // Multiplication binds before the exclusive or: i = 1 gives 0xA5 ^ 37 = 0x80. Lengths 0 to 7
    // cover the empty input and every amount of padding.
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(0xA5 ^ i * 37));
    const std::string text = Base64Encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(Base64Decode(text).value(), data) << text;
  }
  EXPECT_EQ(Base64Encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  EXPECT_FALSE(Base64Decode("Zm9vYg="));
  EXPECT_FALSE(Base64Decode("Zm9v=g=="));
  // The h stands for 33, binary 100001. Its low four bits belong to no byte and must be zero, as
  // they are in the g (32) of the valid text. The other refusals are a length of 7, padding in the
  // middle, and padding alone.
  EXPECT_FALSE(Base64Decode("Zm9vYh=="));
  EXPECT_FALSE(Base64Decode("===="));
}

}  // namespace
}  // namespace tovix
