/*
 * Checks the Base32, Base64, URL-safe Base64 and hex codecs. Known vectors and random round trips
 * show that encoding and decoding undo each other. Tables of refused text then show that the
 * decoders accept just one spelling of any given data, apart from the case of hex digits. Those
 * tables go through one helper, which takes the decoder as a function pointer.
 */
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include "crypto/random.h"

namespace tovix::crypto {
namespace {

using namespace std::literals;

struct Vector {
  std::string_view data;
  std::string_view base32;
  std::string_view base64;
  // The last row exists for this column: fb ff fe splits into the 6-bit values 62, 63, 63, 62,
  // which are +//+ in the standard alphabet and -__- here.
  std::string_view base64url;
  std::string_view hex;
};

// RFC 4648 section 10, without padding where the encoding has none.
constexpr Vector kVectors[] = {
    {"", "", "", "", ""},
    {"f", "MY", "Zg==", "Zg", "66"},
    {"fo", "MZXQ", "Zm8=", "Zm8", "666f"},
    {"foo", "MZXW6", "Zm9v", "Zm9v", "666f6f"},
    {"foob", "MZXW6YQ", "Zm9vYg==", "Zm9vYg", "666f6f62"},
    {"fooba", "MZXW6YTB", "Zm9vYmE=", "Zm9vYmE", "666f6f6261"},
    {"foobar", "MZXW6YTBOI", "Zm9vYmFy", "Zm9vYmFy", "666f6f626172"},
    {"\xfb\xff\xfe", "7P774", "+//+", "-__-", "fbfffe"},
};

TEST(EncodingTest, KnownVectorsBothWays) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.hex);
    const ByteView data = AsBytes(v.data);
    EXPECT_EQ(Base32Encode(data), v.base32);
    EXPECT_EQ(Base64Encode(data), v.base64);
    EXPECT_EQ(Base64UrlEncode(data), v.base64url);
    EXPECT_EQ(HexEncode(data), v.hex);
    const Bytes expected(data.begin(), data.end());
    EXPECT_EQ(Base32Decode(v.base32).value(), expected);
    EXPECT_EQ(Base64Decode(v.base64).value(), expected);
    EXPECT_EQ(Base64UrlDecode(v.base64url).value(), expected);
    EXPECT_EQ(HexDecode(v.hex).value(), expected);
  }
}

TEST(EncodingTest, RoundTripsEveryLengthUpTo70) {
  // Base32 works in groups of 5 bytes and Base64 in groups of 3, so these lengths pass through
  // every possible remainder several times, including the empty input.
  for (std::size_t size = 0; size <= 70; ++size) {
    const Bytes data = RandomBytes(size);
    SCOPED_TRACE(size);
    EXPECT_EQ(Base32Decode(Base32Encode(data)).value(), data);
    EXPECT_EQ(Base64Decode(Base64Encode(data)).value(), data);
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(data)).value(), data);
    EXPECT_EQ(HexDecode(HexEncode(data)).value(), data);
  }
}

TEST(EncodingTest, HexAcceptsUpperCase) {
  EXPECT_EQ(HexDecode("ABcdEf09").value(), (Bytes{0xab, 0xcd, 0xef, 0x09}));
}

// Each refused input with the rule it breaks.
struct Refusal {
  std::string_view text;
  // Used only in the failure message, never compared with the decoder's error.
  std::string_view rule;
};

void ExpectAllRefused(std::span<const Refusal> refusals,
                      Result<Bytes> (*decode)(std::string_view)) {
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(::testing::Message() << refusal.rule << ": \"" << refusal.text << '"');
    EXPECT_FALSE(decode(refusal.text).has_value());
  }
}

