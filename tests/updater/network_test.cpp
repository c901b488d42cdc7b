// Checking the manifest and downloading packages against a real HTTPS server on 127.0.0.1,
// whose certificate authority is made for the test run and trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "updater/https_fixture.h"
#include "updater/updater.h"

namespace tovix::updater {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::Route;
using testing::TempDir;
using testing::ZipEntry;

// The extra text goes in unescaped after publishedAt, so it must begin with a comma and hold whole
// members, such as ,"pageUrl":"...". The size of 123 is a fixed value, not the package's real
// length.
std::string ManifestJson(const std::string& version, const std::string& url,
                         const std::string& sha256, const std::string& extra = "") {
  return R"({"version":")" + version + R"(","notes":"修复问题","publishedAt":"2026-12-01")" + extra +
         R"(,"assets":{"linux-amd64":{"url":")" + url + R"(","sha256":")" + sha256 +
         R"(","size":123}}})";
}

class UpdaterNetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = testing::TestPki::Create().release();
    ASSERT_NE(pki_, nullptr) << "openssl could not make the test certificates";
    // The clients under test trust the authority named here. It is set once for the suite, since
    // the certificates are shared by its tests.
    setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    server_ = HttpsServer::Start(*pki_);
    ASSERT_TRUE(testing::MakeZip(dir_.path + "/good.zip",
                                 {{.name = "tovix-windows", .data = "new app", .mode = S_IFREG | 0755},
                                  {.name = "tovix", .data = "new cli", .mode = S_IFREG | 0755}}));
    good_sha_ = testing::FileSha256(dir_.path + "/good.zip");
    server_->Set("/pkg.zip", Route{.file = dir_.path + "/good.zip"});
  }

  // Replaces the manifest route and runs one check against it, so calls in the same test do not
  // affect each other's manifest.
  Result<CheckResult> CheckWith(const std::string& body, const std::string& current = "1.0.1") {
    server_->Set("/latest.json", Route{.body = body});
    return Check(Background(), Client{}, server_->Url("/latest.json"), current);
  }

  // Files left in the cache directory.
  std::vector<std::string> CacheFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a cache directory that does not exist gives an empty list instead of an
    // exception, so "not created" and "left empty" look the same.
    for (const auto& entry : fs::directory_iterator(cache_, ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static testing::TestPki* pki_;
  std::unique_ptr<HttpsServer> server_;
  TempDir dir_;
  // Built from dir_, so it must stay declared after it. TempDir creates only the top directory;
  // the levels below it are left to the code under test.
  std::string cache_ = dir_.path + "/data/updates";
  std::string good_sha_;
};

testing::TestPki* UpdaterNetworkTest::pki_ = nullptr;

TEST_F(UpdaterNetworkTest, CheckComparesVersionsAndNormalisesThePackage) {
  // Spaces and capitals around a valid 64-digit hash check that it is trimmed and lowercased.
  const std::string upper = "  " + std::string(64, 'A') + " ";
  struct Case {
    const char* latest;
    bool available;
  };
  // The last case has a leading "v" and a pre-release tag. It still ranks above 1.0.1, and the
  // manifest keeps the text as it was written.
  for (const Case& c : {Case{"1.0.2", true}, Case{"1.0.1", false}, Case{"1.0.0", false},
                        Case{"v2.0.0-beta", true}}) {
    Result<CheckResult> got = CheckWith(ManifestJson(c.latest, server_->Url("/a/pkg 1.zip"), upper));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->available, c.available) << c.latest;
    EXPECT_EQ(got->manifest.version, c.latest);
    EXPECT_EQ(got->manifest.notes, "修复问题");
    // The package is filled in even when the version is not newer, so a caller must look at
    // available and not at whether asset is set.
    ASSERT_TRUE(got->asset);
    // The space in "pkg 1.zip" comes back as %20, so the address can go into a request as it is.
    EXPECT_EQ(got->asset->url, server_->Url("/a/pkg%201.zip"));
    EXPECT_EQ(got->asset->sha256, std::string(64, 'a'));
    EXPECT_EQ(got->asset->size, 123);
  }
  const std::vector<testing::SeenRequest> seen = server_->Requests();
  ASSERT_FALSE(seen.empty());
  // The number is the current version given to Check, not the version in the manifest.
  EXPECT_EQ(seen.back().headers.at("user-agent"), "tovix/1.0.1");
  EXPECT_EQ(seen.back().headers.at("accept"), "application/json");
  EXPECT_EQ(seen.back().headers.at("cache-control"), "no-cache");

  // Another platform only: nothing available, no error.
  Result<CheckResult> other = CheckWith(
      R"({"version":"9.0.0","assets":{"windows-amd64":{"url":"https://x/y","sha256":"00"}}})");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_FALSE(other->available);
  EXPECT_FALSE(other->asset);
}

TEST_F(UpdaterNetworkTest, CheckKeepsOnlyASameOriginPage) {
  const std::string sha(64, 'b');
  // The page shares scheme, host and port with the manifest, so it is kept unchanged.
  Result<CheckResult> kept = CheckWith(ManifestJson(
      "1.0.2", server_->Url("/pkg.zip"), sha, R"(,"pageUrl":")" + server_->Url("/download") + "\""));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->manifest.page_url, server_->Url("/download"));
  Result<CheckResult> dropped = CheckWith(
      ManifestJson("1.0.2", server_->Url("/pkg.zip"), sha, R"(,"pageUrl":"https://evil.example/")"));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->manifest.page_url, "");
  // A page on another origin is blanked without failing the check, and the update itself is still
  // offered.
  EXPECT_TRUE(dropped->available);
}

TEST_F(UpdaterNetworkTest, CheckFailures) {
  const std::string sha(64, 'c');
  const std::string same_host_http = "http://" + server_->origin().substr(8) + "/pkg.zip";
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Each body breaks one rule. The 65537 spaces are one byte over 64 KiB (65536) and must give the
  // size error rather than a parse error, so the limit applies before parsing.
  const std::vector<Case> cases = {
      {ManifestJson("1.0.2", "https://other.example:443/pkg.zip", sha), 200,
       "安装包下载地址不安全或跨源：下载地址必须与更新清单同源"},
      {ManifestJson("1.0.2", same_host_http, sha), 200,
       "安装包下载地址不安全或跨源：仅允许 HTTPS 地址"},
      {ManifestJson("1.0.2", server_->Url("/pkg.zip"), "xyz"), 200,
       "更新清单缺少有效的 SHA-256 校验值"},
      {ManifestJson("1.2", server_->Url("/pkg.zip"), sha), 200,
       "更新清单版本号无效：invalid semver \"1.2\""},
      {"{\"version\":", 200, ""},  // prefix checked below
      {std::string(65537, ' '), 200, "更新清单体积超出限制"},
      {"gone", 404, "更新服务器返回状态 404"},
  };
  for (const Case& c : cases) {
    server_->Set("/latest.json", Route{.status = c.status, .body = c.body});
    Result<CheckResult> got = Check(Background(), Client{}, server_->Url("/latest.json"), "1.0.1");
    ASSERT_FALSE(got) << c.body.substr(0, 80);
    // An empty expected text marks the parse failure. Only its prefix is compared, because the
    // rest comes from the JSON parser.
    if (c.error.empty()) {
      EXPECT_TRUE(got.error().text().starts_with("解析更新清单失败：")) << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // The manifest address itself must be HTTPS; nothing is requested otherwise.
  const std::size_t before = server_->Requests().size();
  Result<CheckResult> plain = Check(Background(), Client{}, same_host_http, "1.0.1");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "更新地址无效：仅允许 HTTPS 地址");
  // An unchanged count shows that the address was refused before a connection carried a request.
  EXPECT_EQ(server_->Requests().size(), before);
  // A server whose certificate comes from an authority nobody trusts.
  auto stranger_pki = testing::TestPki::Create();
  ASSERT_NE(stranger_pki, nullptr);
  auto stranger = HttpsServer::Start(*stranger_pki);
  stranger->Set("/latest.json",
                Route{.body = ManifestJson("1.0.2", stranger->Url("/pkg.zip"), sha)});
  Result<CheckResult> untrusted =
      Check(Background(), Client{}, stranger->Url("/latest.json"), "1.0.1");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().text().starts_with("无法连接更新服务器："))
      << untrusted.error().text();
  // The client gives up during the handshake, before the server reads a request, so nothing was
  // recorded.
  EXPECT_TRUE(stranger->Requests().empty());
  // Nobody listening.
  server_->Stop();
  // The port is stored apart from the acceptor, so Url still works after Stop and points at a
  // closed port.
  Result<CheckResult> down = Check(Background(), Client{}, server_->Url("/latest.json"), "1.0.1");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text().starts_with("无法连接更新服务器：")) << down.error().text();
}

