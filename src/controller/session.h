// One outgoing connection to a partner device (the host), made by connect: the SSH client
// connection over a dialled byte stream, what the partner said about itself, and the
// liveness tasks. Shared by every job run, lookup and terminal that uses the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "activity/log.h"
#include "base/context.h"
#include "base/result.h"
#include "base/semaphore.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "controller/run.h"
#include "crypto/bytes.h"
#include "protocol/info.h"
#include "protocol/job.h"
#include "protocol/job_status.h"
#include "protocol/offsets.h"
#include "protocol/local.h"
#include "protocol/result.h"
#include "ssh/channel.h"
#include "ssh/connection.h"
#include "ssh/stream.h"

namespace tovix::controller {

// Keepalive of an established session: a probe every period, answered within the limit.
inline constexpr std::chrono::seconds kKeepalivePeriod{20};
inline constexpr std::chrono::seconds kKeepaliveReplyTimeout{8};

// The caller's callbacks for one job run; all but `frame` and `result` may be empty.
struct JobOutput {
  std::function<Result<void>(std::uint8_t kind, crypto::ByteView data)> frame;
  std::function<Result<void>(const protocol::Result&)> result;
  std::function<Result<void>(const protocol::LocalJobInfo&)> tracked;
  std::function<Result<void>()> waiting;
  std::function<void()> approved;
  // Called with the run's deadline at the start and with std::nullopt at the end.
  std::function<Result<void>(std::optional<std::chrono::system_clock::time_point>)> setDeadline;
};

// How long pullOutput waits for reading to end after closing its channel.
inline constexpr std::chrono::seconds kPullGuard{2};

class PTYClient;
// The callbacks of one terminal channel; each may be empty. They run on the client's
// tasks, never under a lock of the client.
struct PTYCallbacks {
  std::function<void()> started;
  std::function<void(crypto::ByteView data)> data;
  std::function<void(const protocol::Result& result)> exit;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Wraps an established connection. `info` is the partner's validated Info and `peer_id`
  // its normalised device ID. Starts the end watcher (closes `done` once the connection
  // has ended, then runs `on_end` if given) and, when `keepalive_period` is positive, the
  // keepalive task. Used by connect, and by tests that build sessions over their own
  // connections.
  struct Options {
    std::chrono::nanoseconds keepalive_period = kKeepalivePeriod;
    std::chrono::nanoseconds keepalive_timeout = kKeepaliveReplyTimeout;
    // How long a run waits for the result beyond the job's timeout, and for the next frame
    // once that deadline has passed while output was still arriving.
    std::chrono::nanoseconds result_grace = kResultGrace;
    std::function<void()> on_end;  // e.g. removes connect's cancellation watcher
    // Tasks bound to the connection that end by themselves once it has ended (the
    // rejecters of the peer's global requests and channels); joined by the end watcher
    // once the connection has ended, before `on_end`.
    std::shared_ptr<TaskGroup> tasks;
  };
  static std::shared_ptr<Session> Start(std::shared_ptr<ssh::Connection> conn,
                                        std::shared_ptr<ssh::Stream> wire,
                                        const protocol::Info& info, std::string peer_id,
                                        Options options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Closes the stream once; the SSH connection then ends by itself and `done` closes.
  void Close();
  const Signal& Done() const { return done_; }
  const std::string& Name() const { return name_; }
  bool SupportsPTY() const { return pty_; }

  const std::string& PeerID() const { return peer_id_; }
  const std::string& PeerVersion() const { return peer_version_; }
  const std::string& Platform() const { return platform_; }
  const std::string& DefaultDir() const { return default_dir_; }
  const std::string& Permission() const { return permission_; }
  bool JobStatus() const { return job_status_; }
  bool JobReplay() const { return job_replay_; }
  const std::shared_ptr<ssh::Connection>& Conn() const { return conn_; }
  Semaphore& LookupSlot() { return *lookup_slot_; }

  // Submits one job and carries it to its end (see run.cpp). No error when a result was
  // received and delivered; after submission every error is a job failure (failureResult).
  Result<void> run(const Context& ctx, const JobOutput& out, protocol::Job job,
                   const activity::Log& log);

  // Opens a channel of `type` with `payload`: when `ctx` ends first, returns its error, and
  // a channel that opens later is closed.
  Result<std::shared_ptr<ssh::Channel>> openChannel(const Context& ctx, std::string_view type,
                                                    crypto::ByteView payload);

  // Asks the partner for the status of job `task_id` with its 32-byte `secret` (see
  // lookup.cpp). One lookup at a time per session: a second one fails at once.
  Result<protocol::JobStatus> lookup(const Context& ctx, std::string_view task_id,
                                     crypto::ByteView secret);
  // Replays the partner's output range `request` into `backfill`. When `ctx` ends the
  // channel is closed; if reading has still not ended `guard` later, the whole session is
  // closed.
  Result<void> pullOutput(const Context& ctx, activity::Backfill& backfill,
                          const protocol::ReplayRequest& request,
                          std::chrono::nanoseconds guard = kPullGuard);

  // Opens an interactive terminal on the partner (see pty_client.cpp).
  Result<std::shared_ptr<PTYClient>> OpenPTY(const Context& ctx, std::string_view dir,
                                             std::uint16_t cols, std::uint16_t rows,
                                             PTYCallbacks callbacks);

 private:
  Session() : lookup_slot_(std::make_shared<Semaphore>(1)) {}
  void keepAlive(std::chrono::nanoseconds period, std::chrono::nanoseconds timeout);

  std::shared_ptr<ssh::Connection> conn_;
  std::shared_ptr<ssh::Stream> wire_;
  std::string name_;
  std::string peer_version_;
  std::string platform_;
  std::string default_dir_;
  std::string permission_;
  std::string peer_id_;
  bool job_status_ = false;
  bool job_replay_ = false;
  bool pty_ = false;
  std::chrono::nanoseconds result_grace_ = kResultGrace;
  // Shared with lookup tasks, which may outlive the caller's wait.
  std::shared_ptr<Semaphore> lookup_slot_;
  // Tasks whose caller stopped waiting (lookups); joined by the destructor after Close.
  TaskGroup left_tasks_;
  Signal done_;
  std::once_flag once_;
  std::thread watcher_;
  std::thread keepalive_;
};

}  // namespace tovix::controller
