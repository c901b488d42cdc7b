// The access-request exchange: a partner that authenticated with its device key opens the
// access channel and waits while the local user decides.
//
// One exchange per connection, run on the session's task. Its events come from four
// sources: the connection's channels and global requests (the session's pumps), the
// requests on the access channel (a drain task) and the approval (an approval task). Each
// source notifies the session's one wake-up after every change, and the exchange waits only
// on that.
#include <algorithm>
#include <atomic>
#include <thread>
#include <variant>

#include "host/access.h"
#include "protocol/job.h"
#include "ssh/messages.h"

namespace tovix::host {
namespace {

// Archives a request refused during a cooldown, so the local user sees who was kept out.
void recordBlockedAccess(activity::Log log, const std::string& applicant_id,
                         const std::string& name, const std::string& refusal) {
  if (!log) return;
  const std::string short_id =
      applicant_id.substr(0, std::min<std::size_t>(8, applicant_id.size()));
  std::string peer;
  if (!name.empty() && !short_id.empty()) {
    peer = name + " (" + short_id + ")";
  } else if (!name.empty()) {
    peer = name;
  } else {
    peer = short_id;
  }
  protocol::Job job{.kind = std::string(protocol::kKindConnect),
                    .text = "接入申请（冷却期内已自动拦截）"};
  Result<activity::Record> record =
      log.BeginTracked(activity::kIncoming, peer, "-", job, false, std::nullopt);
  if (!record || !*record) return;
  (void)record->Complete(protocol::Result{.code = protocol::kResultCodeRefused,
                                          .error = refusal,
                                          .reason = std::string(protocol::kReasonDenied)});
}

class AccessExchange {
 public:
  AccessExchange(const AccessParts& parts, const Context& ctx, std::uint64_t generation,
                 const std::shared_ptr<ssh::Stream>& stream, Session& session,
                 const std::string& applicant_id, const std::string& name)
      : parts_(parts),
        ctx_(ctx),
        generation_(generation),
        stream_(stream),
        session_(session),
        applicant_id_(applicant_id),
        name_(name),
        exchange_(WithCancel(ctx)),
        // The partner must open the access channel before the timer fires.
        timer_(WithTimeout(exchange_.context, parts.handshake_timeout)) {}

  ~AccessExchange() {
    exchange_.cancel();
    timer_.cancel();
    if (access_) access_->Close();
    if (drain_.joinable()) drain_.join();
    if (approval_task_.joinable()) approval_task_.join();
    if (begun_) parts_.guests.FinishAccess(applicant_id_, protocol::kReasonCanceled);
  }
  AccessExchange(const AccessExchange&) = delete;
  AccessExchange& operator=(const AccessExchange&) = delete;

  // True when the local user approved and the partner was told so.
  bool Run() {
    for (;;) {
      Event event = next();
      if (auto* channel = std::get_if<std::unique_ptr<ssh::NewChannel>>(&event)) {
        const Step step = onChannel(std::move(*channel));
        if (step == Step::kContinue) continue;
        return false;
      }
      if (auto* request = std::get_if<std::unique_ptr<ssh::Request>>(&event)) {
        (void)(*request)->Reply(false);
        continue;
      }
      if (auto* verdict = std::get_if<protocol::Result>(&event)) return onVerdict(*verdict);
      return false;  // the connection, the exchange or the timer ended
    }
  }

 private:
  enum class Step { kContinue, kRefused };
  using Event = std::variant<std::monostate, std::unique_ptr<ssh::NewChannel>,
                             std::unique_ptr<ssh::Request>, protocol::Result>;

  // The next event, in the order channels, requests, verdict; nothing once a source closed,
  // the exchange ended or, before the access channel opened, the timer fired.
  Event next() {
    for (;;) {
      if (exchange_.context.is_done()) return {};
      if (auto channel = session_.channels.try_pop()) return std::move(*channel);
      if (auto request = session_.requests.try_pop()) return std::move(*request);
      if (auto verdict = verdicts_.try_pop()) return std::move(*verdict);
      if (sourceEnded()) return {};
      if (timer_running_) {
        if (!session_.wake.wait(timer_.context) && timer_.context.is_done()) return {};
      } else {
        (void)session_.wake.wait(exchange_.context);
      }
    }
  }

