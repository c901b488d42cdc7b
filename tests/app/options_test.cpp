/*
 * Checks the command-line parser of the app, ParseOptions, without starting an app. The first test
 * runs argument lists from a table through it and compares the exact error text, while the second
 * checks which field of Options each flag fills. Rules that span several flags, such as a
 * permission that needs a workspace, are covered by the table too.
 */
#include <gtest/gtest.h>

#include "options.h"

namespace tovix::app {
namespace {

struct Case {
  std::vector<std::string_view> args;
  std::string error;  // empty: parses
};

TEST(AppOptions, AcceptsAndRefuses) {
  const std::vector<Case> cases = {
      {{}, ""},
      {{"--headless", "--allow", "--mode", "relay", "--relay", "https://r.example"}, ""},
      {{"--mode=lan", "--permission=workspace", "--workspace=/srv"}, ""},
      {{"--connect", "t1-x", "--code", "12345678", "--address", "10.0.0.2:5000"}, ""},
      {{"--relay", ""}, ""},  // clearing the relay setting is the device's to judge
      {{"--bogus"}, "未定义的选项：--bogus"},
      {{"--allow=yes"}, "未定义的选项：--allow"},
      {{"--mode"}, "选项 --mode 缺少取值"},
      {{"--mode", "wan"}, "--mode 只能是 lan 或 relay：\"wan\""},
      {{"--permission", "root"}, "--permission 只能是 approval、all 或 workspace：\"root\""},
      {{"--permission", "workspace"}, "--permission workspace 需要同时给出 --workspace DIR"},
      {{"--workspace", "/srv"}, "--workspace 只能与 --permission workspace 一起使用"},
      {{"--code", "12345678"}, "--code、--address 和 --connect-relay 需要与 --connect 一起使用"},
  };
  for (const Case& c : cases) {
    Result<Options> parsed = ParseOptions(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().text());
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which a successful parse
      // does not have.
      ASSERT_FALSE(parsed) << c.error;
      EXPECT_EQ(parsed.error().text(), c.error);
    }
  }
}

TEST(AppOptions, FlagsLandInTheirFields) {
  Result<Options> parsed = ParseOptions({"--no-allow", "--relay", "https://a,https://b",
                                         "--permission", "approval", "--data-dir", "/d",
                                         "--connect", "t1-abc", "--connect-relay", "https://c"});
  ASSERT_TRUE(parsed);
  // An optional that holds false differs from an empty one, so this shows that --no-allow was
  // recorded and not merely left unset.
  EXPECT_EQ(parsed->allow, std::optional<bool>(false));
  EXPECT_EQ(parsed->relay, std::optional<std::string>("https://a,https://b"));
  EXPECT_EQ(parsed->permission, "approval");
  EXPECT_EQ(parsed->data_dir, "/d");
  EXPECT_EQ(parsed->connect_id, "t1-abc");
  EXPECT_EQ(parsed->connect_relay, "https://c");
  // --code was not given, and --connect without it still parses, leaving the field empty.
  EXPECT_TRUE(parsed->code.empty());
}

}  // namespace
}  // namespace tovix::app
