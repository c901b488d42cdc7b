#include "tunnel/conn.h"

namespace tovix::tunnel {

tunnelConn::tunnelConn(std::unique_ptr<WebSocket> ws, const Context& ctx,
                       std::function<void()> stop, std::thread keepalive)
    : ws_(std::move(ws)), stop_(std::move(stop)), keepalive_(std::move(keepalive)) {
  // Registered last: the callback may run at once when ctx is already done.
  on_done_ = ctx.on_done([this] { Close(); });
}

tunnelConn::~tunnelConn() {
  on_done_.reset();
  Close();
  if (keepalive_.joinable()) keepalive_.join();
}

Result<std::size_t> tunnelConn::Read(crypto::MutableByteView out) {
  if (out.empty()) return std::size_t{0};
  // An empty binary message carries no bytes; keep reading until one does.
  for (;;) {
    auto part = ws_->ReadSome(out);
    if (!part) return part.error();
    if (part->type != MessageType::kBinary) {
      Close();
      return Error("websocket: unexpected text message in the stream");
    }
    if (part->size > 0) return part->size;
  }
}

Result<void> tunnelConn::Write(crypto::ByteView data) {
  return ws_->Write(MessageType::kBinary, data);
}

void tunnelConn::Close() {
  // stop_ may end the context whose callback calls Close again: that call returns here.
  if (closed_.exchange(true)) return;
  if (stop_) stop_();
  ws_->Close();
}

void tunnelConn::SetDeadline(ssh::Deadline deadline) {
  ws_->SetDeadline(deadline);
}

}  // namespace tovix::tunnel
