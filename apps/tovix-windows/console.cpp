/*
 * Turns device state into terminal lines and yes/no questions. The follower thread waits for a
 * change, prints the values that differ from the last report and queues a Question for each new
 * approval or review. The asker thread takes them one at a time through next, reads an answer and
 * passes the decision to the device. Both share the queue and asking_ under mu_; two eventfds
 * interrupt a blocked read, one when the console stops and one when the asked request has ended.
 */
#include "console.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "host/permission.h"

namespace tovix::app {
namespace {

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string permissionTitle(std::string_view mode) {
  if (mode == "all") return "完全访问 · 所有目录";
  if (mode == "approval") return "请求批准";
  if (mode == "workspace") return "完全访问 · 指定目录";
  return "";
}

// Reads one line from `fd` until `deadline_ms` (Unix milliseconds) or until `stop_fd` or
// `withdrawn_fd` becomes readable; nothing when neither a line nor the end of input came
// in time.
std::optional<std::string> readLine(int fd, int stop_fd, int withdrawn_fd, std::int64_t deadline_ms) {
  std::string line;
  for (;;) {
    const std::int64_t left = deadline_ms - nowMillis();
    if (left <= 0) return std::nullopt;
    pollfd fds[3] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {withdrawn_fd, POLLIN, 0}};
    // Each wait is cut to 60 seconds, which keeps the cast to int in range for a distant deadline;
    // the loop then works out the remaining time again.
    const int ready = ::poll(fds, 3, static_cast<int>(std::min<std::int64_t>(left, 60000)));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    // Checked before the input, so an answer that arrives together with a stop or a withdrawal is
    // not used.
    if (fds[1].revents != 0 || fds[2].revents != 0) return std::nullopt;
    char byte = 0;
    // One byte at a time, so nothing past the newline is taken from the descriptor.
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // end of input: no answer
    if (byte == '\n') return line;
    // Bytes beyond 256 are dropped, but reading goes on to the newline, so the rest of a long line
    // does not become the next answer.
    if (line.size() < 256) line.push_back(byte);
  }
}

// Empties a non-blocking eventfd.
void drain(int fd) {
  std::uint64_t count = 0;
  // A successful read resets the counter to zero, and the next one fails at once because the
  // descriptor is non-blocking. On a blocking eventfd this loop would hang.
  while (::read(fd, &count, sizeof count) > 0) {
  }
}

// Whether `question`'s request still waits for an answer in `state`.
bool pending(const desktop::State& state, const Question& question) {
  // Reviews and approvals are told apart before ids are compared, so a review and an approval with
  // the same number are not confused.
  if (question.local_review) {
    return state.local_review && state.local_review->id == question.id;
  }
  for (const host::Approval& approval : state.incoming.approvals) {
    if (approval.id == question.id) return true;
  }
  return false;
}

}  // namespace

// The mode is the raw value, such as "all", and is turned into its title here. It matters only for
// "connect" requests; a kind not named below is presented as a terminal command.
Question ApprovalQuestion(const host::Approval& approval, std::string_view permission_mode) {
  Question question;
  question.id = approval.id;
  question.expires_at = approval.expires_at;
  if (approval.kind == "connect") {
    question.title = "接入申请";
    question.body = approval.device.name + "\n设备 ID：" + approval.device.id +
                    "\n接入权限：" + permissionTitle(permission_mode);
    return question;
  }
  std::string label = "完整命令";
  if (approval.kind == "codex") {
    question.title = "批准 Codex 任务";
    label = "完整任务提示词";
  } else if (approval.kind == "pty") {
    question.title = "批准交互式终端";
    label = "请求内容";
  } else {
    question.title = "批准终端命令";
  }
  question.body = "工作目录：" + approval.dir + "\n";
  if (approval.kind == "codex") {
    question.body += approval.sandbox == "read-only" ? "Codex 沙箱：只读\n" : "Codex 沙箱：工作区可写\n";
  }
  question.body += label + "：\n" + approval.text;
  return question;
}

Question ReviewQuestion(const desktop::LocalReview& review) {
  return Question{.id = review.id,
                  .local_review = true,
                  .title = "Agent 请求",
                  .body = review.title + "\n" + review.detail,
                  .expires_at = review.expires_at};
}

Console::Console(desktop::Device& device, std::FILE* out, int in_fd, bool interactive)
    : device_(device),
      out_(out),
      in_fd_(in_fd),
      interactive_(interactive),
      life_(WithCancel(Background())),
      withdrawn_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Started in the body, when the other members are already initialised, because both threads use
  // them at once.
  follower_ = std::jthread([this] { follow(life_.context); });
  asker_ = std::jthread([this] { ask(life_.context); });
}

Console::~Console() {
  // The threads must be joined before the eventfd they use is closed. Calling Stop again after an
  // earlier Stop is harmless, since joined threads are skipped.
  Stop();
  if (withdrawn_fd_ >= 0) ::close(withdrawn_fd_);
}

void Console::Stop() {
  life_.cancel();
  {
    // Taking the mutex closes the gap between the asker's check of the context and its sleep;
    // without it the notification could fall in that gap and the join below would hang.
    std::lock_guard lock(mu_);
    queued_.notify_all();
  }
  if (follower_.joinable()) follower_.join();
  if (asker_.joinable()) asker_.join();
}

