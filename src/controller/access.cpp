// Waiting for the partner's approval of an access request, and the meaning of a failed
// SSH handshake.
#include <cstdint>
#include <string_view>
#include <thread>

#include "controller/connect.h"
#include "protocol/errors.h"
#include "protocol/names.h"
#include "ssh/channel.h"

namespace tovix::controller {

namespace {

using protocol::kApprovalWaitSeconds;
using protocol::kChannelAccess;
using protocol::kVerdictApproved;
using protocol::kVerdictDenied;
using protocol::kVerdictExpired;

// Blocks on a single byte that carries the partner's decision. The waiting time is only shown to
// the user here; expiry arrives as a verdict of its own. `progress` may be empty and is then
// skipped.
Result<void> ReadVerdict(ssh::Channel& channel, const Progress& progress) {
  if (progress) {
    progress(Sprintf("已发出接入申请，等待伙伴同意（最多 %d 秒）", kApprovalWaitSeconds));
  }
  std::uint8_t verdict = 0;
  Result<std::size_t> read = channel.Read(crypto::MutableByteView(&verdict, 1));
  if (!read) return Error("接入申请中断，请检查伙伴设备后再试");
  switch (verdict) {
    case kVerdictApproved:
      return Ok();
    case kVerdictDenied:
      return Error("伙伴设备拒绝了接入申请");
    case kVerdictExpired:
      return Error("等待伙伴同意接入超时");
    default:
      return Error("伙伴设备返回了无效的接入结果");
  }
}

}  // namespace

// Opens a channel for the request, waits on it for the verdict and closes it whatever the outcome.
// The connection itself is left open.
Result<void> awaitAccess(ssh::Connection& conn, const Progress& progress) {
  Result<std::shared_ptr<ssh::Channel>> opened = conn.OpenChannel(kChannelAccess);
  if (!opened) return Error("未能发送接入申请，请检查伙伴设备是否允许接入");
  std::shared_ptr<ssh::Channel> channel = std::move(opened).value();

  // The host has nothing to ask on this channel: refuse whatever it sends until the
  // channel is closed below.
  std::thread refuser([channel] {
    while (std::unique_ptr<ssh::Request> request = channel->AcceptRequest()) {
      (void)request->Reply(false);
    }
  });
  Result<void> verdict = ReadVerdict(*channel, progress);
  // Closing comes before the join, since the refusing thread leaves its loop only when
  // AcceptRequest returns null.
  channel->Close();
  refuser.join();
  return verdict;
}

Error classifySSHError(const Error& error, bool access_request) {
  const std::string& text = error.text();
  // The cause is recognised by its message text, so a change of wording in these errors would send
  // them to the general case below.
  if (text.find("unable to authenticate") != std::string::npos ||
      text.find("too many authentication failures") != std::string::npos) {
    return protocol::NewError(
        access_request ? protocol::kCodeAuthRejected : protocol::kCodeCodeInvalid, {},
        std::chrono::nanoseconds(0), error);
  }
  return Errorf("SSH 配对失败：%w", error);
}

}  // namespace tovix::controller
