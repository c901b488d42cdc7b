// The terminal channel from the controller's side, the output filter and the end labels.
#include "controller/pty_client.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "protocol/errors.h"
#include "protocol/outcome.h"
#include "protocol/pty.h"

namespace tovix::controller {
namespace {

constexpr std::uint8_t kCursorQuery[] = {0x1B, 0x5B, 0x36, 0x6E};           // ESC [ 6 n
// The answer is fixed: it reports row 1, column 1 wherever the cursor really is, because no screen
// is modelled here.
constexpr std::uint8_t kCursorReport[] = {0x1B, 0x5B, 0x31, 0x3B, 0x31, 0x52};  // ESC [ 1 ; 1 R

bool containsCursorQuery(crypto::ByteView data) {
  return std::search(data.begin(), data.end(), std::begin(kCursorQuery), std::end(kCursorQuery)) !=
         data.end();
}

}  // namespace

Result<std::shared_ptr<PTYClient>> Session::OpenPTY(const Context& ctx, std::string_view dir,
                                                    std::uint16_t cols, std::uint16_t rows,
                                                    PTYCallbacks callbacks) {
  // Checked before a channel is opened, so an older partner yields an error with the upgrade code
  // and not a refused channel.
  if (!pty_) {
    return Error("伙伴版本不支持交互式终端（PTY）").WithCode(std::string(protocol::kCodeUpgradeRequired));
  }
  protocol::PTYRequest request =
      protocol::PTYRequest{.dir = std::string(dir), .cols = cols, .rows = rows}.Normalized();
  if (Result<void> valid = request.Validate(); !valid) return std::move(valid).error();
  const std::string payload = EncodeJson(request);
  Result<std::shared_ptr<ssh::Channel>> opened =
      openChannel(ctx, kChannelPTY, crypto::AsBytes(payload));
  if (!opened) return Error("无法打开远端交互式终端（PTY）").WithCause(std::move(opened).error());
  // The constructor is private, so std::make_shared cannot reach it. self_ must be set before
  // start, since the reader locks it at its end. Callbacks may already run before this function
  // returns.
  std::shared_ptr<PTYClient> client(new PTYClient());
  client->ch_ = std::move(*opened);
  client->self_ = client;
  client->start(ctx, std::move(callbacks));
  return client;
}

void PTYClient::start(const Context& parent, PTYCallbacks callbacks) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  // Ending the terminal's context tells the partner and closes the channel; a task does
  // it, since the request may wait for the transport.
  closer_ = std::thread([this] {
    // True means reading ended by itself, so there is nothing to cancel; false means ctx_ ended
    // first, through Close or the parent context.
    if (finished_.wait(ctx_)) return;
    // Not on ctx_: the cancel is sent because it ended.
    (void)ch_->SendRequest(Background(), kRequestCancel, false);
    ch_->Close();
  });
  // Takes its own copy of the started callback, because the whole set is moved into the reader
  // task below. The loop ends when the channel yields no more requests.
  requests_ = std::thread([this, started = callbacks.started] {
    while (std::unique_ptr<ssh::Request> request = ch_->AcceptRequest()) {
      if (request->name() == kRequestPTYStarted) {
        if (started) started();
        (void)request->Reply(true);
      } else if (request->name() == kRequestPTYExit &&
                 request->payload().size() <= kMaxPTYExitPayload) {
        // An exit payload that does not decode is answered with false and leaves result_ as it
        // was; one above kMaxPTYExitPayload is refused without decoding.
        Result<protocol::Result> result =
            DecodeJson<protocol::Result>(crypto::AsText(request->payload()));
        if (result) {
          std::lock_guard<std::mutex> lock(mu_);
          result_ = std::move(*result);
        }
        (void)request->Reply(result.has_value());
      } else {
        (void)request->Reply(false);
      }
    }
  });
  reader_ = std::thread([this, callbacks = std::move(callbacks)] { readLoop(callbacks); });
}

