// Retry-After values from a relay: any text must give a delay between 0 and one day.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/retry_after.h"
#include "tunnel/status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const auto delay = tovix::tunnel::ParseRetryAfter(text, now);
  if (delay < std::chrono::nanoseconds(0) || delay > std::chrono::hours(24)) std::abort();
  // The same text as a status word after "rate_limited".
  tovix::tunnel::Message message;
  message.type = tovix::tunnel::MessageType::kText;
  message.data.assign(data, data + size);
  (void)tovix::tunnel::CheckStatus(message, "start", now);
  return 0;
}
