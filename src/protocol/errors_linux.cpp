// The Linux errno values of a lost or refused connection.
#include <array>
#include <cerrno>

#include "protocol/errors.h"

namespace tovix::protocol {

std::span<const int> ConnectionErrnos() {
  static constexpr std::array<int, 5> kErrnos = {ECONNRESET, ECONNREFUSED, ENETUNREACH,
                                                 EHOSTUNREACH, ENETDOWN};
  return kErrnos;
}

}  // namespace tovix::protocol
