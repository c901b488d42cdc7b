// Opening a channel that the caller may give up on: when the caller's context ends first,
// the SSH layer stops waiting at once and closes a channel that opens after the caller left.
#include "controller/session.h"
#include "ssh/channel.h"

namespace tovix::controller {

Result<std::shared_ptr<ssh::Channel>> Session::openChannel(const Context& ctx,
                                                           std::string_view type,
                                                           crypto::ByteView payload) {
  return conn_->OpenChannel(ctx, type, payload);
}

}  // namespace tovix::controller
