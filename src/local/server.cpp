/*
 * Serves the local control socket with one thread per connection. ServeJobs accepts until its
 * context ends or the listener fails, and turns connections beyond the limit away on the accepting
 * thread. handleLocal reads the request line under a deadline, starts a watcher that cancels the
 * request when the client leaves or sends more, and passes it to the control function, serveStatus
 * or serveJob. Jobs and status requests share a limited number of remote calls; control requests
 * do not count towards it.
 */
#include "local/server.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/semaphore.h"
#include "local/request.h"
#include "base/scope_exit.h"
#include "protocol/frame.h"

namespace tovix::local {
namespace {

using Steady = std::chrono::steady_clock;

// A refusal before anything was sent anywhere.
protocol::Result NotSubmitted(std::string_view text) {
  protocol::Result result;
  result.code = protocol::kResultCodeSystemFailure;
  result.error = std::string(text);
  result.reason = std::string(protocol::kReasonNotSubmitted);
  return result;
}

// The time covers the whole write. A failure is ignored, since there is no other way to tell the
// client.
void writeResultWithin(Conn& conn, const protocol::Result& result,
                       std::chrono::milliseconds timeout) {
  conn.SetSteadyWriteDeadline(Steady::now() + timeout);
  (void)protocol::WriteResult(conn, result);
}

// Shared by all connection threads and made of references, so it and what it refers to must
// outlive them.
struct Served {
  JobService& service;
  const LocalControl& control;
  const ServeOptions& options;
  Semaphore remote_calls;
};

// A connection beyond the limit: take its request line if it comes at once, say that the
// service is busy, close. Failures here are ignored.
void answerBusy(Conn& conn, std::chrono::milliseconds timeout) {
  // One deadline for both steps: reading and replying together take at most `timeout`. This
  // matters because the accept loop waits meanwhile.
  const auto deadline = Steady::now() + timeout;
  conn.SetReadDeadline(deadline);
  conn.SetSteadyWriteDeadline(deadline);
  (void)ReadRequestLine(conn);
  (void)protocol::WriteResult(conn, NotSubmitted(kBusyText));
  conn.Close();
}

void serveStatus(const Context& ctx, Conn& conn, Served& served, const ParsedRequest& parsed) {
  const bool lookup = parsed.klass == RequestClass::kLookup;
  StatusReply reply = lookup ? served.service.Lookup(ctx, parsed.request.lookup)
                             : served.service.Recover(ctx, parsed.request.recover);
  // Set after the call, so a slow lookup does not use up the time for the reply.
  conn.SetSteadyWriteDeadline(Steady::now() + served.options.reply_write_timeout);
  // A reply may carry both a status and an error: the status goes out first, and the result below
  // ends the reply either way.
  if (!reply.status.request_id.empty()) {
    const std::string json = EncodeJson(reply.status) + "\n";
    if (!protocol::WriteFrame(conn, protocol::kFrameStdout, crypto::AsBytes(json))) return;
  }
  protocol::Result result;
  if (reply.error) {
    result.code = protocol::kResultCodeSystemFailure;
    result.error = reply.error->text();
  }
  (void)protocol::WriteResult(conn, result);
}

void serveJob(const Context& ctx, Conn& conn, Served& served, const ParsedRequest& parsed) {
  protocol::Job job = static_cast<const protocol::Job&>(parsed.request);
  // The run writes its output to `conn` itself; a returned failure is what remains to be reported
  // here.
  std::optional<protocol::Result> failure =
      served.service.RunTarget(ctx, parsed.request.target, conn, std::move(job));
  // A client that left gets nothing more; its job ended through the cancelled context.
  if (failure && !ctx.is_done()) {
    writeResultWithin(conn, *failure, served.options.failure_write_timeout);
  }
}

void handleLocal(const Context& serving, Conn& conn, Served& served) {
  // A context of its own, so that cancelling this request leaves the other connections alone.
  auto [ctx, cancel] = WithCancel(serving);
  // Closing the connection also frees a write blocked on a client that does not read.
  auto close_on_end = ctx.on_done([&conn] { conn.Close(); });
  ScopeExit close_on_return([&conn] { conn.Close(); });

  conn.SetReadDeadline(Steady::now() + served.options.request_line_timeout);
  auto line = ReadRequestLine(conn);
  // The watcher reads for as long as the request runs, so the line's deadline must not stay in
  // force.
  conn.SetReadDeadline(std::nullopt);
  if (!line) return;  // silent, too long or gone: no reply
  const ParsedRequest parsed = ParseRequest(line->text);
  if (parsed.klass == RequestClass::kInvalid) {
    writeResultWithin(conn, NotSubmitted(kInvalidText), served.options.reply_write_timeout);
    return;
  }

  // Clients send nothing after the request line: anything more, or the end of their side,
  // cancels the request.
  if (line->more_data) cancel();
  // The only reader from here on. Data, end of stream and error all lead to the same cancel. The
  // jthread joins when it is destroyed, so its read has to be ended before that.
  std::jthread watcher([&conn, cancel = cancel] {
    std::uint8_t byte = 0;
    (void)conn.Read(std::span<std::uint8_t>(&byte, 1));
    cancel();
  });
  // Declared after the watcher, so it runs first on return and ends the watcher's read.
  ScopeExit end_watcher([&conn] { conn.Close(); });

  if (parsed.klass == RequestClass::kControl) {
    if (!served.control) {
      writeResultWithin(conn, NotSubmitted(kNoControlText), served.options.reply_write_timeout);
      return;
    }
    writeLocalReply(conn, served.control(ctx, parsed.request.control),
                    served.options.reply_write_timeout);
    return;
  }
  // Refuses at once instead of queueing, so a client is never left waiting for a place.
  if (!served.remote_calls.try_acquire()) {
    writeResultWithin(conn, NotSubmitted(kRemoteCallsBusyText),
                      served.options.reply_write_timeout);
    return;
  }
  ScopeExit free_place([&served] { served.remote_calls.release(); });
  if (parsed.klass == RequestClass::kJob) {
    // Invalid and control requests have returned by now, so the other branch gets only lookups and
    // recoveries.
    serveJob(ctx, conn, served, parsed);
  } else {
    serveStatus(ctx, conn, served, parsed);
  }
}

struct Worker {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

// Erasing a worker joins its thread. The flag is the last thing a thread sets, so the join hardly
// waits and the accept loop is not held up.
void reapFinished(std::vector<Worker>& workers) {
  std::erase_if(workers, [](const Worker& worker) { return worker.finished->load(); });
}

}  // namespace

void writeLocalReply(Conn& conn, const Result<std::string>& reply,
                     std::chrono::milliseconds write_timeout) {
  conn.SetSteadyWriteDeadline(Steady::now() + write_timeout);
  // An error from the control function is reported as a request that was not submitted; a reply
  // goes out as output, followed by an empty result that ends it.
  if (!reply) {
    (void)protocol::WriteResult(conn, NotSubmitted(reply.error().text()));
    return;
  }
  if (!protocol::WriteOutputFrames(conn, protocol::kFrameStdout, crypto::AsBytes(*reply))) return;
  (void)protocol::WriteResult(conn, protocol::Result{});
}

void ServeJobs(const Context& ctx, Listener& listener, JobService& service,
               const LocalControl& control, const ServeOptions& options) {
  // Closing the listener makes Accept fail, which is how the end of `ctx` leaves the loop below.
  auto close_listener = ctx.on_done([&listener] { listener.Close(); });
  Served served{service, control, options, Semaphore(options.max_remote_calls)};
  Semaphore connections(options.max_connections);
  // Must stay below `served` and `connections`: locals are destroyed in reverse order, so the
  // threads are joined before what they use goes away.
  std::vector<Worker> workers;  // joined when this returns

  for (;;) {
    auto accepted = listener.Accept();
    if (!accepted) break;
    // Finished threads are collected only when a new connection arrives, so some may remain in the
    // list while the server is idle.
    reapFinished(workers);
    std::unique_ptr<Conn> conn = std::move(*accepted);
    if (!connections.try_acquire()) {
      answerBusy(*conn, options.busy_reply_timeout);
      continue;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The thread owns its connection. The place is released before the flag is set, so a worker
    // that counts as finished no longer holds one.
    std::jthread thread([&ctx, &served, &connections, finished, conn = std::move(conn)] {
      handleLocal(ctx, *conn, served);
      connections.release();
      finished->store(true);
    });
    workers.push_back(Worker{std::move(thread), std::move(finished)});
  }
}

}  // namespace tovix::local
