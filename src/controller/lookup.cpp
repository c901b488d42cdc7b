// Lookup of a job's status on the partner and the replay of its missing output into the
// local archive.
#include "controller/lookup.h"

#include <thread>

#include "base/bounded_queue.h"
#include "base/json.h"
#include "base/signal.h"
#include "controller/manager.h"
#include "controller/session.h"
#include "protocol/frame.h"

namespace tovix::controller {
namespace {

// Lets protocol::ReadFrame read from an SSH channel. It keeps a reference only, so the channel
// must outlive it.
class ChannelFrameReader final : public protocol::Reader {
 public:
  explicit ChannelFrameReader(ssh::Channel& channel) : channel_(channel) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override { return channel_.Read(out); }

 private:
  ssh::Channel& channel_;
};

// What the request task hands back to lookup. `err` is set when no answer came at all; `ok` false
// without `err` means the partner answered and refused.
struct Reply {
  bool ok = false;
  crypto::Bytes data;
  std::optional<Error> err;
};

// Reads the replay's frames into the backfill until the result frame.
Result<void> readReplay(ssh::Channel& channel, activity::Backfill& backfill) {
  ChannelFrameReader reader(channel);
  for (;;) {
    Result<protocol::Frame> frame = protocol::ReadFrame(reader);
    if (!frame) return Error("同步中断，已收到的内容已保留，可继续同步");
    if (frame->kind == protocol::kFrameStdout || frame->kind == protocol::kFrameStderr) {
      // A failed append ends the replay at once, since going on would leave a gap in the archived
      // output.
      if (Result<void> saved = backfill.Append(*frame); !saved) {
        return Errorf("无法继续保存同步内容：%w", saved.error());
      }
      continue;
    }
    if (frame->kind != protocol::kFrameResult) return Error("同步中断，已收到的内容已保留，可继续同步");
    Result<protocol::Result> result = DecodeJson<protocol::Result>(crypto::AsText(frame->data));
    if (!result) return Error("远端同步结果无效");
    if (result->code != 0) return Errorf("远端没有完成同步：%s", result->error);
    // Reached only after a result frame with code 0. A channel that merely ends makes ReadFrame
    // fail instead, so a cut-off replay is never finished as if complete.
    return backfill.Finish();
  }
}

}  // namespace

bool validTaskID(std::string_view task_id) {
  if (task_id.size() != 64) return false;
  for (char c : task_id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<protocol::JobStatus> Session::lookup(const Context& ctx, std::string_view task_id,
                                            crypto::ByteView secret) {
  // A second lookup fails at once instead of queueing. The task below gives the slot back, so no
  // return may be added between here and the spawn, or the slot would stay taken.
  if (!lookup_slot_->try_acquire()) return Error("有另一项查询正在进行，请稍后再试");
  // The task pushes exactly once, so with one place the push finds room even when the caller has
  // given up. Shared ownership keeps the queue alive for that late push, and the secret is copied
  // because the caller's view may be gone by then.
  auto handoff = std::make_shared<BoundedQueue<Reply>>(1);
  // The slot is freed only when the request has completed, even when the caller has
  // stopped waiting; the task holds the connection, not the session.
  // The slot is freed before the reply is handed over, so a caller that has its reply may
  // look up again at once.
  left_tasks_.spawn([handoff, conn = conn_, slot = lookup_slot_,
                     payload = crypto::Bytes(secret.begin(), secret.end())] {
    Reply reply;
    Result<ssh::GlobalReply> answer = conn->SendRequest(kRequestJobStatus, true, payload);
    if (answer) {
      reply.ok = answer->ok;
      reply.data = std::move(answer->payload);
    } else {
      reply.err = std::move(answer).error();
    }
    slot->release();
    (void)handoff->push(Background(), std::move(reply));
  });
  // Empty when `ctx` ended before the reply came. The request itself carries on in its task and
  // holds the slot until it completes.
  std::optional<Reply> reply = handoff->pop(ctx);
  if (!reply) return Error("查询远端结果超时，请检查连接后再试");
  if (reply->err) return Error("会话中断，未能查询远端结果");
  if (!reply->ok || reply->data.size() > kMaxStatusReply) return Error("远端返回的查询结果无效");
  JsonDecodeOptions options;
  options.max_bytes = kMaxStatusReply;
  Result<protocol::JobStatus> status =
      DecodeJson<protocol::JobStatus>(crypto::AsText(reply->data), options);
  // The status must fit the task that was asked about. `output_synced` describes this device's
  // archive and is set by Recover alone, so a partner that sends it true is refused.
  if (!status || !status->Valid(task_id) || status->output_synced) {
    return Error("远端返回的查询结果无效");
  }
  return std::move(*status);
}

// The calling thread reads the frames while one helper refuses channel requests and another
// watches the context. Both helpers are joined before returning, which matters because the
// watchdog refers to locals of this call.
Result<void> Session::pullOutput(const Context& ctx, activity::Backfill& backfill,
                                 const protocol::ReplayRequest& request,
                                 std::chrono::nanoseconds guard) {
  const std::string payload = EncodeJson(request);
  Result<std::shared_ptr<ssh::Channel>> opened =
      openChannel(ctx, kChannelJobReplay, crypto::AsBytes(payload));
  if (!opened) return Errorf("未能开始同步：%w", opened.error());
  std::shared_ptr<ssh::Channel> channel = std::move(*opened);

  std::thread requests([channel] {
    while (std::unique_ptr<ssh::Request> req = channel->AcceptRequest()) (void)req->Reply(false);
  });
  // The guard: when the context ends first the channel is closed (in a task of its own,
  // since closing may wait for the transport); a read that still has not ended after the
  // grace closes the whole session.
  Signal reading_ended;
  std::thread watchdog([this, channel, &ctx, &reading_ended, guard] {
    // True means the reading ended first and there is nothing to guard. False means the context
    // ended, and the channel has to be closed to free the blocked read.
    if (reading_ended.wait(ctx)) return;
    std::thread closer([channel] { channel->Close(); });
    if (!reading_ended.wait_for(std::chrono::duration_cast<Signal::Clock::duration>(guard))) {
      Close();
    }
    closer.join();
  });

  Result<void> read = readReplay(*channel, backfill);
  // Must come before the join: the watchdog would otherwise sleep until the context ends, or for
  // the whole grace.
  reading_ended.close();
  watchdog.join();
  // Closing the channel ends the accept loop in `requests`, so this has to precede its join.
  channel->Close();
  requests.join();
  return read;
}

// The local checks come first, so a bad ID or a task without a stored proof never reaches the
// network.
LookupOutcome Manager::lookupRecord(const Context& ctx, std::string_view task_id) {
  LookupOutcome outcome;
  if (!validTaskID(task_id)) {
    outcome.error = Error("任务 ID 无效");
    return outcome;
  }
  Result<activity::RequestProof> proof = activity_.Proof(task_id);
  if (!proof) {
    outcome.error = proof.error();
    return outcome;
  }
  std::shared_ptr<Session> session = CurrentSession();
  // The request secret may go only to the device that received the job, so a session to another
  // device counts as no session.
  if (!session || session->PeerID() != proof->device_id) {
    outcome.error = Error("请重新连接接收此任务的设备");
    return outcome;
  }
  if (!session->JobStatus()) {
    outcome.error = Error("伙伴设备版本不支持查询结果");
    return outcome;
  }
  auto [lookup_ctx, end_lookup] = WithTimeout(ctx, kLookupTimeout);
  Result<protocol::JobStatus> status = session->lookup(lookup_ctx, task_id, proof->secret);
  end_lookup();
  if (!status) {
    outcome.error = status.error();
    return outcome;
  }
  // A failed save does not discard the answer. The session and secret are passed on too, so that
  // Recover replays over the session that was queried.
  if (Result<void> saved = activity_.SaveRemote(*status); !saved) outcome.error = saved.error();
  outcome.status = std::move(*status);
  outcome.session = std::move(session);
  outcome.secret = std::move(proof->secret);
  return outcome;
}

RecoverOutcome Manager::Recover(const Context& ctx, std::string_view task_id) {
  LookupOutcome found = lookupRecord(ctx, task_id);
  RecoverOutcome outcome{.status = found.status, .error = found.error};
  // A status that arrived but could not be saved stops here as well, because `error` is set along
  // with it.
  if (outcome.error || !outcome.status) return outcome;
  protocol::JobStatus& status = *outcome.status;
  if (!found.session->JobReplay()) {
    outcome.error = Error("伙伴版本只能查询结果，无法同步输出");
    return outcome;
  }
  // A job that never started, finished or was interrupted will produce no more output, so its
  // absence is an error. In another state, such as still running, the status is returned without
  // one and recovery can be tried again later.
  if (!status.output) {
    if (status.state == "not-started" || status.state == "finished" ||
        status.state == "interrupted") {
      outcome.error = Error("已查询任务状态，但远端没有可同步的输出");
    }
    return outcome;
  }
  Result<activity::Backfill> backfill = activity_.BeginBackfill(task_id, *status.output);
  if (!backfill) {
    outcome.error = backfill.error();
    return outcome;
  }
  // `from` is what the archive already holds and `through` is the extent the partner just
  // reported, so the request covers only the gap between them.
  protocol::ReplayRequest request{
      .proof = found.secret, .from = backfill->Offsets(), .through = *status.output};
  auto [pull_ctx, end_pull] = WithTimeout(ctx, kRecoverPullTimeout);
  Result<void> pulled = found.session->pullOutput(pull_ctx, *backfill, request);
  end_pull();
  // Closed before the result is looked at, so a failed replay releases the backfill too.
  backfill->Close();
  if (!pulled) {
    outcome.error = pulled.error();
    return outcome;
  }
  // Set only after the whole replay was stored, then saved a second time because the lookup saved
  // the status without it. `status` refers into `outcome`, so the caller sees the change as well.
  status.output_synced = true;
  if (Result<void> saved = activity_.SaveRemote(status); !saved) outcome.error = saved.error();
  return outcome;
}

}  // namespace tovix::controller
