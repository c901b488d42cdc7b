// The replay channel: a controller that lost part of a job's output fetches a byte range of
// it from the archive, proving its right with the job's request secret.
#include <thread>

#include "base/json.h"
#include "base/signal.h"
#include "host/channel_io.h"
#include "host/jobs.h"
#include "protocol/frame.h"
#include "protocol/offsets.h"
#include "protocol/request_id.h"
#include "ssh/messages.h"

namespace tovix::host {
namespace {

}  // namespace

// Returns nothing for any malformed request, so a caller needs just one refusal.
// SessionServer::dispatch calls it before taking the replay slot, and HandleReplay decodes the
// same bytes again for its own use.
std::optional<protocol::ReplayRequest> decodeReplay(const crypto::Bytes& extra) {
  if (extra.size() > kMaxReplayExtraData) return std::nullopt;
  JsonDecodeOptions options;
  options.max_bytes = kMaxReplayExtraData;
  Result<protocol::ReplayRequest> decoded =
      DecodeJson<protocol::ReplayRequest>(crypto::AsText(extra), options);
  // The proof is checked for length alone here; its value travels on inside the request to
  // activity_.Replay. The range must also be consistent, with its start within its end.
  if (!decoded || decoded->proof.size() != protocol::kRequestSecretSize ||
      !decoded->from.Within(decoded->through)) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

// Workspace mode matches the directory as an exact string: with "/srv/a" shared, a files job
// recorded in "/srv/a/b" is refused. An empty shared directory matches nothing, and a mode not
// named here is refused.
bool replayAllowed(const JobPolicy& policy, const protocol::Job& job, const std::string& dir) {
  if (policy.mode == kModeWorkspace) {
    return job.kind == protocol::kKindFiles && !policy.directory.empty() &&
           dir == policy.directory;
  }
  return policy.mode == kModeApproval || policy.mode == kModeAll;
}

void Jobs::HandleReplay(const Context& session, const CancelFunc& cancel_session,
                        std::uint64_t generation, std::unique_ptr<ssh::NewChannel> channel) {
  const JobPolicy policy = jobPolicy(generation);
  std::optional<protocol::ReplayRequest> request = decodeReplay(channel->extra_data());
  if (!policy.current || session.is_done() || !request) {
    (void)channel->Reject(ssh::kOpenAdministrativelyProhibited, "同步请求无效");
    return;
  }
  Result<std::shared_ptr<ssh::Channel>> accepted = channel->Accept();
  if (!accepted) return;
  std::shared_ptr<ssh::Channel> ch = *accepted;

  const CancelableContext replay = WithTimeout(session, kReplayTimeout);
  const Context& replay_ctx = replay.context;
  // Refuses the requests that arrive on the channel; once AcceptRequest yields null, the replay is
  // cancelled, so nothing goes on being read for a partner that has left.
  std::thread watcher([ch, end_replay = replay.cancel] {
    while (std::unique_ptr<ssh::Request> req = ch->AcceptRequest()) (void)req->Reply(false);
    end_replay();
  });

  Signal delivered;
  // Borrows replay_ctx, request and delivered from this frame, so the thread has to be joined
  // before the function returns.
  std::thread sender([this, ch, &replay_ctx, &request, &delivered] {
    ChannelDataWriter writer(ch);
    // The filter reads the permission when the record is known, so a change of mode since
    // the channel opened is respected.
    auto allowed = [this](const protocol::Job& job, const std::string& dir) {
      const Permission permission = policy_.Current();
      return replayAllowed(
          JobPolicy{.mode = permission.mode, .directory = permission.directory, .scope = nullptr},
          job, dir);
    };
    Result<void> sent = activity_.Replay(replay_ctx, *request, writer, allowed);
    protocol::Result result;
    // A failed replay is still reported in a result, written through the same writer after
    // whatever output was sent.
    if (!sent) {
      result.code = protocol::kResultCodeSystemFailure;
      result.error = sent.error().text();
    }
    (void)protocol::WriteResult(writer, result);
    delivered.close();
  });

  waitDelivery(replay_ctx, ch, delivered, cancel_session);
  // The order matters: the sender ends while the channel is still open, then Close makes the
  // watcher's AcceptRequest return. Joining the watcher before Close could wait on the partner
  // indefinitely.
  sender.join();
  replay.cancel();
  ch->Close();
  watcher.join();
}

}  // namespace tovix::host
