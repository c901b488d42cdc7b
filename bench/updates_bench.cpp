// Download and staging of an update package from a local HTTPS server: DownloadAndStage
// (HTTPS download hashed while it streams to disk, then unpacked with every entry vetted)
// against the same work done by standard tools on the same file in the same run:
// `curl` fetching it, `sha256sum` hashing it and `unzip` unpacking it.
//
// Usage: updates_bench MIB ROUNDS
// Builds a package of MIB MiB (incompressible bytes, so the package is that large), serves
// it on 127.0.0.1 with a certificate authority made for the run, and runs both sides
// ROUNDS times, alternating. Prints "bytes <package bytes>", "ours-seconds <best>" and
// "reference-seconds <best>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "crypto/random.h"
#include "updater/https_fixture.h"
#include "updater/updater.h"

using namespace tovix;
using namespace tovix::updater;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: updates_bench MIB ROUNDS\n");
    return 2;
  }
  const std::size_t mib = std::stoul(argv[1]);
  const int rounds = std::stoi(argv[2]);
  auto pki = tovix::testing::TestPki::Create();
  if (!pki) {
    std::fprintf(stderr, "openssl could not make the certificates\n");
    return 1;
  }
  setenv("SSL_CERT_FILE", pki->ca_file.c_str(), 1);
  updater::testing::TempDir work;
  const std::string package = work.path + "/package.zip";
  {
    const crypto::Bytes app = crypto::RandomBytes(mib << 20);
    const std::string app_text(app.begin(), app.end());
    if (!updater::testing::MakeZip(package, {{.name = "tovix-windows", .data = app_text, .mode = S_IFREG | 0755},
                                    {.name = "tovix", .data = "console", .mode = S_IFREG | 0755}})) {
      std::fprintf(stderr, "cannot build the package\n");
      return 1;
    }
  }
  const std::string sha = updater::testing::FileSha256(package);
  auto server = updater::testing::HttpsServer::Start(*pki);
  server->Set("/pkg.zip", updater::testing::Route{.file = package});
  const std::string url = server->Url("/pkg.zip");
  const std::string cache = work.path + "/updates";
  const std::string reference_dir = work.path + "/reference";
  const std::string reference_command =
      "set -e; rm -rf '" + reference_dir + "'; mkdir -p '" + reference_dir + "'; curl -sS --fail --cacert '" +
      pki->ca_file + "' -o '" + reference_dir + "/package.zip' '" + url + "'; test \"$(sha256sum '" +
      reference_dir + "/package.zip' | cut -d' ' -f1)\" = '" + sha + "'; unzip -q -o '" + reference_dir +
      "/package.zip' -d '" + reference_dir + "/stage'; rm -f '" + reference_dir + "/package.zip'";

  double best_ours = 1e9;
  double best_reference = 1e9;
  for (int round = 0; round < rounds; ++round) {
    Clock::time_point start = Clock::now();
    Result<std::string> stage = DownloadAndStage(Background(), Client{}, nullptr,
                                                 server->Url("/latest.json"), url, sha, 0, cache);
    const double ours = Seconds(start);
    if (!stage) {
      std::fprintf(stderr, "DownloadAndStage: %s\n", stage.error().text().c_str());
      return 1;
    }
    std::filesystem::remove_all(*stage);
    start = Clock::now();
    if (std::system(reference_command.c_str()) != 0) {
      std::fprintf(stderr, "the reference (curl, sha256sum, unzip) failed\n");
      return 1;
    }
    best_reference = std::min(best_reference, Seconds(start));
    best_ours = std::min(best_ours, ours);
  }
  std::printf("bytes %ju\n", static_cast<std::uintmax_t>(std::filesystem::file_size(package)));
  std::printf("ours-seconds %.4f\n", best_ours);
  std::printf("reference-seconds %.4f\n", best_reference);
  return 0;
}