void Console::say(const std::string& line) {
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void Console::follow(const Context& ctx) {
  std::uint64_t seen = 0;
  for (;;) {
    // Several changes may be covered by one report, since the state is read afresh after the wait
    // rather than delivered with it.
    seen = device_.WaitChange(ctx, seen);
    if (ctx.is_done()) return;
    report(device_.State());
  }
}

void Console::report(const desktop::State& state) {
  const desktop::AccessPanelVM& access = state.access_panel;
  const std::string phase = access.incoming_visible ? access.phase.text : "未允许接入";
  const std::string code = access.pairing_code.visible ? access.pairing_code.code : "";
  Result<std::string> info = state.CanCopyConnectionInfo() ? state.ConnectionInfo() : Error("");
  const std::string info_text = info ? *info : "";
  const desktop::PartnerPanelVM& partner = state.partner_panel;
  std::string partner_text = partner.status_badge.visible ? partner.status_badge.text : "";
  if (!partner_text.empty() && !partner.peer_name.empty()) partner_text += "：" + partner.peer_name;
  const std::string detail = access.detail.visible ? access.detail.text : "";

  std::lock_guard lock(mu_);
  if (phase != last_phase_) say("接入：" + phase);
  // An empty code is stored but not printed, so a code that disappears and comes back is announced
  // again. The remaining seconds are left out of the comparison, so the countdown alone prints
  // nothing.
  if (!code.empty() && code != last_code_) {
    say(Sprintf("配对码：%s（%d 秒内有效）", code, access.pairing_code.seconds));
  }
  if (!info_text.empty() && info_text != last_info_) say("连接信息（发给对方）：\n" + info_text);
  if (!partner_text.empty() && partner_text != last_partner_) say("对方设备：" + partner_text);
  const std::string partner_detail = partner.detail.visible ? partner.detail.text : "";
  if (!partner_detail.empty() && partner_detail != last_detail_) say(partner_detail);
  if (!detail.empty() && detail != last_detail_ && detail != partner_detail) say(detail);
  last_phase_ = phase;
  last_code_ = code;
  last_info_ = info_text;
  last_partner_ = partner_text;
  last_detail_ = !partner_detail.empty() ? partner_detail : detail;

  for (const host::Approval& approval : state.incoming.approvals) {
    // The highest id queued so far serves as the mark: after 4, a list of 3, 4, 5 adds only 5.
    // This relies on ids growing in list order.
    if (approval.id <= asked_approval_) continue;
    asked_approval_ = approval.id;
    questions_.push_back(ApprovalQuestion(approval, state.permission.mode));
  }
  if (state.local_review && state.local_review->id > asked_review_) {
    asked_review_ = state.local_review->id;
    questions_.push_back(ReviewQuestion(*state.local_review));
  }
  if (!questions_.empty()) queued_.notify_all();
  // Both sides touch asking_ under mu_, so the signal is sent only while a question is marked as
  // asked. Clearing it first keeps later reports from signalling again for the same question.
  if (asking_ && !pending(state, *asking_)) {
    asking_.reset();
    const std::uint64_t one = 1;
    (void)::write(withdrawn_fd_, &one, sizeof one);
  }
}

std::optional<Question> Console::next(const Context& ctx) {
  std::unique_lock lock(mu_);
  asking_.reset();
  queued_.wait(lock, [&] { return ctx.is_done() || !questions_.empty(); });
  if (ctx.is_done()) return std::nullopt;
  // Such a signal arises when a decision just made here ends the request before asking_ is
  // cleared. Draining under mu_, before the new question is marked, cannot swallow a signal meant
  // for it.
  drain(withdrawn_fd_);  // a signal left for an earlier question
  asking_ = std::move(questions_.front());
  questions_.pop_front();
  return asking_;
}

void Console::ask(const Context& ctx) {
  // Written once and never read, so it stays readable and every later poll sees the stop.
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  Context::Registration wake = ctx.on_done([stop_fd] {
    const std::uint64_t one = 1;
    (void)::write(stop_fd, &one, sizeof one);
  });
  for (;;) {
    std::optional<Question> next_question = next(ctx);
    if (!next_question) break;
    const Question& question = *next_question;
    const std::int64_t left_ms = question.expires_at - nowMillis();
    // Skipped: expired, or ended before the follower could take it back.
    if (left_ms <= 0 || !pending(device_.State(), question)) continue;
    say(question.title + "\n" + question.body);
    if (!interactive_) {
      say("（没有终端可以询问，不批准；请求到期后自动结束）");
      continue;
    }
    // Rounded up to whole seconds: 1500 ms shows as 2, and 1 ms as 1 rather than 0.
    say(Sprintf("批准？[y/N]（剩余 %d 秒）", (left_ms + 999) / 1000));
    std::optional<std::string> answer = readLine(in_fd_, stop_fd, withdrawn_fd_, question.expires_at);
    if (ctx.is_done()) break;
    if (!answer) {
      say("该请求已结束");
      continue;
    }
    // Only these exact strings approve. An empty line, "YES" or " y" is sent as a refusal, unlike
    // a missing answer, which sends no decision.
    const bool approve = *answer == "y" || *answer == "Y" || *answer == "yes";
    if (question.local_review) {
      device_.DecideLocal(question.id, approve);
      say(approve ? "已批准" : "已拒绝");
    } else if (Result<void> decided = device_.Decide(question.id, approve); !decided) {
      say(decided.error().text());
    } else {
      say(approve ? "已批准" : "已拒绝");
    }
  }
  // The callback writes to stop_fd, so its registration is dropped before the descriptor is
  // closed.
  wake.reset();
  ::close(stop_fd);
}

}  // namespace tovix::app
