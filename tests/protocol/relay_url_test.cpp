/*
 * Checks how relay addresses typed by a user become the wss URLs that are kept. Single addresses
 * are either normalised or refused with one shared message. Lists are split, normalised, stripped
 * of duplicates and limited to four, and their formatted text parses back to the same list.
 */
#include "protocol/relay_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovix/build_settings.h"

namespace tovix::protocol {
namespace {

// Built from the configured example, so the expected text follows the build settings.
const std::string kAddressMessage =
    "请输入中继的 HTTPS 地址，例如 " + std::string(build::kExampleRelay);

TEST(RelayURLTest, Normalises) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The scheme matches in any letter case and becomes wss, and one trailing slash is dropped. Host
  // case and an explicit port 443 are kept.
  const Case cases[] = {
      {"HTTPS://relay.example.com/tovix/", "wss://relay.example.com/tovix"},
      {"  wss://relay.example.com  ", "wss://relay.example.com"},
      {"https://relay.example.com/", "wss://relay.example.com"},
      {"WsS://Relay.Example.com:8443/a/b_c/v-1.2", "wss://Relay.Example.com:8443/a/b_c/v-1.2"},
      {"https://127.0.0.1:443", "wss://127.0.0.1:443"},
      {"https://[::1]:8443/r", "wss://[::1]:8443/r"},
  };
  for (const Case& c : cases) {
    tovix::Result<std::string> url = RelayURL(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(*url, c.want);
  }
}

TEST(RelayURLTest, Refuses) {
  // A bare "?" or "#" is refused even with nothing after it. Port 99999 exceeds 65535.
  const char* bad[] = {
      "",
      "relay.example.com",
      "http://relay.example.com",
      "ws://relay.example.com",
      "ftp://relay.example.com",
      "https:relay.example.com",
      "https:/relay.example.com",
      "https://",
      "https:///path",
      "https://:443",
      "https://relay.example.com?",
      "https://relay.example.com/?a=1",
      "https://relay.example.com#",
      "https://relay.example.com/#x",
      "https://user@relay.example.com",
      "https://user:pw@relay.example.com",
      "https://relay.example.com/a%20b",
      "https://relay.example.com/%41",
      "https://relay.example.com//",
      "https://relay.example.com/a//b",
      "https://relay.example.com/a/./b",
      "https://relay.example.com/a/..",
      "https://relay.example.com/a b",
      "https://relay.example.com/中继",
      "https://relay example.com",
      "https://relay.example.com:",
      "https://relay.example.com:99999",
      "https://relay.example.com:8a",
      "https://[::1",
      "https://[]:1",
      "https://re%6Cay.example.com",
      "https://relay.example.com\\x",
      "https://relay.example.com/a\tb",
  };
  for (const char* text : bad) {
    tovix::Result<std::string> url = RelayURL(text);
    // The streamed text is evaluated just when the assertion fails, which is when url holds a
    // value to print.
    ASSERT_FALSE(url) << text << " -> " << *url;
    EXPECT_EQ(url.error().text(), kAddressMessage);
  }
}

TEST(RelayURLTest, Lists) {
  // Both spellings of the first address normalise to the same URL, so one remains. Empty items
  // between separators are skipped and the order is kept.
  tovix::Result<std::vector<std::string>> urls = ParseRelayURLs(
      "https://a.example.com/x/\n wss://a.example.com/x ; https://b.example.com,\r\n,;");
  ASSERT_TRUE(urls);
  EXPECT_EQ(*urls, (std::vector<std::string>{"wss://a.example.com/x", "wss://b.example.com"}));
  EXPECT_EQ(FormatRelayURLs(*urls), "wss://a.example.com/x, wss://b.example.com");
  EXPECT_EQ(ParseRelayURLs(FormatRelayURLs(*urls)).value(), *urls);

  const std::string four = "https://a.com,https://b.com,https://c.com,https://d.com";
  // Five items pass because the last normalises to the first: duplicates go before the limit is
  // applied.
  EXPECT_EQ(ParseRelayURLs(four + ",https://a.com/")->size(), 4u);
  EXPECT_EQ(ParseRelayURLs(four + ",https://e.com").error().text(), "最多配置 4 个主备中继地址");
  // The first refusal comes out as it is.
  EXPECT_EQ(ParseRelayURLs("https://a.com,http://b.com,https://c.com").error().text(),
            kAddressMessage);
  // Having no address at all is an error, not an empty list.
  EXPECT_EQ(ParseRelayURLs("").error().text(), kAddressMessage);
  EXPECT_EQ(ParseRelayURLs(" ,;\r\n ").error().text(), kAddressMessage);
}

}  // namespace
}  // namespace tovix::protocol
