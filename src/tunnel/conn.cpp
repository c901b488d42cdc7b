#include "tunnel/conn.h"

namespace tovix::tunnel {
namespace {

// Read ahead and write behind of the stream, and how long Close may take to send what is
// queued.
constexpr std::size_t kReadAheadBytes = 1024 * 1024;
constexpr std::size_t kWriteBehindBytes = 1024 * 1024;
constexpr auto kFlushLimit = std::chrono::seconds(3);

}  // namespace

tunnelConn::tunnelConn(std::unique_ptr<WebSocket> ws, const Context& ctx,
                       std::function<void()> stop, std::thread keepalive)
    : ws_(std::move(ws)), stop_(std::move(stop)), keepalive_(std::move(keepalive)) {
  ws_->StartStreaming(kReadAheadBytes, kWriteBehindBytes, kFlushLimit);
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
  return ws_->ReadStream(out);
}

Result<void> tunnelConn::Write(crypto::ByteView data) {
  return ws_->WriteStream(data);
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
