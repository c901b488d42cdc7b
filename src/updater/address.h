// The address rules of updates: every address the updater fetches must be HTTPS (plain
// HTTP only when the client allows it), carry a host and no user information, and, when
// it comes from a manifest, sit on the manifest's own origin (same scheme, same host and
// port, compared without regard to letter case). Pure functions, no state.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tovix::updater {

// A checked address, split for the HTTP client.
struct Address {
  std::string scheme;     // "https" or "http", lower case
  std::string authority;  // host[:port] as written
  std::string host;       // without brackets
  std::string port;       // explicit port, or the scheme's default
  std::string target;     // escaped path and query for the request line, at least "/"
  std::string normalized; // the whole address in normal form (what the manifest's asset becomes)
};

// Applies the rules to `address` (white space around it is trimmed). `origin`, when not
// null, is the manifest's address, already checked. Errors: "URL 格式无效",
// "仅允许 HTTPS 地址", "下载地址必须与更新清单同源".
Result<Address> ValidateUrl(std::string_view address, const Address* origin, bool allow_http);

}  // namespace tovix::updater