TEST_F(UpdaterNetworkTest, DownloadVerifiesStagesAndReportsProgress) {
  // The first round announces a length and the second does not, which covers progress with and
  // without a known total.
  for (bool chunked : {false, true}) {
    server_->Set("/pkg.zip", Route{.body = testing::ReadFile(dir_.path + "/good.zip"), .chunked = chunked});
    std::vector<int> progress;
    // The padded hash must be accepted here too, and the size of 0 means that the manifest gave
    // none.
    Result<std::string> stage =
        DownloadAndStage(Background(), Client{}, [&](int p) { progress.push_back(p); },
                         server_->Url("/latest.json"), server_->Url("/pkg.zip"),
                         " " + good_sha_ + " ", 0, cache_);
    ASSERT_TRUE(stage) << stage.error().text();
    EXPECT_EQ(fs::path(*stage).parent_path(), fs::path(cache_));
    EXPECT_TRUE(fs::path(*stage).filename().string().starts_with("stage-"));
    EXPECT_EQ(testing::ReadFile(*stage + "/tovix-windows"), "new app");
    EXPECT_EQ(testing::ReadFile(*stage + "/tovix"), "new cli");
    // With no length from the server and no size in the manifest only the end is known.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    // Progress may repeat a value but must not go backwards.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.size(), chunked ? 1u : 2u);  // one chunk: 99, then 100
    // The stage directory is the one thing left, so the downloaded zip has been removed by the
    // time the call returns.
    EXPECT_EQ(CacheFiles(), std::vector<std::string>{fs::path(*stage).filename().string()});
    // A download with a default Client sends no user-agent, unlike the manifest check.
    EXPECT_EQ(server_->Requests().back().headers.count("user-agent"), 0u);
    EXPECT_EQ(server_->Requests().back().headers.at("cache-control"), "no-cache");
    // Clears the cache so that the next round's listing holds just its own stage directory.
    fs::remove_all(*stage);
  }
}