// Lengths 1, 3 and 6 mod 8 cannot occur, because the last character would add no complete byte.
// MZXR differs from the valid MZXQ only in the spare bits: Q is 10000, R is 10001, and the low
// four bits must be zero. The sv suffix keeps the NUL in the last row; without it the text would
// be the valid MY.
TEST(EncodingTest, Base32RefusesNonCanonicalInput) {
  constexpr Refusal kRefused[] = {
      {"my", "lower case"},
      {"MY======", "padding"},
      {"MY=", "padding"},
      {"MZ XQ", "white space"},
      {"MZXQ\n", "white space"},
      {"M", "length 1 mod 8"},
      {"MZX", "length 3 mod 8"},
      {"MZXW6Y", "length 6 mod 8"},
      {"MZXW6YTBO", "length 1 mod 8"},
      {"MZ", "non-zero unused bits"},
      {"MZXR", "non-zero unused bits"},
      {"MZXW7", "non-zero unused bits"},
      {"MZXW6YR", "non-zero unused bits"},
      {"MZXW6YTBOJ", "non-zero unused bits"},
      {"M1", "outside the alphabet"},
      {"M8", "outside the alphabet"},
      {"MY\0"sv, "embedded NUL"},
  };
  ExpectAllRefused(kRefused, Base32Decode);
}

// Zh== differs from the valid Zg== in a spare bit: g is 100000 and h is 100001, while one byte
// uses only the top two bits of that character.
TEST(EncodingTest, Base64RefusesNonCanonicalInput) {
  constexpr Refusal kRefused[] = {
      {"Zg", "missing padding"},
      {"Zm8", "missing padding"},
      {"Zg=", "length not a multiple of 4"},
      {"Zg===", "length not a multiple of 4"},
      {"Z===", "too much padding"},
      {"====", "only padding"},
      {"Zm9v====", "a whole quantum of padding"},
      {"Zg==Zg==", "padding in the middle"},
      {"=Zg=", "padding at the start"},
      {"Z=g=", "padding in the middle"},
      {"Zh==", "non-zero unused bits"},
      {"Zm9=", "non-zero unused bits"},
      {"Zm9v\n", "white space"},
      {"Zm 9", "white space"},
      {" Zm9v", "white space"},
      {"Zm-v", "URL-safe alphabet"},
      {"Zm_v", "URL-safe alphabet"},
      {"Zm9v\xc3\xa4", "non-ASCII"},
  };
  ExpectAllRefused(kRefused, Base64Decode);
}

// One leftover character holds 6 bits, less than a byte, so a length of 1 mod 4 is refused.
TEST(EncodingTest, Base64UrlRefusesNonCanonicalInput) {
  constexpr Refusal kRefused[] = {
      {"Zg==", "padding"},
      {"Zm8=", "padding"},
      {"Z", "length 1 mod 4"},
      {"Zm9vY", "length 1 mod 4"},
      {"Zh", "non-zero unused bits"},
      {"Zm9", "non-zero unused bits"},
      {"Zm+v", "standard alphabet"},
      {"Zm/v", "standard alphabet"},
      {"Zm 9v", "white space"},
      {"Zm9v\r\n", "white space"},
  };
  ExpectAllRefused(kRefused, Base64UrlDecode);
}

// The prefix, sign and non-ASCII rows have even length, so the digit check has to refuse them.
TEST(EncodingTest, HexRefusesMalformedInput) {
  constexpr Refusal kRefused[] = {
      {"0", "odd length"},   {"abc", "odd length"},  {"0g", "not a digit"},
      {"g0", "not a digit"}, {" 00", "white space"}, {"00 ", "white space"},
      {"0x00", "prefix"},    {"+1", "sign"},         {"\xff\xff", "non-ASCII"},
  };
  ExpectAllRefused(kRefused, HexDecode);
}

TEST(EncodingTest, RefusesAFaultAtTheEndOfALongInput) {
  // The length, 1048576, suits all four codecs and A is a valid character in each, which leaves
  // the final character as the only fault.
  std::string text(1 << 20, 'A');
  text.back() = '!';
  EXPECT_FALSE(Base32Decode(text).has_value());
  EXPECT_FALSE(Base64Decode(text).has_value());
  EXPECT_FALSE(Base64UrlDecode(text).has_value());
  EXPECT_FALSE(HexDecode(text).has_value());
}

}  // namespace
}  // namespace tovix::crypto
