// The request line of the local control socket: how it is read and classified. Pure
// functions over caller-owned data, so they can be fuzzed without a socket.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/local.h"
#include "protocol/stream.h"

namespace tovix::local {

// The request line, line feed included, must fit in this many bytes.
inline constexpr std::size_t kMaxRequestLine = 131073;

enum class RequestClass {
  kInvalid,  // not JSON, or members of different classes mixed
  kControl,  // an action for the device model
  kLookup,   // the status of an earlier job
  kRecover,  // the status and missing output of an earlier job
  kJob,      // a job for the connected partner
};

struct ParsedRequest {
  RequestClass klass = RequestClass::kInvalid;
  protocol::LocalRequest request{};
};

// The class of a decoded request. Classes exclude each other: a control action carries
// nothing else, a lookup or recovery names no job kind, no target and no other class's
// member, and a job carries no lookup, recovery or control member.
RequestClass Classify(const protocol::LocalRequest& request);

// Decodes and classifies one request line (a trailing line feed is allowed).
ParsedRequest ParseRequest(std::string_view line);

struct RequestLine {
  std::string text;        // the line without its line feed
  bool more_data = false;  // bytes after the line feed arrived with it
};

// Reads through the first line feed. Fails when the stream ends or fails first, or when
// no line feed comes within kMaxRequestLine bytes (`limit` for tests of the rule).
Result<RequestLine> ReadRequestLine(protocol::Reader& reader, std::size_t limit = kMaxRequestLine);

}  // namespace tovix::local