TEST_F(UpdaterNetworkTest, DownloadRefusesBadPackagesAndLeavesNothingBehind) {
  ASSERT_TRUE(testing::MakeZip(dir_.path + "/evil.zip",
                               {{.name = "tovix", .data = "x"}, {.name = "../../evil", .data = "x"}}));
  server_->Set("/evil.zip", Route{.file = dir_.path + "/evil.zip"});
  // One byte over the package limit (lowered for the test), as a sparse file.
  Client client;
  client.max_package_bytes = 1 << 20;
  // Pins the real limit, 128 MiB, since the test itself runs with 1 MiB.
  EXPECT_EQ(Client{}.max_package_bytes, 134217728u);
  const std::string big = dir_.path + "/big.zip";
  testing::WriteFile(big, "");
  // The file has 1048577 bytes against a limit of 1048576, the smallest size that must be refused.
  fs::resize_file(big, client.max_package_bytes + 1);
  server_->Set("/big.zip", Route{.file = big});
  std::string wrong = good_sha_;
  // Changing one digit keeps the hash well formed, so it fails the comparison and not the format
  // check.
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  struct Case {
    std::string path;
    std::string sha;
    std::string error;
  };
  // evil.zip comes with its true hash so that it gets past the comparison and fails while
  // unpacking. big.zip comes with a wrong one, so its error shows that the size limit is reported
  // before a mismatch.
  const std::vector<Case> cases = {
      {"/pkg.zip", wrong, "更新包 SHA-256 校验不匹配，已中止安装"},
      {"/evil.zip", testing::FileSha256(dir_.path + "/evil.zip"),
       "解压更新包失败：压缩包包含越界路径：\"../../evil\""},
      {"/missing.zip", good_sha_, "下载更新包失败（HTTP 404）"},
      {"/pkg.zip", "abc", "安装包缺少有效的 SHA-256 校验值"},
      {"/big.zip", wrong, "更新包体积超出安全上限"},
  };
  for (const Case& c : cases) {
    // Passing nullptr for the progress callback is allowed.
    Result<std::string> stage = DownloadAndStage(Background(), client, nullptr,
                                                 server_->Url("/latest.json"), server_->Url(c.path),
                                                 c.sha, 0, cache_);
    ASSERT_FALSE(stage) << c.path;
    EXPECT_EQ(stage.error().text(), c.error);
    EXPECT_EQ(CacheFiles(), std::vector<std::string>{}) << c.path;
  }
  // From data/updates/stage-..., the entry "../../evil" would land at data/evil, so this is where
  // an escaped file would show up.
  EXPECT_FALSE(fs::exists(dir_.path + "/data/evil"));
  // The host and port differ from the manifest's, so the address is refused even though the hash
  // is valid.
  Result<std::string> cross =
      DownloadAndStage(Background(), Client{}, nullptr, server_->Url("/latest.json"),
                       "https://localhost:1/pkg.zip", good_sha_, 0, cache_);
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().text(), "安装包下载地址不安全或跨源：下载地址必须与更新清单同源");
}

TEST_F(UpdaterNetworkTest, CancellingEndsADownloadInFlight) {
  // The reply stays open until the server stops, so the call below can end early only through the
  // cancellation.
  server_->Set("/held.zip", Route{.body = "partial", .hold = true});
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancel once the request has reached the server.
    EXPECT_TRUE(server_->WaitForRequests(1, std::chrono::seconds(10)));
    cancel();
  });
  Result<std::string> stage = DownloadAndStage(ctx, Client{}, nullptr, server_->Url("/latest.json"),
                                               server_->Url("/held.zip"), good_sha_, 0, cache_);
  // Joined before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable would end the process.
  canceller.join();
  ASSERT_FALSE(stage);
  // The error must still be recognisable as a cancellation and not turn into an ordinary download
  // failure.
  EXPECT_TRUE(IsCanceled(stage.error())) << stage.error().text();
  // A cancelled download has to remove its partial file as well.
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovix::updater