void PTYClient::readLoop(const PTYCallbacks& callbacks) {
  std::vector<std::uint8_t> buffer(kPTYReadBytes);
  for (;;) {
    Result<std::size_t> n = ch_->Read(buffer);
    // A read error and a zero-byte read both count as the end of the terminal; the error text is
    // dropped.
    if (!n || *n == 0) break;
    const crypto::ByteView piece(buffer.data(), *n);
    if (containsCursorQuery(piece)) (void)ch_->Write(crypto::ByteView(kCursorReport));
    if (callbacks.data) callbacks.data(piece);
  }
  // Closing the channel ends the request loop, and joining it before result_ is read lets an exit
  // result still being handled be stored first.
  ch_->Close();
  requests_.join();
  protocol::Result result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A result the partner reported wins even when the context has ended too. With neither, the
    // exit callback gets a default Result.
    if (result_) {
      result = *result_;
    } else if (ctx_.is_done()) {
      result = protocol::Result{.code = protocol::kResultCodeCanceled,
                                .reason = std::string(protocol::kReasonCanceled)};
    }
  }
  // finished_ closes before cancel_ runs, so that the closer task does not take this cancellation
  // for a request to stop the partner.
  finished_.close();
  cancel_();
  // Holding a reference while the callback runs: should it drop the last other one, the
  // client is destroyed on this task only after the last use of its members.
  std::shared_ptr<PTYClient> self = self_.lock();
  if (callbacks.exit) callbacks.exit(result);
  done_.close();
}

// Close ends the pending read, so the joins can finish. requests_ is not listed because readLoop
// joins it.
PTYClient::~PTYClient() {
  (void)Close();
  for (std::thread* task : {&closer_, &reader_}) {
    if (!task->joinable()) continue;
    if (task->get_id() == std::this_thread::get_id()) {
      task->detach();  // the exit callback dropped the last reference; the task ends now
    } else {
      task->join();
    }
  }
}

Result<std::size_t> PTYClient::Write(crypto::ByteView data) {
  if (data.empty()) return std::size_t{0};
  if (Result<void> written = ch_->Write(data); !written) return std::move(written).error();
  return data.size();
}

// The wait for the reply runs on ctx_, so closing the terminal ends it. A failed request returns
// its own error, while a refusal by the partner gets a separate message.
Result<void> PTYClient::Resize(std::uint16_t cols, std::uint16_t rows) {
  const std::string payload =
      EncodeJson(protocol::PTYSize{.cols = cols, .rows = rows}.Normalized());
  Result<bool> sent = ch_->SendRequest(ctx_, kRequestResize, true, crypto::AsBytes(payload));
  if (!sent) return std::move(sent).error();
  if (!*sent) return Error("伙伴未接受终端大小");
  return Ok();
}

// Does not wait for the tasks or the exit callback; Done() tells when those are over.
Result<void> PTYClient::Close() {
  std::call_once(close_once_, [this] {
    cancel_();
    ch_->Close();
  });
  return Ok();
}

// Works on bytes in one pass and keeps no state between calls, so each call starts outside any
// sequence. Tabs, line feeds and UTF-8 bytes pass through. For example, "ab", backspace, "c", CR,
// LF gives "ac" and LF.
std::string stripTerminalANSI(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == 7 || c == 13) {
      ++i;
    } else if (c == 8) {
      if (!out.empty() && out.back() != '\n') out.pop_back();
      ++i;
    } else if (c != 27) {
      out.push_back(c);
      ++i;
    } else if (i + 1 >= in.size()) {
      ++i;  // a trailing ESC
    } else if (const char next = in[i + 1]; next == '(' || next == ')' || next == '*' ||
                                             next == '+') {
      i += 3;  // a character-set designation and its one byte
    } else if (next == '[') {
      // Skips parameters up to the final byte, 64 to 126, and then that byte: ESC [ 3 1 m vanishes
      // whole. An unfinished sequence swallows the rest of the input.
      i += 2;
      while (i < in.size() && !(in[i] >= 64 && in[i] <= 126)) ++i;
      ++i;
    } else if (next == ']') {
      i += 2;
      while (i < in.size() && in[i] != 7 && !(in[i] == 27 && i + 1 < in.size() && in[i + 1] == '\\')) {
        ++i;
      }
      if (i < in.size()) i += in[i] == 7 ? 1 : 2;
    } else {
      i += 2;
    }
  }
  return out;
}

std::string terminalResult(const protocol::Result& result, bool stopping) {
  const protocol::Outcome outcome = result.Describe(true);
  // An exit code takes precedence over the state. `stopping` changes only the label of an unknown
  // result.
  if (outcome.exit) return Sprintf("退出码 %d", *outcome.exit);
  if (outcome.state == protocol::kOutcomeCanceled) return "已取消";
  if (outcome.state == protocol::kOutcomeTimedOut) return "执行超时";
  if (outcome.state == protocol::kOutcomeNotStarted) return "未执行";
  if (outcome.state == protocol::kOutcomeResultUnknown) {
    return stopping ? "已请求取消，结果未知" : "结果未知";
  }
  return "已结束";
}

}  // namespace tovix::controller