  // Either pump or the access channel's requests closed: the connection has ended.
  bool sourceEnded() const {
    return (session_.channels.closed() && session_.channels.size() == 0) ||
           (session_.requests.closed() && session_.requests.size() == 0) ||
           access_requests_ended_.load();
  }

  Step onChannel(std::unique_ptr<ssh::NewChannel> channel) {
    if (access_ || channel->type() != protocol::kChannelAccess || !channel->extra_data().empty()) {
      (void)channel->Reject(ssh::kOpenAdministrativelyProhibited, "接入尚未获批");
      return Step::kContinue;
    }
    Result<std::shared_ptr<ssh::Channel>> accepted = channel->Accept();
    if (!accepted) return Step::kRefused;
    access_ = *accepted;
    timer_.cancel();
    timer_running_ = false;

    AccessDecision decision = parts_.guests.BeginAccess(generation_, applicant_id_);
    if (!decision.allowed) {
      if (!decision.refusal.empty()) {
        recordBlockedAccess(parts_.activity, applicant_id_, name_, decision.refusal);
      }
      const std::uint8_t verdict = protocol::kVerdictDenied;
      (void)access_->Write(crypto::ByteView(&verdict, 1));
      return Step::kRefused;
    }
    begun_ = true;
    startApproval();
    return Step::kContinue;
  }

  // Shows the request to the local user: the access channel's requests are refused until
  // it closes, and the approval task leaves its result in `verdicts_`.
  void startApproval() {
    const auto window = parts_.approval_window;
    stream_->SetDeadline(std::chrono::steady_clock::now() + window + std::chrono::seconds(5));
    drain_ = std::thread([this, channel = access_] {
      while (std::unique_ptr<ssh::Request> request = channel->AcceptRequest()) {
        (void)request->Reply(false);
      }
      access_requests_ended_.store(true);
      session_.wake.notify();
    });
    parts_.presence.Update(generation_, kPhaseAwaitingConnection, "", "");
    Approval approval{.kind = std::string(protocol::kKindConnect),
                      .device = {.id = applicant_id_, .name = name_}};
    approval_task_ = std::thread([this, ctx = exchange_.context, window,
                                  approval = std::move(approval)]() mutable {
      (void)verdicts_.try_push(
          parts_.approvals.Wait(ctx, generation_, window, std::move(approval)));
      session_.wake.notify();
    });
  }

  // Tells the partner the local user's verdict; true when it was an approval.
  bool onVerdict(const protocol::Result& result) {
    begun_ = false;
    if (ctx_.is_done()) {
      parts_.guests.FinishAccess(applicant_id_, protocol::kReasonCanceled);
      return false;
    }
    parts_.guests.FinishAccess(applicant_id_, result.reason);
    std::uint8_t verdict = 0;
    if (result.reason.empty()) {
      verdict = protocol::kVerdictApproved;
    } else if (result.reason == protocol::kReasonDenied) {
      verdict = protocol::kVerdictDenied;
    } else if (result.reason == protocol::kReasonApprovalExpired) {
      verdict = protocol::kVerdictExpired;
    } else {
      return false;
    }
    const bool written = access_->Write(crypto::ByteView(&verdict, 1)).has_value();
    return verdict == protocol::kVerdictApproved && written;
  }

  const AccessParts& parts_;
  const Context& ctx_;
  const std::uint64_t generation_;
  const std::shared_ptr<ssh::Stream>& stream_;
  Session& session_;
  const std::string& applicant_id_;
  const std::string& name_;
  CancelableContext exchange_;
  CancelableContext timer_;
  bool timer_running_ = true;
  bool begun_ = false;
  std::shared_ptr<ssh::Channel> access_;
  std::atomic<bool> access_requests_ended_{false};
  BoundedQueue<protocol::Result> verdicts_{1};
  std::thread drain_;
  std::thread approval_task_;
};

}  // namespace

bool AuthorizeAccess(const AccessParts& parts, const Context& ctx, std::uint64_t generation,
                     const std::shared_ptr<ssh::Stream>& stream, Session& session,
                     const std::string& applicant_id, const std::string& name) {
  AccessExchange exchange(parts, ctx, generation, stream, session, applicant_id, name);
  return exchange.Run();
}

}  // namespace tovix::host
