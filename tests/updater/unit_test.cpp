// Pure rules of updates: semantic versions, the address rules, manifest hashes, and the
// vetting of every zip entry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "updater/address.h"
#include "updater/https_fixture.h"
#include "updater/manifest.h"
#include "updater/semver.h"
#include "updater/zip_extract.h"

namespace tovix::updater {
namespace {

using testing::MakeZip;
using testing::ReadFile;
using testing::TempDir;
using testing::ZipEntry;

// Each row runs through ParseSemver. For an accepted row the four fields are compared. For a
// refused row `want` stays empty, because just the error text is checked.
TEST(Semver, ParsesValidAndRefusesMalformed) {
  struct Case {
    std::string text;
    bool ok;
    Semver want;
  };
  // Exactly three numeric parts are required, and a leading "v" is optional. Text after "+" is
  // dropped, so "1.2.3-beta+7" gives 1, 2, 3 and "beta". A sign in front of a number is refused.
  // The 20-digit row is above the largest 64-bit value (about 1.8e19), so it must fail rather than
  // wrap to some other version.
  const Case cases[] = {
      {"v1.2.3", true, {1, 2, 3, ""}},
      {"1.2.3-beta+7", true, {1, 2, 3, "beta"}},
      {"1.2.3+7", true, {1, 2, 3, ""}},
      {"10.20.30-rc.1", true, {10, 20, 30, "rc.1"}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"1..3", false, {}},
      {"1.-2.3", false, {}},
      {"", false, {}},
      {"v", false, {}},
      {"1.2.x", false, {}},
      {"+1.2.3", false, {}},
      {"99999999999999999999.0.0", false, {}},
  };
  for (const Case& c : cases) {
    Result<Semver> got = ParseSemver(c.text);
    // ASSERT ends the test on a mismatch, since the lines below read either the error or the value
    // and each exists on one side only.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(got.error().text(), "invalid semver \"" + c.text + "\"");
      continue;
    }
    EXPECT_EQ(got->major, c.want.major) << c.text;
    EXPECT_EQ(got->minor, c.want.minor) << c.text;
    EXPECT_EQ(got->patch, c.want.patch) << c.text;
    EXPECT_EQ(got->pre_release, c.want.pre_release) << c.text;
  }
}

// Numbers compare as numbers: from 1.10.0 to 1.9.9 is no update, though a text comparison would
// call it one. With equal numbers a release beats a pre-release, but two pre-releases are not
// ranked, so rc1 to rc2 gives false. Text that does not parse, on either side, also gives false.
TEST(Semver, IsNewerOrdersNumbersThenReleaseOverPreRelease) {
  struct Case {
    const char* current;
    const char* latest;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.1", "1.0.2", true},     {"1.0.1-rc1", "1.0.1", true},  {"1.0.1", "1.0.1", false},
      {"1.0.1-rc1", "1.0.1-rc2", false}, {"1.0.1", "1.0.1-rc1", false}, {"1.0.9", "1.1.0", true},
      {"1.10.0", "1.9.9", false},   {"2.0.0", "10.0.0", true},     {"1.0.1", "garbage", false},
      {"garbage", "9.9.9", false},  {"v1.0.1", "1.0.2+build", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNewer(c.current, c.latest), c.newer) << c.current << " -> " << c.latest;
  }
}

TEST(Address, RulesForManifestAndPackageAddresses) {
  // A null origin skips the same-origin rule, as the manifest address is itself the origin for the
  // rows below. Outer spaces are trimmed, the host keeps its letter case and the port stays text.
  Result<Address> origin = ValidateUrl(" https://Updates.Example.com:8443/latest.json ", nullptr, false);
  ASSERT_TRUE(origin) << origin.error().text();
  EXPECT_EQ(origin->host, "Updates.Example.com");
  EXPECT_EQ(origin->port, "8443");
  EXPECT_EQ(origin->target, "/latest.json");
  struct Case {
    const char* address;
    bool allow_http;
    const char* error;  // empty: accepted
  };
  // Same origin means equal scheme, host without regard to case, and port. The row without a port
  // means 443, which differs from 8443. Allowing http lifts just the scheme rule: that row gets
  // past it and then fails as a different origin. Port 99999 is above 65535, so it is a format
  // error.
  const Case cases[] = {
      {"https://updates.example.COM:8443/pkg/tovix 1.zip", false, ""},
      {"HTTPS://updates.example.com:8443/pkg.zip?x=1", false, ""},
      {"https://updates.example.com/pkg.zip", false, "下载地址必须与更新清单同源"},
      {"https://other.example.com:8443/pkg.zip", false, "下载地址必须与更新清单同源"},
      {"http://updates.example.com:8443/pkg.zip", false, "仅允许 HTTPS 地址"},
      {"http://updates.example.com:8443/pkg.zip", true, "下载地址必须与更新清单同源"},
      {"ftp://updates.example.com:8443/pkg.zip", false, "仅允许 HTTPS 地址"},
      {"https://user:pw@updates.example.com:8443/pkg.zip", false, "URL 格式无效"},
      {"https:///pkg.zip", false, "URL 格式无效"},
      {"/pkg.zip", false, "URL 格式无效"},
      {"updates.example.com:8443/pkg.zip", false, "URL 格式无效"},
      {"https://updates.example.com:99999/pkg.zip", false, "URL 格式无效"},
      {"https://updates.example.com:8443/a\nb", false, "URL 格式无效"},
      {"", false, "URL 格式无效"},
  };
  for (const Case& c : cases) {
    Result<Address> got = ValidateUrl(c.address, &*origin, c.allow_http);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(got) << c.address << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().text(), c.error) << c.address;
    }
  }
  // A space in the path is accepted but percent-encoded, both in the request target and in the
  // normalized address.
  Result<Address> spaced = ValidateUrl("https://updates.example.com:8443/pkg/tovix 1.zip", &*origin, false);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->target, "/pkg/tovix%201.zip");
  EXPECT_EQ(spaced->normalized, "https://updates.example.com:8443/pkg/tovix%201.zip");
  // An IPv6 host loses its brackets, a missing port becomes the https default, and an empty path
  // becomes "/".
  Result<Address> bare = ValidateUrl("https://[::1]", nullptr, false);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host, "::1");
  EXPECT_EQ(bare->port, "443");
  EXPECT_EQ(bare->target, "/");
}

