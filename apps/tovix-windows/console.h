// The headless App's terminal: it tells the user what the window would show (device ID,
// connection information, each new pairing code, the incoming and outgoing phases) and,
// on an interactive terminal, asks them about each approval and agent review, with the
// request's deadline. Without a terminal nothing is approved: requests expire as they
// would unanswered in the window.
//
// Threads: Console runs two std::jthreads, one that follows the device's changes
// (Device::WaitChange) and one that asks the questions and reads the answers, so that a
// question waiting for its answer never holds up the status lines. A question whose
// request ends before it is answered (the partner or the agent left, or it was decided
// elsewhere) is taken back at once: the follower wakes the asker through an eventfd. Stop
// ends and joins both; the device must outlive the console.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "desktop/device.h"

namespace tovix::app {

// One question for the user: a partner's request or an agent's change.
struct Question {
  std::uint64_t id = 0;
  bool local_review = false;  // an agent review (DecideLocal) rather than an approval
  std::string title;
  std::string body;
  std::int64_t expires_at = 0;  // Unix milliseconds
};

// The question the approval dialog would show for `approval` (its title, then its fields),
// under the device's current permission title for access requests.
Question ApprovalQuestion(const host::Approval& approval, std::string_view permission_title);
Question ReviewQuestion(const desktop::LocalReview& review);

class Console {
 public:
  // `interactive`: questions are asked on `in`/`out`; otherwise every question is left to
  // expire. `in_fd` is the descriptor answers are read from.
  Console(desktop::Device& device, std::FILE* out, int in_fd, bool interactive);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void Stop();

 private:
  void follow(const Context& ctx);
  void report(const desktop::State& state);
  void ask(const Context& ctx);
  // The next question to ask, now the one being asked; nothing once `ctx` ends.
  std::optional<Question> next(const Context& ctx);
  void say(const std::string& line);

  desktop::Device& device_;
  std::FILE* out_;
  const int in_fd_;
  const bool interactive_;
  CancelableContext life_;
  std::mutex mu_;  // the queue, the last seen values and the output
  std::condition_variable queued_;
  std::deque<Question> questions_;
  std::optional<Question> asking_;  // the question waiting for its answer
  const int withdrawn_fd_;          // eventfd: the asked question's request has ended
  std::uint64_t asked_approval_ = 0;
  std::uint64_t asked_review_ = 0;
  std::string last_phase_, last_code_, last_info_, last_partner_, last_detail_;
  std::jthread follower_;
  std::jthread asker_;
};

}  // namespace tovix::app
