/*
 * Fetches and judges the update manifest, and downloads a package and unpacks it into a fresh
 * staging directory. Check validates the manifest address, reads a bounded body, decodes it and
 * lets ChooseAsset fill in the platform's package. DownloadAndStage takes the address and hash as
 * plain arguments and validates them again, so it does not depend on an earlier Check. The body
 * flows through StreamPackage into a TempPackage, and Stage runs only after the digest has
 * matched. Both functions bound their request with a timeout context that is cancelled on return.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "base/atomic_file.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "updater/address.h"
#include "updater/http.h"
#include "updater/platform.h"
#include "updater/semver.h"
#include "updater/zip_extract.h"

namespace tovix::updater {
namespace {

constexpr std::size_t kChunkBytes = 32768;

// Eight random bytes give 16 hex digits, which keep package and staging names from colliding
// between runs.
std::string RandomPart() { return crypto::HexEncode(crypto::RandomBytes(8)); }

// Cancels a request context when the function that made it returns.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

Result<std::string> ReadManifestBody(HttpResponse& response) {
  std::string body;
  std::array<std::uint8_t, 8192> buffer{};
  while (body.size() <= kMaxManifestBytes) {
    // Reads at most one byte past the limit, enough to tell a full body from an oversized one.
    // After 65536 bytes the next read asks for a single byte; if it arrives, the size test after
    // the loop refuses the body.
    const std::size_t want = std::min(buffer.size(), kMaxManifestBytes + 1 - body.size());
    Result<std::size_t> got = response.Read(std::span(buffer.data(), want));
    if (!got) return Errorf("读取更新清单失败：%w", got.error());
    if (*got == 0) break;
    body.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  if (body.size() > kMaxManifestBytes) return Error("更新清单体积超出限制");
  return body;
}

// Fills in the platform's package of a parsed manifest (steps after the version check).
Result<void> ChooseAsset(const Client& client, const Address& origin, CheckResult& result) {
  const std::string key(client.asset_key.empty() ? Platform().asset_key : client.asset_key);
  const auto found = result.manifest.assets.find(key);
  // A manifest without this platform is not an error: the asset stays empty, and Check then
  // reports that nothing is available.
  if (found == result.manifest.assets.end()) return Ok();
  Asset asset = found->second;
  Result<Address> address = ValidateUrl(asset.url, &origin, client.allow_http);
  if (!address) return Errorf("安装包下载地址不安全或跨源：%w", address.error());
  asset.url = address->normalized;
  std::optional<std::string> hash = NormalizeSha256(asset.sha256);
  if (!hash) return Error("更新清单缺少有效的 SHA-256 校验值");
  asset.sha256 = *hash;
  // Set only once both address and hash have passed, so a present asset is always in normalised
  // form.
  result.asset = std::move(asset);
  return Ok();
}

// A package file in the cache directory that is deleted when this goes away.
class TempPackage {
 public:
  // Runs on success too: by then Stage has unpacked the package, and the file is no longer needed.
  ~TempPackage() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Result<void> Create(const std::string& dir) {
    const std::string path = dir + "/tovix-update-" + RandomPart() + ".zip";
    // O_EXCL makes the open fail if the name already exists, even as a symbolic link, so no
    // existing file is overwritten.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) return SystemError(errno, "open " + path);
    // Recorded only after the open succeeded; otherwise the destructor could delete a file this
    // object did not create.
    path_ = path;
    return Ok();
  }
  Result<void> Write(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      // A write that returns 0 sets no errno, so EIO stands in for it.
      if (n <= 0) return SystemError(n < 0 ? errno : EIO, "write " + path_);
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return Ok();
  }
  Result<void> Close() {
    const int rc = ::close(fd_);
    // Cleared even when close fails, so that the destructor does not close the same descriptor
    // number again.
    fd_ = -1;
    if (rc != 0) return SystemError(errno, "close " + path_);
    return Ok();
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Streams the body into `file` while hashing it; returns the lowercase hex digest.
Result<std::string> StreamPackage(HttpResponse& response, TempPackage& file,
                                  const ProgressFn& progress, std::uint64_t total,
                                  std::uint64_t limit) {
  crypto::Sha256Hasher hasher;
  std::vector<std::uint8_t> chunk(kChunkBytes);
  std::uint64_t bytes = 0;
  // Starts at -1 so that 0 percent counts as a change and is reported.
  int reported = -1;
  for (;;) {
    Result<std::size_t> got = response.Read(chunk);
    if (!got) return Errorf("下载更新包中断：%w", got.error());
    if (*got == 0) break;
    bytes += *got;
    // Tested before the write, so the chunk that crosses the limit never reaches the disk.
    if (bytes > limit) return Error("更新包体积超出安全上限");
    if (auto written = file.Write(chunk.data(), *got); !written) {
      return Errorf("写入更新包失败：%w", written.error());
    }
    hasher.Update(crypto::ByteView(chunk.data(), *got));
    if (progress && total > 0) {
      // Capped at 99 because 100 is reported by DownloadAndStage after the hash has matched. With
      // a total of 200, 50 bytes give 25; 250 bytes would give 125 and are shown as 99.
      const int percent = static_cast<int>(std::min<std::uint64_t>(bytes * 100 / total, 99));
      if (percent != reported) {
        reported = percent;
        progress(percent);
      }
    }
  }
  // Closed before the digest is returned, so an error that only close reports still fails the
  // download, and the file is complete before it is reopened by path for unpacking.
  if (auto closed = file.Close(); !closed) return std::move(closed).error();
  return crypto::HexEncode(hasher.Finish());
}

Result<std::string> Stage(const std::string& package, const std::string& cache_dir) {
  const std::string stage = cache_dir + "/stage-" + RandomPart();
  // mkdir fails on an existing path, so unpacking always starts in an empty directory that this
  // call created.
  if (::mkdir(stage.c_str(), 0700) != 0) return SystemError(errno, "mkdir " + stage);
  // The extractor may stop halfway, so the whole directory is removed; an error of that removal is
  // dropped in favour of the unpacking error.
  if (auto unpacked = ExtractZipSafe(package, stage); !unpacked) {
    std::error_code ignored;
    std::filesystem::remove_all(stage, ignored);
    return Errorf("解压更新包失败：%w", unpacked.error());
  }
  return stage;
}

}  // namespace

Result<CheckResult> Check(const Context& ctx, const Client& client, std::string_view manifest_url,
                          std::string_view current_version) {
  Result<Address> origin = ValidateUrl(manifest_url, nullptr, client.allow_http);
  if (!origin) return Errorf("更新地址无效：%w", origin.error());
  auto [request_ctx, cancel] = WithTimeout(ctx, client.manifest_timeout);
  // The context has to outlive the body reads below, so it is cancelled on return rather than once
  // the headers are in.
  CancelOnExit cancel_on_exit{cancel};
  const std::string agent = "tovix/" + std::string(current_version);
  const HttpHeader headers[] = {
      {"Accept", "application/json"}, {"Cache-Control", "no-cache"}, {"User-Agent", agent}};
  Result<std::unique_ptr<HttpResponse>> response = HttpGet(request_ctx, *origin, headers);
  if (!response) return Errorf("无法连接更新服务器：%w", response.error());
  if ((*response)->status() != 200) return Errorf("更新服务器返回状态 %d", (*response)->status());
  Result<std::string> body = ReadManifestBody(**response);
  if (!body) return std::move(body).error();
  CheckResult result;
  Result<Manifest> manifest = DecodeManifest(*body);
  if (!manifest) return Errorf("解析更新清单失败：%w", manifest.error());
  result.manifest = std::move(*manifest);
  // Parsed only to refuse a malformed version with an error; IsNewer would otherwise quietly
  // answer false.
  if (auto version = ParseSemver(result.manifest.version); !version) {
    return Errorf("更新清单版本号无效：%w", version.error());
  }
  // A page address that fails the rules is cleared instead of failing the check, since the update
  // itself does not need it.
  if (!result.manifest.page_url.empty() &&
      !ValidateUrl(result.manifest.page_url, &*origin, client.allow_http)) {
    result.manifest.page_url.clear();
  }
  if (auto chosen = ChooseAsset(client, *origin, result); !chosen) return std::move(chosen).error();
  result.available = result.asset.has_value() && IsNewer(current_version, result.manifest.version);
  return result;
}

Result<std::string> DownloadAndStage(const Context& ctx, const Client& client,
                                     const ProgressFn& progress, std::string_view manifest_url,
                                     std::string_view asset_url, std::string_view sha256,
                                     std::int64_t size, const std::string& cache_dir) {
  Result<Address> origin = ValidateUrl(manifest_url, nullptr, client.allow_http);
  if (!origin) return std::move(origin).error();
  Result<Address> address = ValidateUrl(asset_url, &*origin, client.allow_http);
  if (!address) return Errorf("安装包下载地址不安全或跨源：%w", address.error());
  // The expected hash is settled before any request, so a download that could never be verified is
  // not started.
  const std::optional<std::string> expected = NormalizeSha256(sha256);
  if (!expected) return Error("安装包缺少有效的 SHA-256 校验值");
  if (auto made = MakeDirs(cache_dir); !made) return Errorf("无法创建更新缓存目录：%w", made.error());

  auto [request_ctx, cancel] = WithTimeout(ctx, client.download_timeout);
  CancelOnExit cancel_on_exit{cancel};
  const HttpHeader headers[] = {{"Cache-Control", "no-cache"}};
  Result<std::unique_ptr<HttpResponse>> response = HttpGet(request_ctx, *address, headers);
  if (!response) return Errorf("下载更新包失败：%w", response.error());
  if ((*response)->status() != 200) return Errorf("下载更新包失败（HTTP %d）", (*response)->status());

  TempPackage package;
  if (auto created = package.Create(cache_dir); !created) return std::move(created).error();
  // Without a length from the server the manifest's size is used. If that is not positive either,
  // total stays 0 and StreamPackage reports no progress until the final 100.
  std::uint64_t total = (*response)->content_length().value_or(0);
  if (total < 1 && size > 0) total = static_cast<std::uint64_t>(size);
  Result<std::string> digest = StreamPackage(**response, package, progress, total, client.max_package_bytes);
  if (!digest) return std::move(digest).error();
  if (*digest != *expected) return Error("更新包 SHA-256 校验不匹配，已中止安装");
  if (progress) progress(100);
  // The staging path is computed before the local package is destroyed, so the file still exists
  // while it is being unpacked.
  return Stage(package.path(), cache_dir);
}

}  // namespace tovix::updater
