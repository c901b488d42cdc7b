/*
 * Tests the description that two peers exchange and the check that decides whether they can work
 * together. HostInfo supplies a compatible peer; the tests encode it, query its capabilities, or
 * alter a field and pass it to ValidatePeerInfo with the local version and download page. Refusals
 * carry the upgrade code and a text that tells the user what to upgrade.
 */
#include "protocol/info.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/errors.h"
#include "tovix/build_settings.h"

namespace tovix::protocol {
namespace {

constexpr std::string_view kRequired[] = {kCapabilityControllerIdentity};
constexpr std::string_view kPage = "https://tovix.example.com/download";

Info HostInfo() {
  return Info{.protocol = 2,
              .version = "1.0.1",
              .name = "办公室",
              .platform = "linux",
              .capabilities = {"controller-identity", "job-status"}};
}

TEST(InfoTest, JsonAndCapabilities) {
  const Info info = HostInfo();
  const std::string json = EncodeJson(info);
  EXPECT_EQ(json, R"({"protocol":2,"version":"1.0.1","name":"办公室","platform":"linux",)"
                  R"("capabilities":["controller-identity","job-status"]})");
  EXPECT_EQ(DecodeJson<Info>(json).value(), info);
  // Protocol and name are written even when zero or empty, while the empty version, platform and
  // capabilities are left out.
  EXPECT_EQ(EncodeJson(Info{}), R"({"protocol":0,"name":""})");
  EXPECT_TRUE(info.HasCapability("job-status"));
  // Capabilities match as whole strings and by case, so a prefix such as "job" does not count.
  EXPECT_FALSE(info.HasCapability("job"));
  EXPECT_FALSE(info.HasCapability("Job-Status"));
}

std::string TextOf(const tovix::Result<void>& result) {
  return result ? std::string() : result.error().text();
}

TEST(InfoTest, ValidatePeerInfo) {
  EXPECT_TRUE(ValidatePeerInfo(kRequired, HostInfo(), "1.0.1", kPage));

  Info missing = HostInfo();
  // The protocol still matches, which leaves the missing required capability as the only cause of
  // the refusal.
  missing.capabilities = {"job-status"};
  tovix::Result<void> with_page = ValidatePeerInfo(kRequired, missing, "1.0.1", kPage);
  ASSERT_FALSE(with_page);
  EXPECT_EQ(CodeOf(with_page.error()), kCodeUpgradeRequired);
  EXPECT_EQ(with_page.error().text(),
            "伙伴版本过旧，请升级（下载地址：https://tovix.example.com/download）");
  tovix::Result<void> without_page = ValidatePeerInfo(kRequired, missing, "1.0.1", "");
  EXPECT_EQ(TextOf(without_page), "伙伴版本过旧，请升级");
  EXPECT_EQ(CodeOf(without_page.error()), kCodeUpgradeRequired);

  struct Case {
    std::int64_t protocol;
    std::string version;
    std::string local_version;
    std::string_view page;
    std::string want;
  };
  // The lower protocol number decides who must upgrade: 1 against the local 2 points at the
  // partner, 3 against 2 at this device. A version is shown after its protocol only when it is
  // known, so an empty one is dropped, as is the local "dev". The page is added only when given.
  const Case cases[] = {
      {1, "0.9", "1.0.1", kPage,
       "协议版本不一致（伙伴 v1 / 0.9，本机 v2 / 1.0.1），请升级伙伴设备（下载地址：https://"
       "tovix.example.com/download）"},
      {1, "", "1.0.1", "", "协议版本不一致（伙伴 v1，本机 v2 / 1.0.1），请升级伙伴设备"},
      {3, "2.0", "dev", "", "协议版本不一致（伙伴 v3 / 2.0，本机 v2），请升级本机 tovix"},
      {3, "", "", kPage,
       "协议版本不一致（伙伴 v3，本机 v2），请升级本机 tovix（下载地址：https://"
       "tovix.example.com/download）"},
      {0, "", "1.0.1", "", "协议版本不一致（伙伴 v0，本机 v2 / 1.0.1），请升级伙伴设备"},
  };
  for (const Case& c : cases) {
    Info info = HostInfo();
    info.protocol = c.protocol;
    info.version = c.version;
    tovix::Result<void> result = ValidatePeerInfo(kRequired, info, c.local_version, c.page);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.want);
    EXPECT_EQ(CodeOf(result.error()), kCodeUpgradeRequired);
  }

  // The build's settings are used by default.
  Info old = HostInfo();
  old.protocol = 1;
  old.version = "0.9";
  EXPECT_EQ(TextOf(ValidatePeerInfo(kRequired, old)),
            TextOf(ValidatePeerInfo(kRequired, old, build::kVersion, build::kDownloadPage)));
}

}  // namespace
}  // namespace tovix::protocol
