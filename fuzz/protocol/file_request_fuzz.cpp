// Parses arbitrary text as a file request; an accepted path must hold the rules the
// workspace relies on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/file_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tovix::protocol::IsLocalWindowsPath(text);
  tovix::Result<tovix::protocol::FileRequest> request = tovix::protocol::ParseFileRequest(text);
  if (!request) return 0;
  const std::string_view path = request->path;
  if (path == ".") return 0;
  if (path.empty() || path.front() == '/' || path.find_first_of("\\:") != path.npos ||
      path == ".." || path.starts_with("../") || path.find("/../") != path.npos ||
      path.ends_with("/..") || path.find("//") != path.npos) {
    std::abort();
  }
  return 0;
}
