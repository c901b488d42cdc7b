// The client end of a terminal channel on the partner, and the filter that turns terminal
// output into plain text.
//
// A PTYClient runs two tasks: the request task (start notice, exit result) and the reader
// (data, the answer to cursor-position queries, and the exit callback at the end). `mu_`
// guards the reported result only. Write may be called from any thread; Close is
// idempotent. The client's tasks are joined when the last reference goes (a callback that
// drops it is safe: the reader then finishes on its own).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "base/signal.h"
#include "controller/session.h"
#include "protocol/names.h"
#include "protocol/result.h"
#include "ssh/channel.h"

namespace tovix::controller {

using protocol::kChannelPTY;
using protocol::kRequestCancel;
using protocol::kRequestPTYExit;
using protocol::kRequestPTYStarted;
using protocol::kRequestResize;
inline constexpr std::size_t kMaxPTYExitPayload = 32768;
inline constexpr std::size_t kPTYReadBytes = 4096;

class PTYClient {
 public:
  ~PTYClient();
  PTYClient(const PTYClient&) = delete;
  PTYClient& operator=(const PTYClient&) = delete;

  // Sends `data` as typed (nothing for an empty write).
  Result<std::size_t> Write(crypto::ByteView data);
  // Asks the partner to resize the terminal and waits for its answer.
  Result<void> Resize(std::uint16_t cols, std::uint16_t rows);
  // Ends the terminal: cancels its context, which sends "cancel@tovix", and closes the
  // channel. Only the first call has an effect.
  Result<void> Close();
  // Closed once the terminal has ended and the exit callback has run.
  const Signal& Done() const { return done_; }

 private:
  friend class Session;
  PTYClient() = default;
  void start(const Context& parent, PTYCallbacks callbacks);
  void readLoop(const PTYCallbacks& callbacks);

  std::weak_ptr<PTYClient> self_;
  std::shared_ptr<ssh::Channel> ch_;
  Context ctx_;
  CancelFunc cancel_;
  Signal finished_;  // reading has ended
  Signal done_;
  std::mutex mu_;
  std::optional<protocol::Result> result_;
  std::once_flag close_once_;
  std::thread closer_;
  std::thread requests_;
  std::thread reader_;
};

// Plain text of terminal output: control characters, escape and control sequences and
// operating-system commands removed; a backspace removes the last byte unless it is a line
// feed.
std::string stripTerminalANSI(std::string_view bytes);

// The label of a finished command or terminal ("退出码 3", "已取消", ...).
std::string terminalResult(const protocol::Result& result, bool stopping);

}  // namespace tovix::controller