TEST(Manifest, DecodesAndNormalisesHashes) {
  // Unknown keys such as "extra" are ignored. The two-digit hash "AB" passes here because decoding
  // does not check its form; NormalizeSha256 does that below.
  Result<Manifest> manifest = DecodeManifest(
      R"({"version":"1.2.0","notes":"n","extra":1,"assets":{"linux-amd64":{"url":"u","sha256":"AB","size":5}}})");
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->version, "1.2.0");
  EXPECT_EQ(manifest->assets.at("linux-amd64").size, 5);
  // A size must be a whole number, so 1.5 refuses the manifest, as does broken JSON.
  EXPECT_FALSE(DecodeManifest(R"({"version":"1.2.0","assets":{"x":{"size":1.5}}})"));
  EXPECT_FALSE(DecodeManifest("[1"));
  // Outer white space is trimmed and letters become lower case, then exactly 64 hex digits must
  // remain. The last two inputs fail for different reasons: one has 63 digits, the other has 64
  // characters but ends in "g".
  const std::string hex(64, 'A');
  EXPECT_EQ(NormalizeSha256(" \t" + hex + "\n"), std::string(64, 'a'));
  EXPECT_FALSE(NormalizeSha256(hex.substr(1)));
  EXPECT_FALSE(NormalizeSha256(hex.substr(1) + "g"));
}

class ZipTest : public ::testing::Test {
 protected:
  // Every call uses the same path, so an archive must be unpacked before the next one is made.
  // EXPECT is used because ASSERT needs a function that returns void.
  std::string Zip(const std::vector<ZipEntry>& entries) {
    const std::string path = dir.path + "/package.zip";
    EXPECT_TRUE(MakeZip(path, entries));
    return path;
  }
  // Creating a directory that already exists is not an error, so repeated calls return the same
  // path.
  std::string Dest() {
    const std::string path = dir.path + "/dest";
    std::filesystem::create_directory(path);
    return path;
  }
  TempDir dir;
};

