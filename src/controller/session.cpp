#include "controller/session.h"

#include <utility>

#include "base/context.h"
#include "protocol/names.h"

namespace tovix::controller {

namespace {

using protocol::kRequestKeepalive;

}  // namespace

std::shared_ptr<Session> Session::Start(std::shared_ptr<ssh::Connection> conn,
                                        std::shared_ptr<ssh::Stream> wire,
                                        const protocol::Info& info, std::string peer_id,
                                        Options options) {
  std::shared_ptr<Session> session(new Session());
  session->conn_ = std::move(conn);
  session->wire_ = std::move(wire);
  session->name_ = info.name;
  session->peer_version_ = info.version;
  session->platform_ = info.platform;
  session->default_dir_ = info.default_dir;
  session->permission_ = info.permission;
  session->peer_id_ = std::move(peer_id);
  session->job_status_ = info.HasCapability(protocol::kCapabilityJobStatus);
  session->job_replay_ = session->job_status_ && info.HasCapability(protocol::kCapabilityJobReplay);
  session->pty_ = info.HasCapability(protocol::kCapabilityPTY);
  session->result_grace_ = options.result_grace;

  // The tasks use the raw pointer: they are joined by the destructor, so they never hold
  // the session alive and never run its destructor themselves.
  Session* self = session.get();
  session->watcher_ = std::thread(
      [self, on_end = std::move(options.on_end), tasks = std::move(options.tasks)]() mutable {
        self->conn_->Wait();
        tasks.reset();
        if (on_end) on_end();
        self->Close();
        self->done_.close();
      });
  if (options.keepalive_period.count() > 0) {
    session->keepalive_ =
        std::thread([self, period = options.keepalive_period, timeout = options.keepalive_timeout] {
          self->keepAlive(period, timeout);
        });
  }
  return session;
}

Session::~Session() {
  Close();
  // Lookup tasks end once the connection has ended, which Close brings about.
  left_tasks_.join();
  // Only the thread that drops the last reference gets here; should that be one of our own
  // tasks (an on_end callback holding the session), it cannot join itself.
  for (std::thread* task : {&watcher_, &keepalive_}) {
    if (!task->joinable()) continue;
    if (task->get_id() == std::this_thread::get_id()) {
      task->detach();
    } else {
      task->join();
    }
  }
}

void Session::Close() {
  std::call_once(once_, [this] {
    if (wire_) wire_->Close();
    // Closing the stream ends the connection's reader; closing the connection as well
    // releases its blocked callers at once.
    if (conn_) conn_->Close();
  });
}

void Session::keepAlive(std::chrono::nanoseconds period, std::chrono::nanoseconds timeout) {
  while (!done_.wait_for(std::chrono::duration_cast<Signal::Clock::duration>(period))) {
    // A probe that is not answered in time closes the session, which also ends the
    // blocked request below.
    auto [probe_ctx, cancel] =
        WithTimeout(Background(), std::chrono::duration_cast<Context::Clock::duration>(timeout));
    Context::Registration expiry = probe_ctx.on_done([this] { Close(); });
    Result<ssh::GlobalReply> reply = conn_->SendRequest(kRequestKeepalive, true);
    expiry.reset();
    cancel();
    if (!reply || !reply->ok) {
      Close();
      return;
    }
  }
}

}  // namespace tovix::controller
