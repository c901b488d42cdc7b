/*
 * Brings terminal sizes into the permitted range, checks the working directory and converts both
 * payloads to and from JSON. The Normalized methods return copies, so a caller must use the
 * returned value.
 */
#include "protocol/pty.h"

#include <algorithm>

#include "base/utf8.h"
#include "protocol/job.h"

namespace tovix::protocol {
namespace {

// Zero has to be replaced before clamping, or it would become 10 instead of the default. As
// columns, 0 gives 80, 5 gives 10 and 900 gives 500.
std::uint16_t NormalizeSize(std::uint16_t value, std::uint16_t fallback) {
  if (value == 0) value = fallback;
  return std::clamp(value, kMinTerminalSize, kMaxTerminalSize);
}

}  // namespace

PTYRequest PTYRequest::Normalized() const {
  PTYRequest out = *this;
  out.cols = NormalizeSize(cols, kDefaultColumns);
  out.rows = NormalizeSize(rows, kDefaultRows);
  return out;
}

tovix::Result<void> PTYRequest::Validate() const {
  // The limit counts bytes, not characters, and is tested first, so ValidText is not called on
  // overlong text.
  if (dir.size() > kMaxDirBytes || !ValidText(dir)) return Error("工作目录无效");
  return Ok();
}

void WriteJson(JsonObjectWriter& out, const PTYRequest& value) {
  out.FieldOmitEmpty("dir", value.dir);
  out.FieldOmitEmpty("cols", value.cols);
  out.FieldOmitEmpty("rows", value.rows);
}

void ReadJson(JsonObjectReader& in, PTYRequest& value) {
  in.Field("dir", value.dir);
  in.Field("cols", value.cols);
  in.Field("rows", value.rows);
}

PTYSize PTYSize::Normalized() const {
  return PTYSize{NormalizeSize(cols, kDefaultColumns), NormalizeSize(rows, kDefaultRows)};
}

void WriteJson(JsonObjectWriter& out, const PTYSize& value) {
  out.Field("cols", value.cols);
  out.Field("rows", value.rows);
}

void ReadJson(JsonObjectReader& in, PTYSize& value) {
  in.Field("cols", value.cols);
  in.Field("rows", value.rows);
}

}  // namespace tovix::protocol
