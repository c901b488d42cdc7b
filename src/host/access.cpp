// The access-request exchange: a partner that authenticated with its device key opens the
// access channel and waits while the local user decides.
#include <thread>

#include "host/host.h"
#include "host/session_internal.h"
#include "protocol/job.h"
#include "ssh/messages.h"

namespace tovix::host {

bool Host::authorizeAccess(const Context& ctx, std::uint64_t generation,
                           const std::shared_ptr<ssh::Stream>& stream, Session& session,
                           const std::string& applicant_id, const std::string& name) {
  // The partner must open the access channel before the timer fires.
  auto [exchange_ctx, end_exchange] = WithCancel(ctx);
  auto [timer_ctx, stop_timer] = WithTimeout(exchange_ctx, handshakeTimeout());
  bool timer_running = true;

  bool begun = false;
  std::shared_ptr<ssh::Channel> access;
  std::atomic<bool> access_requests_ended{false};
  std::thread drain;
  std::thread approval_task;
  BoundedQueue<protocol::Result> verdicts(1);

  struct Cleanup {
    Host* host;
    CancelFunc end_exchange;
    CancelFunc stop_timer;
    bool& begun;
    std::shared_ptr<ssh::Channel>& access;
    std::thread& drain;
    std::thread& approval_task;
    const std::string& applicant_id;
    const std::string& name;
    ~Cleanup() {
      end_exchange();
      stop_timer();
      if (access) access->Close();
      if (drain.joinable()) drain.join();
      if (approval_task.joinable()) approval_task.join();
      if (begun) host->finishAccessRequest(applicant_id, protocol::kReasonCanceled);
    }
  } cleanup{this,  end_exchange,  stop_timer,   begun, access,
            drain, approval_task, applicant_id, name};

  for (;;) {
    if (exchange_ctx.is_done()) return false;

    if (std::optional<std::unique_ptr<ssh::NewChannel>> item = session.channels.try_pop()) {
      std::unique_ptr<ssh::NewChannel>& channel = *item;
      if (access || channel->type() != protocol::kChannelAccess || !channel->extra_data().empty()) {
        (void)channel->Reject(ssh::kOpenAdministrativelyProhibited, "接入尚未获批");
        continue;
      }
      Result<std::shared_ptr<ssh::Channel>> accepted = channel->Accept();
      if (!accepted) return false;
      access = *accepted;
      stop_timer();
      timer_running = false;

      AccessDecision decision = beginAccessRequest(generation, applicant_id);
      if (!decision.allowed) {
        if (!decision.refusal.empty()) recordBlockedAccess(applicant_id, name, decision.refusal);
        const std::uint8_t verdict = protocol::kVerdictDenied;
        (void)access->Write(crypto::ByteView(&verdict, 1));
        return false;
      }
      begun = true;
      const auto window = approvalWindow();
      stream->SetDeadline(std::chrono::steady_clock::now() + window + std::chrono::seconds(5));
      drain = std::thread([&access_requests_ended, &session, channel = access] {
        while (std::unique_ptr<ssh::Request> request = channel->AcceptRequest()) {
          (void)request->Reply(false);
        }
        access_requests_ended.store(true);
        session.wake.notify();
      });
      updateWithCode(generation, kPhaseAwaitingConnection, "", "");
      Approval approval{.kind = std::string(protocol::kKindConnect),
                        .device = {.id = applicant_id, .name = name}};
      approval_task = std::thread([this, ctx = exchange_ctx, generation, window, &verdicts,
                                   &session, approval = std::move(approval)]() mutable {
        (void)verdicts.try_push(approvals_.Wait(ctx, generation, window, std::move(approval)));
        session.wake.notify();
      });
      continue;
    }

    if (std::optional<std::unique_ptr<ssh::Request>> item = session.requests.try_pop()) {
      (void)(*item)->Reply(false);
      continue;
    }

    if (std::optional<protocol::Result> result = verdicts.try_pop()) {
      begun = false;
      if (ctx.is_done()) {
        finishAccessRequest(applicant_id, protocol::kReasonCanceled);
        return false;
      }
      finishAccessRequest(applicant_id, result->reason);
      std::uint8_t verdict = 0;
      if (result->reason.empty()) {
        verdict = protocol::kVerdictApproved;
      } else if (result->reason == protocol::kReasonDenied) {
        verdict = protocol::kVerdictDenied;
      } else if (result->reason == protocol::kReasonApprovalExpired) {
        verdict = protocol::kVerdictExpired;
      } else {
        return false;
      }
      const bool written = access->Write(crypto::ByteView(&verdict, 1)).has_value();
      return verdict == protocol::kVerdictApproved && written;
    }

    // Either source closed: the connection has ended.
    if (session.channels.closed() && session.channels.size() == 0) return false;
    if (session.requests.closed() && session.requests.size() == 0) return false;
    if (access_requests_ended.load()) return false;

    if (timer_running) {
      if (!session.wake.wait(timer_ctx)) {
        if (timer_ctx.is_done()) return false;  // the timer fired or the exchange ended
      }
    } else {
      (void)session.wake.wait(exchange_ctx);
    }
  }
}

}  // namespace tovix::host
