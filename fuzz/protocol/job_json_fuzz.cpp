// Decodes a job or a local pipe request from arbitrary JSON, validates it, and checks that
// what decodes also survives an encode/decode round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/job.h"
#include "protocol/local.h"

namespace {

template <typename Record>
void Check(std::string_view text, bool strict) {
  tovix::Result<Record> record = tovix::DecodeJson<Record>(text, {.strict = strict});
  if (!record) return;
  (void)record->Validate();
  (void)record->FileRequest();
  tovix::Result<Record> again = tovix::DecodeJson<Record>(tovix::EncodeJson(*record));
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool strict = (data[0] & 1) != 0;
  if ((data[0] & 2) != 0) {
    Check<tovix::protocol::LocalRequest>(text, strict);
  } else {
    Check<tovix::protocol::Job>(text, strict);
  }
  return 0;
}
