/*
 * Copies at most 15 bytes of the name into a zeroed 16-byte buffer, so that a terminating NUL
 * remains for pthread_setname_np.
 */
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/thread_name.h"

namespace tovix {

void NameThisThread(std::string_view name) {
  std::array<char, 16> text{};
  const std::size_t n = std::min(name.size(), text.size() - 1);
  std::memcpy(text.data(), name.data(), n);
  (void)pthread_setname_np(pthread_self(), text.data());
}

}  // namespace tovix
