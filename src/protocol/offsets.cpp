/*
 * Checks that two stream positions form a range, and converts positions and replay requests to and
 * from JSON.
 */
#include "protocol/offsets.h"

namespace tovix::protocol {

bool Offsets::Within(const Offsets& to) const {
  // Only the start is tested against zero, since an end at or past it cannot be negative. Equal
  // positions pass as an empty range.
  return stdout_bytes >= 0 && stderr_bytes >= 0 && to.stdout_bytes >= stdout_bytes &&
         to.stderr_bytes >= stderr_bytes;
}

void WriteJson(JsonObjectWriter& out, const Offsets& value) {
  out.Field("stdout", value.stdout_bytes);
  out.Field("stderr", value.stderr_bytes);
}

void ReadJson(JsonObjectReader& in, Offsets& value) {
  in.Field("stdout", value.stdout_bytes);
  in.Field("stderr", value.stderr_bytes);
}

void WriteJson(JsonObjectWriter& out, const ReplayRequest& value) {
  out.Field("proof", value.proof);
  out.Field("from", value.from);
  out.Field("through", value.through);
}

void ReadJson(JsonObjectReader& in, ReplayRequest& value) {
  in.Field("proof", value.proof);
  in.Field("from", value.from);
  in.Field("through", value.through);
}

}  // namespace tovix::protocol