TEST_F(ZipTest, UnpacksFilesWithTheirModesAndSkipsMacMetadata) {
  // The backslash in "sub\tovix" must act as a separator, so the file is looked for at sub/tovix.
  // The entry stored the DOS way must be unpacked as well.
  const std::string zip = Zip({
      {.name = "tovix-windows", .data = "app", .mode = S_IFREG | 0755},
      {.name = "sub/", .data = "", .mode = S_IFDIR | 0755},
      {.name = "sub\\tovix", .data = "cli", .mode = S_IFREG | 0},
      {.name = "notes.txt", .data = "dos", .store_dos = true},
      {.name = "__MACOSX/._tovix", .data = "junk"},
  });
  const std::string dest = Dest();
  ASSERT_TRUE(ExtractZipSafe(zip, dest));
  EXPECT_EQ(ReadFile(dest + "/tovix-windows"), "app");
  EXPECT_EQ(ReadFile(dest + "/sub/tovix"), "cli");
  struct stat info {};
  ASSERT_EQ(stat((dest + "/tovix-windows").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dest + "/sub/tovix").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);  // permission bits 0 are written as 0644
  EXPECT_TRUE(std::filesystem::exists(dest + "/notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(dest + "/__MACOSX"));
}

TEST_F(ZipTest, RefusesHostileEntriesAndWritesNothingOutside) {
  struct Case {
    ZipEntry entry;
    std::string error;
  };
  // Backslashes count as separators when the path is judged, and the message shows them escaped:
  // \evil is quoted as "\\evil". The link is recognised by the file type in its mode, as its name
  // is harmless.
  const std::vector<Case> cases = {
      {{.name = "../../evil", .data = "x"}, "压缩包包含越界路径：\"../../evil\""},
      {{.name = "a/../../evil", .data = "x"}, "压缩包包含越界路径：\"a/../../evil\""},
      {{.name = "..\\..\\evil", .data = "x"}, "压缩包包含越界路径：\"..\\\\..\\\\evil\""},
      {{.name = "/tmp/evil", .data = "x"}, "压缩包包含绝对路径：\"/tmp/evil\""},
      {{.name = "\\evil", .data = "x"}, "压缩包包含绝对路径：\"\\\\evil\""},
      {{.name = "link", .data = "/etc/passwd", .mode = S_IFLNK | 0777},
       "更新包不允许包含符号链接：\"link\""},
  };
  for (const Case& c : cases) {
    const std::string zip = Zip({{.name = "ok", .data = "fine"}, c.entry});
    // The destination lies three levels down so that an escape still lands inside the temporary
    // directory: "../../evil" from deep/er/dest would be deep/evil.
    const std::string dest = dir.path + "/deep/er/dest";
    std::filesystem::create_directories(dest);
    Result<void> got = ExtractZipSafe(zip, dest);
    ASSERT_FALSE(got) << c.entry.name;
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/deep/evil"));
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/evil"));
    EXPECT_FALSE(std::filesystem::exists(dest + "/link"));
    // Each case starts with an empty destination, so leftovers of one cannot affect the checks of
    // the next.
    std::filesystem::remove_all(dir.path + "/deep");
  }
}

TEST_F(ZipTest, RefusesZipBombsAndTooManyEntries) {
  // 16 MiB of zeros pack into a few KiB; the limit is lowered from its 128 MiB for speed.
  EXPECT_EQ(ZipLimits{}.max_total_bytes, 134217728u);
  const ZipLimits limits{.max_total_bytes = 4 << 20, .max_entries = 10};
  const std::string zeros(std::size_t{16} << 20, '\0');
  const std::string bomb = Zip({{.name = "zeros", .data = zeros}});
  // The archive is below 128 KiB while the limit is 4 MiB, so the refusal can come only from the
  // unpacked size.
  EXPECT_LT(std::filesystem::file_size(bomb), std::uintmax_t{1} << 17);
  const std::string dest = Dest();
  Result<void> got = ExtractZipSafe(bomb, dest, limits);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "解压后体积超出安全上限");
  EXPECT_FALSE(std::filesystem::exists(dest + "/zeros"));

  // Several entries under the limit each, over it together.
  const std::string half(std::size_t{1} << 20, '\0');
  const std::string many = Zip({{.name = "a", .data = half}, {.name = "b", .data = half}});
  // 3 << 19 is 1.5 MiB: one entry of 1 MiB fits, two make 2 MiB and do not.
  got = ExtractZipSafe(many, dest, ZipLimits{.max_total_bytes = (std::size_t{3} << 19), .max_entries = 10});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "解压后体积超出安全上限");

  std::vector<ZipEntry> entries;
  for (int i = 0; i < 11; ++i) entries.push_back({.name = "f" + std::to_string(i), .data = "x"});
  // Eleven entries of one byte are far below the size limit, so the count of 10 is what refuses
  // them.
  got = ExtractZipSafe(Zip(entries), dest, ZipLimits{.max_total_bytes = 1 << 20, .max_entries = 10});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "压缩包条目过多");
}

TEST_F(ZipTest, RefusesAFileThatIsNotAZip) {
  testing::WriteFile(dir.path + "/bad.zip", "not a zip");
  EXPECT_FALSE(ExtractZipSafe(dir.path + "/bad.zip", Dest()));
}

}  // namespace
}  // namespace tovix::updater
