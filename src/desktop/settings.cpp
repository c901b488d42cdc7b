/*
 * Stores each setting as a small text file and turns it back into a value the App can use. Reading
 * goes through one bounded reader that reports every failure as "nothing", and the typed loaders
 * on top map that, or a text they do not accept, to a default or to an empty result. No loader
 * therefore reports an error; only saving and removing do.
 */
#include "desktop/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/json.h"
#include "protocol/relay_url.h"

namespace tovix::desktop {
namespace {

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  // An empty dir gives the bare name, which is relative to the working directory.
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string trimSpace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

Result<void> saveSetting(const std::string& dir, std::string_view name, std::string_view value) {
  std::string bytes(value);
  // readSetting trims this newline again, along with any white space at the ends of the value
  // itself.
  bytes += '\n';
  return WriteFileAtomic(joinPath(dir, name), bytes);
}

std::optional<std::string> readSetting(const std::string& dir, std::string_view name) {
  const std::string path = joinPath(dir, name);
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the file type is checked only
  // afterwards.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) > kMaxSettingBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The file may grow after fstat, so the limit is checked again before each append. The test
    // for n < 0 comes first because a negative n would turn into a huge size in the cast.
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxSettingBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return trimSpace(text);
}

Result<void> removeSetting(const std::string& dir, std::string_view name) {
  const std::string path = joinPath(dir, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return SystemError(errno, "remove " + path);
  }
  return Ok();
}

host::Permission loadPermission(const std::string& dir) {
  const host::Permission fallback{.mode = std::string(host::kModeApproval)};
  std::optional<std::string> text = readSetting(dir, kPermissionFile);
  if (!text) return fallback;
  Result<host::Permission> permission = DecodeJson<host::Permission>(*text);
  if (!permission || !permission->Validate()) return fallback;
  return *permission;
}

std::string loadMode(const std::string& dir) {
  std::optional<std::string> text = readSetting(dir, kModeFile);
  // The match is case-sensitive: "Relay" gives "lan".
  return text && *text == "relay" ? "relay" : "lan";
}

std::string loadRelay(const std::string& dir, std::string_view fallback) {
  std::optional<std::string> text = readSetting(dir, kRelayFile);
  // An empty file is still a text, so it wins over the fallback; only a failed read brings the
  // fallback in.
  const std::string source = text ? *text : trimSpace(fallback);
  Result<std::vector<std::string>> relays = protocol::ParseRelayURLs(source);
  if (!relays) return "";
  return protocol::FormatRelayURLs(*relays);
}

}  // namespace tovix::desktop
