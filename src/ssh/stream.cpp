/*
 * Gives stream implementations one shared closed error and one timeout error.
 */
#include "ssh/stream.h"

namespace tovix::ssh {

Error ClosedStreamError() {
  return Error("use of closed network connection");
}
Error StreamTimeoutError() {
  return Error("i/o timeout").WithKind(ErrorKind::kTimeout);
}

}  // namespace tovix::ssh
