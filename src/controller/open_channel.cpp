// Opening a channel that the caller may give up on: the open runs in a task of its own and
// hands its outcome over an unbuffered handoff, so a caller whose context ends never waits
// for the partner, and a channel that opens after the caller left is closed at once.
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/signal.h"
#include "controller/session.h"
#include "ssh/channel.h"

namespace tovix::controller {

namespace {

// Open tasks whose caller gave up. Each ends once the partner answers or the connection
// ends; they are joined when finished, by the next caller that gives up or at exit, so no
// task outlives the process while still releasing what it holds.
class AbandonedOpens {
 public:
  ~AbandonedOpens() {
    std::lock_guard<std::mutex> lock(mu_);
    for (Task& task : tasks_) {
      if (task.finished->closed()) {
        task.thread.join();
      } else {
        task.thread.detach();  // still waiting on a live connection
      }
    }
  }

  void Add(std::thread thread, std::shared_ptr<Signal> finished) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->finished->closed()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back(Task{std::move(thread), std::move(finished)});
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<Signal> finished;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};

AbandonedOpens& abandonedOpens() {
  static AbandonedOpens opens;
  return opens;
}

}  // namespace

Result<std::shared_ptr<ssh::Channel>> Session::openChannel(const Context& ctx,
                                                           std::string_view type,
                                                           crypto::ByteView payload) {
  if (std::optional<Error> done = ctx.err()) return *std::move(done);
  auto handoff = std::make_shared<BoundedQueue<Opened>>(0);
  auto finished = std::make_shared<Signal>();
  // The task ends when the partner answers or the connection ends, and lets go of the
  // connection as soon as the open is answered.
  std::thread task([handoff, finished, conn = conn_, type = std::string(type),
                    data = crypto::Bytes(payload.begin(), payload.end())]() mutable {
    Opened opened;
    Result<std::shared_ptr<ssh::Channel>> channel = conn->OpenChannel(type, data);
    conn.reset();
    if (channel) {
      opened.ch = std::move(*channel);
      opened.ok = true;
    } else {
      opened.err = std::move(channel).error();
    }
    // When nobody takes it, the handoff drops the channel, and dropping it closes it; the
    // requests still pending on it are dropped too, which answers each of them "false".
    (void)handoff->push(Background(), std::move(opened));
    finished->close();
  });

  std::optional<Opened> opened = handoff->pop(ctx);
  if (!opened) {
    // The caller has gone: the task's handoff fails and it closes its channel.
    handoff->close();
    abandonedOpens().Add(std::move(task), std::move(finished));
    return ctx.err().value_or(CanceledError());
  }
  task.join();  // it has handed over and only returns now
  if (!opened->ok) return std::move(opened->err);
  return std::move(opened->ch);
}

}  // namespace tovix::controller
