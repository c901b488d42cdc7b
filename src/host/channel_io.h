// Host-internal helpers shared by the terminal and replay channels: a protocol writer over
// an SSH channel and the results these channels send. Stateless; safe from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "protocol/result.h"
#include "protocol/stream.h"
#include "ssh/channel.h"

namespace tovix::host {

// Writes go to the partner as channel data.
class ChannelDataWriter final : public protocol::Writer {
 public:
  explicit ChannelDataWriter(std::shared_ptr<ssh::Channel> channel) : channel_(std::move(channel)) {}
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (Result<void> written = channel_->Write(data); !written) return std::move(written).error();
    return data.size();
  }

 private:
  std::shared_ptr<ssh::Channel> channel_;
};

inline protocol::Result channelResult(std::uint32_t code, std::string error,
                                      std::string_view reason) {
  return protocol::Result{.code = code, .error = std::move(error), .reason = std::string(reason)};
}

inline protocol::Result channelCanceled() {
  return channelResult(protocol::kResultCodeCanceled, "远端任务已取消", protocol::kReasonCanceled);
}

}  // namespace tovix::host
