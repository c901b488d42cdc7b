/*
 * Reads one request line from a stream and sorts it into a request class. ReadRequestLine collects
 * bytes up to the first line feed, ParseRequest decodes that text, and Classify decides the class
 * from which members are present. A line that does not decode and one that mixes classes both come
 * out as kInvalid, so the caller has one case to refuse.
 */
#include "local/request.h"

#include <algorithm>
#include <vector>

namespace tovix::local {
namespace {

bool JobIsZero(const protocol::Job& job) { return job == protocol::Job{}; }

}  // namespace

RequestClass Classify(const protocol::LocalRequest& request) {
  const bool control = !request.control.empty();
  const bool lookup = !request.lookup.empty();
  const bool recover = !request.recover.empty();
  const bool target = request.target.has_value();
  if (control) {
    const bool target_empty = !target || *request.target == protocol::SessionTarget{};
    // The request is compared through its Job part, so any job member that differs from its
    // default makes a control request invalid. A target that is present but empty still counts as
    // none.
    if (JobIsZero(request) && target_empty && !lookup && !recover) return RequestClass::kControl;
    return RequestClass::kInvalid;
  }
  if (lookup || recover) {
    if (lookup && recover) return RequestClass::kInvalid;
    // Stricter than for control: even an empty target is refused here.
    if (!request.kind.empty() || target) return RequestClass::kInvalid;
    return lookup ? RequestClass::kLookup : RequestClass::kRecover;
  }
  if (!request.kind.empty()) return RequestClass::kJob;
  return RequestClass::kInvalid;
}

ParsedRequest ParseRequest(std::string_view line) {
  ParsedRequest parsed;
  auto decoded = DecodeJson<protocol::LocalRequest>(line);
  // `parsed` still holds its defaults, so the class is kInvalid.
  if (!decoded) return parsed;
  parsed.request = std::move(*decoded);
  parsed.klass = Classify(parsed.request);
  return parsed;
}

Result<RequestLine> ReadRequestLine(protocol::Reader& reader, std::size_t limit) {
  std::vector<std::uint8_t> buffer(std::min<std::size_t>(limit, 4096));
  std::size_t filled = 0;
  std::size_t scanned = 0;
  int empty_reads = 0;
  for (;;) {
    if (filled == buffer.size()) {
      if (buffer.size() >= limit) return Error("本机任务请求过长");
      // Doubles up to the limit: with 131073 the sizes run 4096, 8192 and so on to 131072, then
      // 131073. Growing before the read means that the reader is never given an empty span.
      buffer.resize(std::min(limit, buffer.size() * 2));
    }
    auto n = reader.Read(std::span<std::uint8_t>(buffer).subspan(filled));
    if (!n) return n.error();
    // Counts all empty reads of this call, not only those in a row, so a reader that returns 0
    // without an error cannot hold the loop forever.
    if (*n == 0 && ++empty_reads >= 100) return Error("本机任务请求读取无进展");
    filled += *n;
    // Only the new bytes are searched; the earlier ones held no line feed.
    auto end = std::find(buffer.begin() + static_cast<std::ptrdiff_t>(scanned),
                         buffer.begin() + static_cast<std::ptrdiff_t>(filled), std::uint8_t{'\n'});
    if (end != buffer.begin() + static_cast<std::ptrdiff_t>(filled)) {
      const auto length = static_cast<std::size_t>(end - buffer.begin());
      RequestLine line;
      line.text.assign(reinterpret_cast<const char*>(buffer.data()), length);
      // A 10-byte line and its line feed fill 11 bytes; a 12th sets the flag. The extra bytes
      // themselves are dropped.
      line.more_data = filled > length + 1;
      return line;
    }
    scanned = filled;
  }
}

}  // namespace tovix::local
